import {
  append_capped,
  first_run_hint,
  merge_by_seq,
  strip_menu_items,
  strip_model,
  type StripModel,
} from "../src/shell/model";
import type { AgentStatus } from "../src/types";
import { row, status } from "./fixtures";

const TASK: [string, string] = ["task-1", "T-CORE@1"];

describe("strip_model, one row per phase and condition", () => {
  const cases: [string, AgentStatus, StripModel][] = [
    ["starting", status("starting"), { tone: "neutral", word: "Starting", sentence: "Connecting to the network.", counts: "", action: null, primary: false }],
    ["running with a task", status("running", {}, { running: TASK }), { tone: "up", word: "Working", sentence: "Working on Signal core.", counts: "Counts as jobtime if confirmed", action: "pause", primary: false }],
    ["running, other package", status("running", {}, { running: ["x", "T-ECHO@1"] }), { tone: "up", word: "Working", sentence: "Working on T-ECHO@1.", counts: "Counts as jobtime if confirmed", action: "pause", primary: false }],
    ["running idle", status("running"), { tone: "up", word: "Online", sentence: "Waiting for tasks.", counts: "Jobtime comes from confirmed tasks", action: "pause", primary: false }],
    ["running offline with a task", status("running", {}, { heartbeat_ok: false, running: TASK }), { tone: "down", word: "Offline", sentence: "Retrying the connection. Check this machine's internet.", counts: "No jobtime", action: "pause", primary: false }],
    ["pausing", status("pausing"), { tone: "neutral", word: "Pausing", sentence: "The running task finishes first.", counts: "Counts as jobtime if confirmed", action: "resume", primary: true }],
    ["paused", status("paused"), { tone: "neutral", word: "Paused", sentence: "No new tasks until you resume.", counts: "No jobtime", action: "resume", primary: true }],
    ["paused_by_owner with a task", status("paused_by_owner", {}, { running: TASK }), { tone: "neutral", word: "Paused by owner", sentence: "Resume in Tolvek App › Fleet Desk.", counts: "Counts as jobtime if confirmed", action: null, primary: false }],
    ["paused_by_owner idle", status("paused_by_owner"), { tone: "neutral", word: "Paused by owner", sentence: "Resume in Tolvek App › Fleet Desk.", counts: "No jobtime", action: null, primary: false }],
    ["not_open with a task", status("not_open", {}, { running: TASK }), { tone: "neutral", word: "Not open yet", sentence: "Tolvek Node is not open for this network yet. We'll keep checking.", counts: "Counts as jobtime if confirmed", action: null, primary: false }],
    ["not_open idle", status("not_open"), { tone: "neutral", word: "Not open yet", sentence: "Tolvek Node is not open for this network yet. We'll keep checking.", counts: "No jobtime", action: null, primary: false }],
    ["stopping", status("stopping"), { tone: "neutral", word: "Stopping", sentence: "Returning held tasks.", counts: "", action: null, primary: false }],
    ["failed TN-2005", status("failed", { error: "x", error_code: "TN-2005" }), { tone: "down", word: "Update required", sentence: "Update Tolvek Node to receive tasks.", counts: "No jobtime", action: "retry", primary: false }],
    ["failed other code", status("failed", { error: "cannot reach the server: timeout", error_code: "TN-2001" }), { tone: "down", word: "Stopped", sentence: "cannot reach the server: timeout", counts: "No jobtime", action: "retry", primary: true }],
    ["failed, no error", status("failed", { error: null }), { tone: "down", word: "Stopped", sentence: "", counts: "No jobtime", action: "retry", primary: true }],
    ["failed, error member missing", (() => { const s = status("failed"); delete s.error; return s; })(), { tone: "down", word: "Stopped", sentence: "", counts: "No jobtime", action: "retry", primary: true }],
    ["stopped", status("stopped"), { tone: "neutral", word: "Stopped", sentence: "This machine takes no tasks.", counts: "No jobtime", action: "start", primary: true }],
    ["unknown phase", status("hibernating"), { tone: "neutral", word: "Stopped", sentence: "This machine takes no tasks.", counts: "No jobtime", action: "start", primary: true }],
  ];
  it.each(cases)("%s", (_name, st, want) => expect(strip_model(st)).toEqual(want));

  it("keeps an error text with markup as plain text", () => {
    expect(strip_model(status("failed", { error: "<img src=x onerror=alert(1)>" })).sentence).toBe("<img src=x onerror=alert(1)>");
  });
});

