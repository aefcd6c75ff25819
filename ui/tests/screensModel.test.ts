import { cap_text, installed_task_types, last_submitted_row } from "../src/screens/dashboardModel";
import { checker_rows, liveness_line, phase_word, provider_rows } from "../src/screens/logsModel";
import { is_problem_row } from "../src/components/LogTable";
import type { PackageEntry } from "../src/types";
import { row, status } from "./fixtures";

const real: PackageEntry = { task: "T-CORE@1", package: { name: "tcore", version: "1", sha256: "0" }, simulated: false };
const sim: PackageEntry = { task: "T-CORE@1", package: null, simulated: true };

describe("dashboard values", () => {
  it.each<[string, PackageEntry[], string[]]>([
    ["real", [real], ["Signal core"]],
    ["only simulated", [sim], ["Signal core (simulated)"]],
    ["simulated and real", [sim, real], ["Signal core"]],
    ["none", [], []],
    ["other tasks only", [{ task: "T-ECHO@1", package: null, simulated: false }], []],
  ])("installed_task_types: %s", (_n, list, want) => expect(installed_task_types(list)).toEqual(want));

  it.each([
    ["newest failed, older submitted", [row(1), row(2, { outcome: "failed" })], 1],
    ["checker rows skipped", [row(1), row(2, { role: "checker" })], 1],
    ["newest submitted", [row(1), row(2)], 2],
    ["none", [row(1, { outcome: "committed" })], null],
  ] as const)("last_submitted_row: %s", (_n, rows, want) => expect(last_submitted_row(rows)?.seq ?? null).toBe(want));

  it.each([
    [undefined, "no cap"],
    [null, "no cap"],
    [50, "50 Mbps"],
    [10000, "10000 Mbps"],
  ])("cap_text %s → %s", (v, want) => expect(cap_text(v)).toBe(want));
});

describe("problem rows and the log filters", () => {
  it.each([
    ["released without code", row(1, { outcome: "released" }), false],
    ["submitted with a code", row(1, { code: "E-LATE" }), true],
    ["failed", row(1, { outcome: "failed" }), true],
    ["skipped", row(1, { outcome: "skipped" }), true],
    ["dropped", row(1, { outcome: "dropped" }), true],
    ["committed", row(1, { outcome: "committed" }), false],
    ["empty code", row(1, { code: "" }), false],
  ] as const)("%s → %s", (_n, r, want) => expect(is_problem_row(r)).toBe(want));

  const rows = [
    row(1, { outcome: "committed" }),
    row(2),
    row(3, { outcome: "released" }),
    row(4, { code: "TN-3004" }),
    row(5, { role: "checker", outcome: "failed" }),
    row(6, { outcome: "failed", code: "TN-3002" }),
  ];
  it.each([
    ["all", [6, 4, 3, 2, 1]],
    ["done", [4, 2]],
    ["problems", [6, 4]],
  ] as const)("provider_rows %s", (f, want) => expect(provider_rows(rows, f).map((r) => r.seq)).toEqual(want));
  it("checker_rows keeps only checker rows, newest first", () => {
    expect(checker_rows([...rows, row(7, { role: "checker" })]).map((r) => r.seq)).toEqual([7, 5]);
  });
});

describe("phase_word", () => {
  it.each([
    ["no status", null, ""],
    ["starting", status("starting"), "Starting"],
    ["running idle", status("running"), "Online"],
    ["running with a task", status("running", {}, { running: ["a", "T-CORE@1"] }), "Working"],
    ["running, heartbeat not ok", status("running", {}, { heartbeat_ok: false }), "Online"],
    ["pausing", status("pausing"), "Pausing"],
    ["paused", status("paused"), "Paused"],
    ["paused_by_owner", status("paused_by_owner"), "Paused by owner"],
    ["not_open", status("not_open"), "Not open yet"],
    ["stopping", status("stopping"), "Stopped"],
    ["failed", status("failed"), "Stopped"],
    ["unknown", status("whatever"), "Stopped"],
  ] as const)("%s → %s", (_n, s, want) => expect(phase_word(s as never)).toBe(want));
});

describe("liveness_line", () => {
  const live = (seq: number, over = {}) => row(seq, { role: "checker", task: "Liveness", at_ms: Date.UTC(2026, 0, 1, 10, 0, seq), ...over });
  it.each([
    ["none", [row(1)], null],
    ["submitted", [live(1)], "last answered 10:00:01"],
    ["failed with a code", [live(1), live(2, { outcome: "failed", code: "E-LIVENESS-LATE" })], "last challenge not accepted at 10:00:02 · E-LIVENESS-LATE"],
    ["failed without a code", [live(3, { outcome: "failed" })], "last challenge not accepted at 10:00:03 · failed"],
    ["skipped", [live(4, { outcome: "skipped", code: "TN-3004" })], "last challenge not accepted at 10:00:04 · TN-3004"],
    ["newest wins; other checker rows ignored", [live(1, { outcome: "failed" }), live(5), row(6, { role: "checker" })], "last answered 10:00:05"],
    ["a provider row named Liveness is ignored", [row(7, { task: "Liveness" })], null],
  ] as const)("%s", (_n, rows, want) => expect(liveness_line(rows as never)).toBe(want));
});
