import { useCallback, useEffect, useRef, useState } from "react";
import { chooseBridge, type CommandBridge } from "../bridge";
import { MainShell } from "../shell/MainShell";
import type { MachineReply } from "../types";
import { LinkForm } from "./LinkForm";
import { SetupWizard } from "./SetupWizard";

/** Chooses what the window shows from the machine reply: link form, setup wizard or main shell. */
export function AppRoot({ bridge: given }: { bridge?: CommandBridge | null }) {
  const bridge = useRef<CommandBridge | null>(given !== undefined ? given : chooseBridge()).current;
  const [machine, setMachine] = useState<MachineReply | null>(null);
  const [failed, setFailed] = useState(false);

  const reload = useCallback(() => {
    if (!bridge) return;
    bridge.invoke("machine", {}).then(
      (reply) => {
        setMachine(reply as MachineReply);
        setFailed(false);
      },
      () => setFailed(true),
    );
  }, [bridge]);

  useEffect(() => reload(), [reload]);

  if (!bridge || failed) return <LinkForm invoke={bridge?.invoke ?? null} onLinked={reload} />;
  if (!machine) return null;
  if (!machine.linked) return <SetupWizard invoke={bridge.invoke} onDone={reload} />;
  return <MainShell bridge={bridge} machine={machine} onUnlinked={reload} />;
}