describe("strip_menu_items", () => {
  const ids = (st: AgentStatus | null) => strip_menu_items(st).map((i) => i.id);
  it.each([
    ["no status", null, []],
    ["running", status("running"), ["menu-pause-60", "menu-pause-480", "menu-stop"]],
    ["running, pause requested", status("running", { pause_requested: true }), ["menu-stop"]],
    ["not_open", status("not_open"), ["menu-pause-60", "menu-pause-480", "menu-stop"]],
    ["starting", status("starting"), ["menu-stop"]],
    ["pausing", status("pausing"), ["menu-stop"]],
    ["paused", status("paused"), ["menu-stop"]],
    ["paused_by_owner", status("paused_by_owner"), ["menu-stop"]],
    ["stopping", status("stopping"), []],
    ["stopped", status("stopped"), []],
    ["failed", status("failed"), []],
  ] as const)("%s", (_n, st, want) => expect(ids(st as AgentStatus | null)).toEqual(want));

  it("marks only the stop item as danger and lets it open the halt sheet", () => {
    const items = strip_menu_items(status("running"));
    expect(items.map((i) => [i.danger, i.run])).toEqual([
      [false, "pause60"],
      [false, "pause480"],
      [true, "halt"],
    ]);
  });
});

describe("merge_by_seq and append_capped", () => {
  const ev = (seq: number) => ({ seq, at_ms: seq, text: `e${seq}` });
  it("keeps the held list itself when nothing is new", () => {
    const held = [ev(1), ev(2)];
    expect(merge_by_seq(held, [])).toBe(held);
    expect(merge_by_seq(held, [ev(1), ev(2)])).toBe(held);
  });
  it("drops entries at or below the highest held seq (overlapping polls)", () => {
    expect(merge_by_seq([ev(1), ev(2)], [ev(2), ev(3)]).map((e) => e.seq)).toEqual([1, 2, 3]);
  });
  it("a seq-0 failure line does not hide polled lines, which follow it", () => {
    const held = append_capped([ev(1)], [{ seq: 0, at_ms: 5, text: "the node is already running" }]);
    expect(merge_by_seq(held, [ev(2)]).map((e) => e.seq)).toEqual([1, 0, 2]);
    expect(merge_by_seq(append_capped([], [ev(0)]), [ev(1)]).map((e) => e.seq)).toEqual([0, 1]);
  });
  it("keeps the newest 500 of 520 new lines", () => {
    const out = merge_by_seq([], Array.from({ length: 520 }, (_, i) => ev(i + 1)));
    expect(out.length).toBe(500);
    expect(out[0]!.seq).toBe(21);
    expect(out[499]!.seq).toBe(520);
  });
  it("append_capped keeps the last 500", () => {
    const held = Array.from({ length: 500 }, (_, i) => ev(i + 1));
    const out = append_capped(held, [ev(0)]);
    expect(out.length).toBe(500);
    expect(out[499]!.seq).toBe(0);
    expect(out[0]!.seq).toBe(2);
  });
});

describe("first_run_hint", () => {
  const MIN = 60_000;
  const now = 10 * 60 * MIN;
  const running = (startedAgo: number, liveOver = {}) => status("running", { started_at_ms: now - startedAgo }, liveOver);
  const benchRunning = { running: true, total: 3, ids: [], items: [{ id: "a", measured_ms: 1 }], refused: null, saved: null };
  it.each([
    ["bench runs, whatever else", null, [], benchRunning, false, { kind: "bench", done: 1, total: 3 }],
    ["provider off", running(5 * MIN), [], null, false, null],
    ["no status", null, [], null, true, null],
    ["not running", status("paused"), [], null, true, null],
    ["heartbeat not ok", running(5 * MIN, { heartbeat_ok: false }), [], null, true, null],
    ["a task runs", running(5 * MIN, { running: ["a", "T-CORE@1"] }), [], null, true, null],
    ["waiting 5 min", running(5 * MIN + 59_999), [], null, true, { kind: "waiting", minutes: 5 }],
    ["first done 10 min ago", running(40 * MIN), [row(1, { at_ms: now - 10 * MIN, runtime_ms: 1500 })], null, true, { kind: "firstDone", task: "T-CORE@1", runtime_ms: 1500 }],
    ["two submitted: no firstDone", running(20 * MIN), [row(1, { at_ms: now - 10 * MIN }), row(2, { at_ms: now - 5 * MIN })], null, true, null],
    ["one submitted 30 min ago: low demand", running(60 * MIN), [row(1, { at_ms: now - 30 * MIN })], null, true, { kind: "lowDemand" }],
    ["no rows for 30 min since start", running(30 * MIN), [], null, true, { kind: "lowDemand" }],
    ["a recent failed provider row, nothing submitted", running(60 * MIN), [row(1, { at_ms: now - 5 * MIN, outcome: "failed" })], null, true, { kind: "waiting", minutes: 60 }],
    ["checker rows do not count", running(60 * MIN), [row(1, { at_ms: now - 1 * MIN, role: "checker" })], null, true, { kind: "lowDemand" }],
  ] as const)("%s", (_n, st, rows, bench, provider, want) => {
    expect(first_run_hint(st as AgentStatus | null, rows as never, bench as never, provider, now)).toEqual(want);
  });
  it("takes now as the start without started_at_ms", () => {
    expect(first_run_hint(status("running", { started_at_ms: null }), [], null, true, now)).toEqual({ kind: "waiting", minutes: 0 });
  });
});
