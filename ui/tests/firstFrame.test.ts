// @vitest-environment jsdom
import {
  outstandingCalls,
  QUIET_MS,
  SHOW_AT_LATEST_MS,
  showWhenWhole,
  track,
  type FrameClock,
} from "../src/firstFrame";

// Animation frames run by hand, 16 ms apart; mutation records are delivered
// between frames, as in a browser.
function manualClock() {
  let queued: ((now: number) => void)[] = [];
  let now = 1000;
  const clock: FrameClock = { frame: (run) => void queued.push(run) };
  return {
    clock,
    async step(frames = 1) {
      for (let i = 0; i < frames; i++) {
        await Promise.resolve();
        const run = queued;
        queued = [];
        now += 16;
        for (const f of run) f(now);
      }
    },
    pending: () => queued.length,
  };
}

const quietFrames = Math.ceil(QUIET_MS / 16) + 1; // the first quiet frame starts the count

describe("showWhenWhole", () => {
  it("keeps the root hidden while it is empty, changing or waiting for a reply, and shows it once quiet", async () => {
    const root = document.createElement("div");
    const page = document.createElement("html");
    const frames = manualClock();
    let calls = 0;
    showWhenWhole(root, frames.clock, () => calls, page);
    expect(root.style.visibility).toBe("hidden");
    expect(page.style.overflow).toBe("hidden");
    await frames.step(quietFrames * 2); // nothing rendered yet
    expect(root.style.visibility).toBe("hidden");

    const strip = document.createElement("div");
    root.append(strip);
    calls = 1; // the first screen asked for its data
    await frames.step(quietFrames * 2);
    expect(root.style.visibility).toBe("hidden");
    calls = 0; // the reply arrived; drawing it changes the screen
    strip.textContent = "Online";
    await frames.step(quietFrames - 2);
    strip.textContent = "Online · waiting for tasks"; // a change restarts the count
    await frames.step(quietFrames - 1);
    expect(root.style.visibility).toBe("hidden");
    await frames.step(2);
    expect(root.style.visibility).toBe("");
    expect(page.style.overflow).toBe("");
    expect(frames.pending()).toBe(0);
  });

  it("shows the root at the latest after the deadline, counted from the first visible frame", async () => {
    const root = document.createElement("div");
    root.append(document.createElement("main"));
    const frames = manualClock();
    showWhenWhole(root, frames.clock, () => 1, document.createElement("html")); // a command that never answers
    const needed = Math.ceil(SHOW_AT_LATEST_MS / 16) + 1;
    await frames.step(needed - 1);
    expect(root.style.visibility).toBe("hidden");
    await frames.step(1);
    expect(root.style.visibility).toBe("");
  });
});

describe("track", () => {
  it("counts a call until it is answered or refused, and passes its outcome on unchanged", async () => {
    const before = outstandingCalls();
    let answer!: (v: string) => void;
    let refuse!: (e: Error) => void;
    const answered = track("agent_status", new Promise<string>((r) => (answer = r)));
    const refused = track("machine", new Promise<string>((_, r) => (refuse = r)));
    expect(outstandingCalls()).toBe(before + 2);
    answer("ok");
    await expect(answered).resolves.toBe("ok");
    expect(outstandingCalls()).toBe(before + 1);
    refuse(new Error("E-NOPE"));
    await expect(refused).rejects.toThrow("E-NOPE");
    expect(outstandingCalls()).toBe(before);
  });

  it("does not count the commands that may take minutes: their screens show their own waiting state", () => {
    const before = outstandingCalls();
    for (const command of ["preflight_run", "gpu_list", "support_bundle_create", "unlink_machine"])
      void track(command, new Promise(() => undefined));
    expect(outstandingCalls()).toBe(before);
  });
});
