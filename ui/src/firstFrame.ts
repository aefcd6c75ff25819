// The first frame the window shows is a whole screen, not half of one.
//
// Until then the application root is invisible and only the page's
// background shows (the same colour the shell painted the window in). It is
// shown at the first animation frame after the page has been quiet for
// QUIET_MS: no bridge call outstanding (the replies the first screen asked
// for have arrived) and no change to the root's content (they have been
// drawn). The four commands that may take seconds or minutes do not count:
// the screens that use them show their own waiting state. At the latest the
// root is shown SHOW_AT_LATEST_MS after the page was first visible, so that
// a command that hangs shows the screen as it is rather than nothing.
// Animation frames only run while the page is visible: a page loaded behind
// a hidden window waits until it is shown.

export const QUIET_MS = 100;
export const SHOW_AT_LATEST_MS = 5000;
export const SLOW_COMMANDS: ReadonlySet<string> = new Set([
  "preflight_run",
  "gpu_list",
  "support_bundle_create",
  "unlink_machine",
]);

let outstanding = 0;

/** Counts `call` as outstanding until it settles (not a slow command's); gives it back unchanged. */
export function track<T>(command: string, call: Promise<T>): Promise<T> {
  if (SLOW_COMMANDS.has(command)) return call;
  outstanding += 1;
  const done = () => {
    outstanding -= 1;
  };
  call.then(done, done);
  return call;
}

export function outstandingCalls(): number {
  return outstanding;
}

export interface FrameClock {
  frame: (run: (now: number) => void) => void;
}

const browserClock: FrameClock = { frame: (run) => window.requestAnimationFrame(run) };

/**
 * Hides `root` now and shows it once its first screen is whole (see above).
 * Meanwhile `page` (the scrolling element) shows no scroll bar for the
 * hidden content.
 */
export function showWhenWhole(
  root: HTMLElement,
  clock: FrameClock = browserClock,
  calls = outstandingCalls,
  page: HTMLElement = document.documentElement,
): void {
  root.style.visibility = "hidden";
  page.style.overflow = "hidden";
  let changed = true;
  const watch = typeof MutationObserver === "function" ? new MutationObserver(() => (changed = true)) : null;
  watch?.observe(root, { childList: true, subtree: true, characterData: true, attributes: true });
  let first: number | null = null;
  let quietSince: number | null = null;
  const check = (now: number) => {
    first ??= now;
    if (changed || root.childElementCount === 0 || calls() > 0) quietSince = null;
    else quietSince ??= now;
    changed = false;
    if ((quietSince !== null && now - quietSince >= QUIET_MS) || now - first >= SHOW_AT_LATEST_MS) {
      watch?.disconnect();
      root.style.visibility = "";
      page.style.overflow = "";
      return;
    }
    clock.frame(check);
  };
  clock.frame(check);
}
