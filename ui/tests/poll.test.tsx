// @vitest-environment jsdom
import { render } from "@testing-library/react";
import { sameOrNew, useVisiblePoll } from "../src/poll";
import { advance, setVisibility, startVisibility, usePageClock } from "./pageClock";

usePageClock();

function Poller({ poll, enabled = true }: { poll: () => void; enabled?: boolean }) {
  useVisiblePoll(poll, 1000, enabled);
  return null;
}

describe("useVisiblePoll", () => {
  it("polls at once and every interval while visible, not at all while hidden, and at once when shown again", async () => {
    const poll = vi.fn();
    render(<Poller poll={poll} />);
    expect(poll).toHaveBeenCalledTimes(1);
    await advance(3000);
    expect(poll).toHaveBeenCalledTimes(4);
    await setVisibility("hidden");
    await advance(60_000);
    expect(poll).toHaveBeenCalledTimes(4);
    await setVisibility("visible");
    expect(poll).toHaveBeenCalledTimes(5);
    await advance(1000);
    expect(poll).toHaveBeenCalledTimes(6);
    // A second "visible" without a hide in between starts no second timer.
    await setVisibility("visible");
    await advance(1000);
    expect(poll).toHaveBeenCalledTimes(7);
  });

  it("a page that starts hidden polls first when it is shown; a disabled poll never runs", async () => {
    startVisibility("hidden");
    const poll = vi.fn();
    const off = vi.fn();
    render(
      <>
        <Poller poll={poll} />
        <Poller poll={off} enabled={false} />
      </>,
    );
    await advance(5000);
    expect(poll).not.toHaveBeenCalled();
    await setVisibility("visible");
    expect(poll).toHaveBeenCalledTimes(1);
    expect(off).not.toHaveBeenCalled();
  });

  it("stops when unmounted", async () => {
    const poll = vi.fn();
    const view = render(<Poller poll={poll} />);
    view.unmount();
    await advance(5000);
    await setVisibility("visible");
    expect(poll).toHaveBeenCalledTimes(1);
  });
});

describe("sameOrNew", () => {
  it.each([
    ["equal objects keep the held one", { a: 1, b: [1, 2] }, { a: 1, b: [1, 2] }, true],
    ["changed data takes the new one", { a: 1 }, { a: 2 }, false],
    ["null held, data new", null, { a: 1 }, false],
    ["both null", null, null, true],
  ])("%s", (_name, held, next, keepsHeld) => {
    expect(sameOrNew<unknown>(held, next) === held).toBe(keepsHeld);
    if (!keepsHeld) expect(sameOrNew<unknown>(held, next)).toBe(next);
  });
});
