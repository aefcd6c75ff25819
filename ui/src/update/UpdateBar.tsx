import { useCallback, useEffect, useState } from "react";
import { useAlive } from "../components/useAlive";
import { errorText, type Invoke } from "../bridge";
import type { UpdateStatus } from "../types";
import type { UpdateFeed } from "./feed";
import { update_bar_model } from "./model";
import { sameOrNew } from "../poll";

/**
 * The self-update's progress and the restart that installs a ready update.
 * The status comes every 3 s with the shell's poll (`feed`); after a restart
 * the bar asks for it at once.
 */
export function UpdateBar({ invoke, feed }: { invoke: Invoke; feed: UpdateFeed }) {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [restartError, setRestartError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useAlive();

  // A reply (null when updates are off) replaces the held status and clears
  // a restart error.
  const take = useCallback(
    (reply: UpdateStatus | null) => {
      if (!alive.current) return;
      setStatus((held) => sameOrNew(held, reply));
      setRestartError(null);
    },
    [alive],
  );
  useEffect(() => feed.listen(take), [feed, take]);

  const poll = useCallback(() => {
    invoke("update_status", {}).then(
      (reply) => take((reply ?? null) as UpdateStatus | null),
      () => undefined,
    );
  }, [invoke, take]);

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
