// @vitest-environment jsdom
import { fireEvent, render } from "@testing-library/react";
import type { CommandBridge, Invoke } from "../src/bridge";
import { MainShell } from "../src/shell/MainShell";
import { UpdateFeed } from "../src/update/feed";
import type { MachineReply, UpdateStatus } from "../src/types";
import { status } from "./fixtures";
import { advance, setVisibility, usePageClock } from "./pageClock";

const byId = (id: string) => document.getElementById(id) as HTMLElement;

usePageClock();

describe("UpdateFeed.turn", () => {
  it.each<[string, number[], boolean[]]>([
    ["first poll, then every third of a steady 1 s poll", [0, 1000, 2000, 3000, 4000, 5000, 6000], [true, false, false, true, false, false, true]],
    ["late and early timer ticks keep the 3 s rhythm", [0, 1100, 2050, 2980, 4010, 4990, 6000], [true, false, false, true, false, false, true]],
    ["a poll after a long pause (the window was hidden) asks at once", [0, 1000, 60_000, 61_000], [true, false, true, false]],
    ["an extra poll after a node action counts like any other", [0, 2600, 3000, 5600], [true, true, false, true]],
  ])("%s", (_, times, want) => {
    const feed = new UpdateFeed();
    expect(times.map((t) => feed.turn(t, 1000))).toEqual(want);
  });

  it("hands each published status to the listeners still listening", () => {
    const feed = new UpdateFeed();
    const heard: (UpdateStatus | null)[] = [];
    const stop = feed.listen((s) => heard.push(s));
    feed.publish(null);
    stop();
    feed.publish(null);
    expect(heard).toEqual([null]);
  });
});

const machine: MachineReply = { linked: true, node_id: "nd-7f3a9c21e4b05d68a1f2c9e0aa", provider: true, checker: null, gateway: "https://gw.test" };
const downloading: UpdateStatus = { current_version: "2.1.0", checked_at_ms: null, state: "downloading", version: "2.2.0", required: false, done: 1048576, total: null };
const ready: UpdateStatus = { current_version: "2.1.0", checked_at_ms: null, state: "ready", version: "2.2.0", notes: null, manual_hint: null, required: false, asks_password: false };

/** The shell against a bridge whose agent_poll answers the update status the test holds. */
function renderShell(update: { now: UpdateStatus | null }, restart: () => unknown = () => null) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const invoke: Invoke = (command, args = {}) => {
    calls.push({ command, args });
    switch (command) {
      case "agent_poll":
        return Promise.resolve({ status: status("running"), events: [], bench: null, tasks: [], ...(args.update === true ? { update: update.now } : {}) });
      case "update_status":
        return Promise.resolve(update.now);
      case "update_restart":
        try {
          return Promise.resolve(restart());
        } catch (err) {
          return Promise.reject(err);
        }
      case "packages_list":
        return Promise.resolve([]);
      case "bandwidth_get":
        return Promise.resolve({});
      default:
        return new Promise(() => undefined); // the self-tests: never answered here
    }
  };
  const bridge: CommandBridge = { invoke, listen: null };
  render(<MainShell bridge={bridge} machine={machine} onUnlinked={vi.fn()} />);
  const polls = () => calls.filter((c) => c.command === "agent_poll");
  return {
    asked: () => polls().map((c) => c.args.update === true),
    count: (command: string) => calls.filter((c) => c.command === command).length,
  };
}

describe("the update bar in the main shell", () => {
  it("takes the status from every third poll of the shell and sends no update message of its own", async () => {
    const update = { now: downloading as UpdateStatus | null };
    const shell = renderShell(update);
    await advance(0);
    expect(byId("update-bar").hidden).toBe(false);
    expect(byId("update-text").textContent).toBe("Downloading update 2.2.0");

    update.now = null; // updates turned off: the bar hides at the next poll that carries it
    await advance(2000);
    expect(byId("update-bar").hidden).toBe(false);
    await advance(1000);
    expect(byId("update-bar").hidden).toBe(true);

    await advance(5000);
    expect(shell.asked()).toEqual([true, false, false, true, false, false, true, false, false]);
    expect(shell.count("update_status")).toBe(0);

    // Hidden, nothing polls; shown again, the first poll carries the status.
    await setVisibility("hidden");
    await advance(30_000);
    await setVisibility("visible");
    await advance(0);
    expect(shell.asked()).toEqual([true, false, false, true, false, false, true, false, false, true]);
  });

  it("a failed restart shows its error until the next poll that carries the status; a restart asks for it at once", async () => {
    const update = { now: ready as UpdateStatus | null };
    let fails = true;
    const shell = renderShell(update, () => {
      if (fails) throw "cannot restart: busy";
      return null;
    });
    await advance(0);
    expect(byId("update-action").hidden).toBe(false);

    await advance(500);
    fireEvent.click(byId("update-action"));
    await advance(0);
    expect(byId("update-sub").textContent).toBe("cannot restart: busy");
    await advance(2000); // two polls without the status
    expect(byId("update-sub").textContent).toBe("cannot restart: busy");
    await advance(500); // the third poll carries it
    expect(byId("update-sub").textContent).not.toBe("cannot restart: busy");

    fails = false;
    fireEvent.click(byId("update-action"));
    await advance(0);
    expect(shell.count("update_restart")).toBe(2);
    expect(shell.count("update_status")).toBe(1);
  });
});
