// A page under test on fake timers whose visibility the test sets, as the
// desktop shell does when its window is hidden to the tray and shown again.
import { act, cleanup } from "@testing-library/react";

let visibility: DocumentVisibilityState = "visible";

/** Fake timers and a visible page before each test; both undone after it. */
export function usePageClock(): void {
  beforeEach(() => {
    vi.useFakeTimers();
    visibility = "visible";
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });
}

/** The visibility the page starts the next render with, without an event. */
export function startVisibility(next: DocumentVisibilityState): void {
  visibility = next;
}

export const setVisibility = (next: DocumentVisibilityState) =>
  act(() => {
    visibility = next;
    document.dispatchEvent(new Event("visibilitychange"));
  });

export const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
