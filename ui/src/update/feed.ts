// The update bar's status, carried by the shell's once-a-second poll.
//
// The bar reads the updater's status every UPDATE_POLL_MS (3 s) while the
// shell is shown; instead of a message of its own, the shell's poll asks for
// the status every third time (`turn`) and hands the reply to the bar
// (`publish`). A shell shown again after a pause asks at once, as the bar's
// own timer would poll at once.
import type { UpdateStatus } from "../types";

export const UPDATE_POLL_MS = 3000;

export type UpdateListener = (status: UpdateStatus | null) => void;

export class UpdateFeed {
  private asked: number | null = null;
  private readonly listeners = new Set<UpdateListener>();

  /**
   * Whether the poll sent at `now` (ms) on an interval of `pollMs` carries
   * the update status: the first one, then the first one at least
   * UPDATE_POLL_MS after the last that did, give or take half an interval
   * of timer jitter.
   */
  turn(now: number, pollMs: number): boolean {
    if (this.asked !== null && now - this.asked < UPDATE_POLL_MS - pollMs / 2) return false;
    this.asked = now;
    return true;
  }

  /** The listener hears every status a poll brings back; the result ends that. */
  listen(listener: UpdateListener): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  publish(status: UpdateStatus | null): void {
    for (const listener of this.listeners) listener(status);
  }
}
