import { useCallback, useState } from "react";
import { useAlive } from "../components/useAlive";
import { errorText, type Invoke } from "../bridge";
import type { UpdateStatus } from "../types";
import { update_bar_model } from "./model";
import { sameOrNew, useVisiblePoll } from "../poll";

export const UPDATE_POLL_MS = 3000;

/** The self-update's progress and the restart that installs a ready update. */
export function UpdateBar({ invoke }: { invoke: Invoke }) {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [restartError, setRestartError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useAlive();

  const poll = useCallback(() => {
    invoke("update_status", {}).then(
      (reply) => {
        if (!alive.current) return;
        setStatus((held) => sameOrNew(held, (reply ?? null) as UpdateStatus | null));
        setRestartError(null);
      },
      () => undefined,
    );
  }, [invoke]);

  useVisiblePoll(poll, UPDATE_POLL_MS);

  const restart = () => {
    setBusy(true);
    invoke("update_restart", {}).then(
      () => {
        if (!alive.current) return;
        setBusy(false);
        poll();
      },
      (err) => {
        if (!alive.current) return;
        setBusy(false);
        setRestartError(errorText(err));
      },
    );
  };

  const model = update_bar_model(status);
  return (
    <section id="update-bar" className="update-bar" hidden={!model.shown} data-tone={model.tone} aria-live="polite">
      <div className="update-texts">
        <span id="update-text" className="tone" data-tone={model.tone}>
          {model.head}
        </span>
        <span id="update-sub" className="muted small">
          {restartError ?? model.detail}
        </span>
      </div>
      <button type="button" id="update-action" className="btn primary" hidden={!model.action} disabled={busy} onClick={restart}>
        {model.action ?? ""}
      </button>
    </section>
  );
}
