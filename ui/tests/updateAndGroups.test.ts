import { granted_roles, package_for_task, task_group_name, task_group_state, TASK_GROUPS } from "../src/taskGroups";
import { update_bar_model, type UpdateBarModel } from "../src/update/model";
import type { PackageEntry, UpdateStatus } from "../src/types";
import { status } from "./fixtures";

const MB = 1048576;
const base = { current_version: "2.1.0", checked_at_ms: null, version: "2.2.0" };
const ready = (over: Partial<UpdateStatus>): UpdateStatus => ({ ...base, state: "ready", notes: null, manual_hint: null, required: false, asks_password: false, ...over });

describe("update_bar_model", () => {
  const hidden: UpdateBarModel = { shown: false, tone: "neutral", head: "", detail: "", action: null };
  it.each<[string, UpdateStatus | null, UpdateBarModel]>([
    ["null", null, hidden],
    ["idle", { ...base, state: "idle" }, hidden],
    ["checking", { ...base, state: "checking" }, hidden],
    ["downloading", { ...base, state: "downloading", done: 3 * MB, total: 12 * MB, required: false }, { shown: true, tone: "neutral", head: "Downloading update 2.2.0", detail: "25% · 3.0 / 12 MB", action: null }],
    ["downloading required, rounding down", { ...base, state: "downloading", done: 999, total: 1000, required: true }, { shown: true, tone: "warn", head: "Downloading update 2.2.0", detail: "99% · 0.0 / 0.0 MB", action: null }],
    ["downloading, total 0", { ...base, state: "downloading", done: 15 * MB, total: 0, required: false }, { shown: true, tone: "neutral", head: "Downloading update 2.2.0", detail: "15 MB", action: null }],
    ["downloading, total null", { ...base, state: "downloading", done: 2.5 * MB, total: null, required: false }, { shown: true, tone: "neutral", head: "Downloading update 2.2.0", detail: "2.5 MB", action: null }],
    ["ready manual", ready({ manual_hint: "Install the .deb with your package manager", required: true }), { shown: true, tone: "neutral", head: "Tolvek Node 2.2.0 is downloaded", detail: "Install the .deb with your package manager", action: null }],
    ["ready manual, the plan cannot install", ready({ manual_hint: "Install it by hand", can_install: false }), { shown: true, tone: "neutral", head: "Tolvek Node 2.2.0 is downloaded", detail: "Install it by hand", action: null }],
    ["ready after a failed install, required", ready({ manual_hint: "cannot install the update: cannot replace the AppImage: Permission denied", required: true, can_install: true }), { shown: true, tone: "warn", head: "Update required · Tolvek Node 2.2.0 is ready", detail: "cannot install the update: cannot replace the AppImage: Permission denied", action: "Restart to update" }],
    ["ready after a failed install", ready({ manual_hint: "cannot install the update: x", can_install: true }), { shown: true, tone: "neutral", head: "Update ready · Tolvek Node 2.2.0", detail: "cannot install the update: x", action: "Restart to update" }],
    ["ready asks password", ready({ asks_password: true }), { shown: true, tone: "neutral", head: "Update ready · Tolvek Node 2.2.0", detail: "Your system asks for your password to install the package. Your settings and node key are kept.", action: "Restart to update" }],
    ["ready asks password, required", ready({ asks_password: true, required: true }), { shown: true, tone: "warn", head: "Update required · Tolvek Node 2.2.0 is ready", detail: "Your system asks for your password to install the package. Your settings and node key are kept.", action: "Restart to update" }],
    ["ready required", ready({ required: true, notes: "ignored" }), { shown: true, tone: "warn", head: "Update required · Tolvek Node 2.2.0 is ready", detail: "Installs automatically when no task is running. Your settings and node key are kept.", action: "Restart to update" }],
    ["ready with notes", ready({ notes: "Faster <b>hashing</b>\nand fixes" }), { shown: true, tone: "neutral", head: "Update ready · Tolvek Node 2.2.0", detail: "Faster <b>hashing</b>\nand fixes", action: "Restart to update" }],
    ["ready, empty notes", ready({ notes: "" }), { shown: true, tone: "neutral", head: "Update ready · Tolvek Node 2.2.0", detail: "Restart when it suits you. Your settings and node key are kept.", action: "Restart to update" }],
    ["installing", { ...base, state: "installing" }, { shown: true, tone: "neutral", head: "Installing update 2.2.0 · Tolvek Node restarts in a moment", detail: "", action: null }],
    ["failed, not required", { ...base, state: "failed", message: "cannot reach the server: x", code: "TN-4001", required: false }, hidden],
    ["failed, required", { ...base, state: "failed", message: "cannot reach the server: x", code: "TN-4001", required: true }, { shown: true, tone: "down", head: "Update not downloaded yet · retrying later", detail: "cannot reach the server: x", action: null }],
    ["a version holding a placeholder stays as it is", { ...base, version: "{version}", state: "installing" }, { shown: true, tone: "neutral", head: "Installing update {version} · Tolvek Node restarts in a moment", detail: "", action: null }],
  ])("%s", (_n, st, want) => expect(update_bar_model(st)).toEqual(want));
});

describe("task groups", () => {
  const real: PackageEntry = { task: "T-CORE@1", package: { name: "tcore", version: "1", sha256: "00" }, simulated: false };
  const sim: PackageEntry = { task: "T-CORE@1", package: null, simulated: true };
  const other: PackageEntry = { task: "T-X@1", package: null, simulated: false };

  it("has the eight groups in order, only core with a task", () => {
    expect(TASK_GROUPS.map((g) => g.key)).toEqual(["core", "ind", "pat", "fcst", "sent", "emb", "digest", "bt"]);
    expect(TASK_GROUPS.filter((g) => g.task).map((g) => g.task)).toEqual(["T-CORE@1"]);
  });
  it.each([
    ["T-CORE@1", "Signal core"],
    ["T-ECHO@1", "T-ECHO@1"],
    ["", ""],
    ["Liveness", "Liveness"],
  ])("task_group_name %s → %s", (text, want) => expect(task_group_name(text)).toBe(want));
  it.each([
    ["simulated then real", [sim, real], real],
    ["real then simulated", [real, sim], real],
    ["only simulated", [other, sim], sim],
    ["none", [other], null],
  ] as const)("package_for_task: %s", (_n, list, want) => expect(package_for_task("T-CORE@1", list as never)).toBe(want));
  it.each([
    [null, [real], "notOpen"],
    [null, [], "notOpen"],
    ["T-CORE@1", [sim], "simulated"],
    ["T-CORE@1", [sim, real], "installed"],
    ["T-CORE@1", [other], "notInstalled"],
  ] as const)("task_group_state %s over %j → %s", (task, list, want) => expect(task_group_state(task, list as never)).toBe(want));
  it.each([
    ["live roles win over the machine", { provider: true, checker: true }, status("running", {}, { roles: { provider: false, checker: true } }), { provider: false, checker: true }],
    ["null live roles fall back to the machine", { provider: true, checker: null }, status("running", {}, { roles: null }), { provider: true, checker: null }],
    ["no status", { provider: false, checker: true }, null, { provider: false, checker: true }],
  ] as const)("granted_roles: %s", (_n, machine, st, want) => expect(granted_roles(machine, st as never)).toEqual(want));
});
