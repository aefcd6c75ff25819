// Polling the shell without costing anything while nobody looks.
//
// A poll runs at once and then every `ms` while the page is visible. While
// the page is hidden (the window closed to the tray) no poll runs; when it is
// shown again it polls at once and resumes the interval, so what the window
// shows is as fresh as it was with the polls running all along.
import { useEffect, useRef } from "react";

export function useVisiblePoll(poll: () => void, ms: number, enabled = true, doc: Document = document): void {
  const latest = useRef(poll);
  latest.current = poll;
  useEffect(() => {
    if (!enabled) return;
    let timer: number | undefined;
    const start = () => {
      if (timer !== undefined) return;
      latest.current();
      timer = window.setInterval(() => latest.current(), ms);
    };
    const stop = () => {
      if (timer === undefined) return;
      window.clearInterval(timer);
      timer = undefined;
    };
    const follow = () => (doc.visibilityState === "hidden" ? stop() : start());
    follow();
    doc.addEventListener("visibilitychange", follow);
    return () => {
      doc.removeEventListener("visibilitychange", follow);
      stop();
    };
  }, [ms, enabled, doc]);
}

/**
 * The value to hold after a poll: the one held when the new reply carries the
 * same data (so React renders nothing), else the new one.
 */
export function sameOrNew<T>(held: T, next: T): T {
  if (held === next) return held;
  try {
    return JSON.stringify(held) === JSON.stringify(next) ? held : next;
  } catch {
    return next;
  }
}
