// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import type { CommandBridge, Invoke } from "../src/bridge";
import { DiagnosticsView, ErrorCodesView } from "../src/screens/Diagnostics";
import { GpuMonitorView } from "../src/screens/Machine";
import { SettingsView } from "../src/screens/Settings";
import type { MachineReply } from "../src/types";

type Handler = (args: Record<string, unknown>) => unknown;

/** A scripted bridge: replies by command (a function giving a value or a promise), and the calls made. */
function scripted(handlers: Record<string, Handler>) {
  const calls: { command: string; args: Record<string, unknown>; at: number }[] = [];
  const invoke: Invoke = (command, args = {}) => {
    calls.push({ command, args, at: Date.now() });
    const h = handlers[command];
    if (!h) return Promise.reject(`no handler for ${command}`);
    try {
      return Promise.resolve(h(args));
    } catch (err) {
      return Promise.reject(err);
    }
  };
  const bridge: CommandBridge = { invoke, listen: null };
  return { bridge, calls, count: (c: string) => calls.filter((x) => x.command === c).length, of: (c: string) => calls.filter((x) => x.command === c) };
}

const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const flush = () => advance(0);
const byId = <T extends HTMLElement = HTMLElement>(id: string) => document.getElementById(id) as T;

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const machine: MachineReply = { linked: true, node_id: "nd-7f3a9c21e4b05d68a1f2c9e0aa", provider: true, checker: null, gateway: "https://gw.test" };

function settingsHandlers(over: Record<string, Handler> = {}): Record<string, Handler> {
  return {
    settings_get: () => ({ start_on_open: true, open_at_login: false }),
    node_identity: () => ({ key_fingerprint: "ab".repeat(32) }),
    bandwidth_get: () => ({}),
    bandwidth_set: () => null,
    settings_set: () => null,
    update_status: () => null,
    update_check_now: () => null,
    open_app: () => null,
    ...over,
  };
}

async function renderSettings(b: ReturnType<typeof scripted>, onUnlinked = vi.fn()) {
  render(<SettingsView bridge={b.bridge} machine={machine} status={null} onCode={vi.fn()} go={vi.fn()} onUnlinked={onUnlinked} />);
  await flush();
  return onUnlinked;
}

describe("settings tabs", () => {
  it("point only at panels that exist; a disabled tab controls none", async () => {
    await renderSettings(scripted(settingsHandlers()));
    const tabs = Array.from(document.querySelectorAll<HTMLElement>('#settings [role="tab"]'));
    expect(tabs.length).toBe(6);
    for (const tab of tabs) {
      const controls = tab.getAttribute("aria-controls");
      if (tab.hasAttribute("disabled")) expect(controls, tab.id).toBeNull();
      else expect(controls && document.getElementById(controls)?.getAttribute("role"), tab.id).toBe("tabpanel");
    }
  });
});

describe("the updates tab", () => {
  it("polls update_status every 2 s only while it is the selected tab", async () => {
    const b = scripted(settingsHandlers());
    await renderSettings(b);
    await advance(10_000);
    expect(b.count("update_status")).toBe(0);

    fireEvent.click(byId("set-tab-updates"));
    await flush();
    expect(b.count("update_status")).toBe(1);
    await advance(6_000);
    expect(b.count("update_status")).toBe(4);

    fireEvent.click(byId("set-tab-alerts"));
    await advance(20_000);
    expect(b.count("update_status")).toBe(4);
  });

  it("with updates off shows no version, up to date and not checked yet; Check now asks again at once", async () => {
    const b = scripted(settingsHandlers());
    await renderSettings(b);
    fireEvent.click(byId("set-tab-updates"));
    await flush();
    expect(byId("upd-version").textContent).toBe("—");
    expect(byId("upd-status").textContent).toBe("up to date");
    expect(byId("upd-checked").textContent).toBe("not checked yet");
    fireEvent.click(byId("upd-check"));
    await flush();
    expect(b.count("update_check_now")).toBe(1);
    expect(b.count("update_status")).toBe(2);
  });

  it("the General and Bandwidth & network tabs cannot be chosen by click or arrow keys", async () => {
    const b = scripted(settingsHandlers());
    await renderSettings(b);
    fireEvent.click(byId("set-tab-general"));
    expect(byId("set-tab-roles").getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(byId("set-tab-roles"), { key: "ArrowRight" });
    expect(byId("set-tab-alerts").getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(byId("set-tab-alerts"), { key: "Home" });
    expect(byId("set-tab-roles").getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(byId("set-tab-roles"), { key: "ArrowLeft" });
    expect(byId("set-tab-account").getAttribute("aria-selected")).toBe("true");
  });
});

/** Picks a value of the page's dropdown as a pointer does: open the list, click the option. */
function choose(id: string, value: string) {
  fireEvent.click(byId(id));
  fireEvent.click(document.querySelector(`#${id}-list [data-value="${value}"]`)!);
}

describe("the settings and bandwidth forms", () => {
  it("reads the stored values: download 50 is the preset, upload 50 is custom; the Checker row points to the app", async () => {
    const b = scripted(settingsHandlers({ bandwidth_get: () => ({ download_mbps: 50, upload_mbps: 50 }) }));
    await renderSettings(b);
    await flush();
    expect(byId<HTMLButtonElement>("bw-down").value).toBe("preset");
    expect(byId("bw-down-mbps")).toBeNull();
    expect(byId<HTMLButtonElement>("bw-up").value).toBe("custom");
    expect(byId<HTMLInputElement>("bw-up-mbps").value).toBe("50");
    expect(byId<HTMLInputElement>("set-start").checked).toBe(true);
    expect(byId<HTMLInputElement>("set-login").checked).toBe(false);
    expect(byId("set-provider").textContent).toBe("On");
    expect(byId("set-checker").textContent).toBe("See Tolvek App › Fleet Desk");
  });

  it.each([
    ["both no cap", [["bw-down", "none"], ["bw-up", "none"]], [], { downloadMbps: null, uploadMbps: null }],
    ["presets", [["bw-down", "preset"], ["bw-up", "preset"]], [], { downloadMbps: 50, uploadMbps: 10 }],
    ["custom 0050 up", [["bw-up", "custom"]], [["bw-up-mbps", " 0050 "]], { downloadMbps: null, uploadMbps: 50 }],
    ["one invalid", [["bw-down", "preset"], ["bw-up", "custom"]], [["bw-up-mbps", "10001"]], null],
    ["empty custom", [["bw-down", "custom"]], [], null],
  ] as const)("%s", async (_name, selects, inputs, sent) => {
    const b = scripted(settingsHandlers());
    await renderSettings(b);
    await flush();
    for (const [id, value] of selects) choose(id, value);
    for (const [id, value] of inputs) fireEvent.change(byId(id), { target: { value } });
    fireEvent.submit(byId("bandwidth-form"));
    await flush();
    if (sent === null) {
      expect(b.count("bandwidth_set")).toBe(0);
      expect(byId("bw-status").textContent).toBe("Enter a whole number from 1 to 10,000 Mbps");
    } else {
      expect(b.of("bandwidth_set").map((c) => c.args)).toEqual([sent]);
      expect(byId("bw-status").textContent).toBe("Saved");
    }
  });

  it("keeps the custom text when the choice moves away and back", async () => {
    const b = scripted(settingsHandlers({ bandwidth_get: () => ({ upload_mbps: 75 }) }));
    await renderSettings(b);
    await flush();
    choose("bw-up", "none");
    choose("bw-up", "custom");
    expect(byId<HTMLInputElement>("bw-up-mbps").value).toBe("75");
  });

  it("shows a failed read and a failed save in the status lines; saving still sends both boxes", async () => {
    const b = scripted(
      settingsHandlers({
        settings_get: () => Promise.reject("no config directory (HOME or APPDATA is not set)"),
        settings_set: () => Promise.reject("machine profile /x/desktop.json: Permission denied"),
        bandwidth_get: () => Promise.reject("bandwidth settings /x/bandwidth.json: damaged"),
        node_identity: () => Promise.reject("the stored node key is damaged"),
      }),
    );
    await renderSettings(b);
    await flush();
    expect(byId("set-status").textContent).toBe("no config directory (HOME or APPDATA is not set)");
    expect(byId("bw-status").textContent).toBe("bandwidth settings /x/bandwidth.json: damaged");
    expect(byId<HTMLButtonElement>("bw-down").value).toBe("none");
    expect(byId("set-key").textContent).toBe("the stored node key is damaged");
    fireEvent.click(byId("set-login"));
    fireEvent.submit(byId("settings-form"));
    await flush();
    expect(b.of("settings_set").map((c) => c.args)).toEqual([{ startOnOpen: false, openAtLogin: true }]);
    expect(byId("set-status").textContent).toBe("machine profile /x/desktop.json: Permission denied");
  });
});

describe("the unlink sheet", () => {
  function deferred<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }
  const escape = () => fireEvent.keyDown(byId("unlink-sheet"), { key: "Escape" });

  it("cannot close while unlinking; Escape on the second step finishes the flow", async () => {
    const pending = deferred<unknown>();
    const b = scripted(settingsHandlers({ unlink_machine: () => pending.promise }));
    const onUnlinked = await renderSettings(b);
    fireEvent.click(byId("set-tab-account"));
    expect(byId("set-node").textContent).toBe("nd-7f3a9c21e4b05d68a1f2c9e0aa");
    fireEvent.click(byId("open-unlink"));
    fireEvent.click(byId("confirm-unlink"));
    await flush();
    expect(byId("unlink-status").textContent).toBe("Unlinking · returning held tasks first…");
    expect(byId<HTMLButtonElement>("cancel-unlink").disabled).toBe(true);
    expect(byId<HTMLButtonElement>("confirm-unlink").disabled).toBe(true);
    escape();
    fireEvent.click(screen.getByRole("button", { name: "Close details" }));
    await advance(90_000);
    expect(byId("unlink-sheet")).not.toBeNull();

    pending.resolve({ already: false, warnings: ["could not clear the profile: Permission denied"] });
    await flush();
    expect(byId("unlink-sheet-title").textContent).toBe("Step 2 of 2 · Uninstall Tolvek Node");
    expect(byId("unlink-done").textContent).toBe("✓ Unlinked · this machine no longer earns · node key revoked");
    expect(Array.from(document.querySelectorAll(".unlink-warning"), (p) => p.textContent)).toEqual([
      "could not clear the profile: Permission denied",
    ]);
    expect(onUnlinked).not.toHaveBeenCalled();
    escape();
    expect(byId("unlink-sheet")).toBeNull();
    expect(onUnlinked).toHaveBeenCalledTimes(1);
  });

  it("a failed unlink stays on step 1, can be retried, and Escape then closes without reloading", async () => {
    let n = 0;
    const b = scripted(
      settingsHandlers({
        unlink_machine: () => (++n === 1 ? Promise.reject("gateway unreachable (TN-2001)") : { already: true, warnings: [] }),
      }),
    );
    const onUnlinked = await renderSettings(b);
    fireEvent.click(byId("set-tab-account"));
    fireEvent.click(byId("open-unlink"));
    fireEvent.click(byId("confirm-unlink"));
    await flush();
    expect(byId("unlink-status").textContent).toBe("gateway unreachable (TN-2001)");
    expect(byId("unlink-sheet-title").textContent).toBe("Step 1 of 2 · Unlink this machine");
    fireEvent.click(byId("confirm-unlink"));
    await flush();
    expect(byId("unlink-done").textContent).toBe("✓ Already unlinked in Tolvek App · local key and profile removed");
    expect(document.querySelectorAll(".unlink-warning")).toHaveLength(0);
    fireEvent.click(byId("keep-installed"));
    expect(onUnlinked).toHaveBeenCalledTimes(1);

    // A fresh sheet after an error: Escape closes it and nothing reloads.
    const b2 = scripted(settingsHandlers({ unlink_machine: () => Promise.reject("This machine is not linked") }));
    cleanup();
    const onUnlinked2 = await renderSettings(b2);
    fireEvent.click(byId("set-tab-account"));
    fireEvent.click(byId("open-unlink"));
    fireEvent.click(byId("confirm-unlink"));
    await flush();
    escape();
    expect(byId("unlink-sheet")).toBeNull();
    expect(onUnlinked2).not.toHaveBeenCalled();
  });
});

describe("the diagnostics view", () => {
  const checks = [
    { name: "Memory", status: "pass", detail: "16 GB", fix: null, code: null },
    { name: "Clock", status: "fail", detail: "off by 9 s", fix: "Turn on automatic time", code: "TN-2007" },
    { name: "GPU", status: "info", detail: "none", fix: "", code: null },
    { name: "Disk", status: "warn", detail: "3 GB free", fix: "Free some space", code: "TN-1008" },
    { name: "Gateway", status: "pass", detail: "reachable", fix: null, code: null },
  ];

  function Host({ bridge }: { bridge: CommandBridge }) {
    const [asked, setAsked] = useState(0);
    const events = [
      { seq: 1, at_ms: 1000, text: "Heartbeat ok" },
      { seq: 2, at_ms: 2000, text: "Heartbeat failed · retrying" },
    ];
    return (
      <>
        <button id="problems" onClick={() => setAsked((n) => n + 1)}>
          problems
        </button>
        <DiagnosticsView bridge={bridge} events={events} bench={null} onCodes={vi.fn()} problemsAsked={asked} />
      </>
    );
  }

  it("runs the self-tests once, shows failures first, and keeps the rows when a later run fails", async () => {
    let n = 0;
    const b = scripted({ preflight_run: () => (++n === 2 ? Promise.reject("blocking pool is busy") : { checks, hardware: {} }) });
    render(<Host bridge={b.bridge} />);
    await flush();
    expect(b.count("preflight_run")).toBe(1);
    const names = () => Array.from(document.querySelectorAll("#selftests th"), (th) => th.textContent);
    expect(names()).toEqual(["Clock", "Disk", "Memory", "GPU", "Gateway"]);
    expect(byId("selftest-summary").textContent).toMatch(/^Self-tests · 3 of 5 passed · last run \d\d:\d\d:\d\d$/);
    expect(document.querySelector("#selftests tr.problem th")?.textContent).toBe("Clock");
    fireEvent.click(byId("run-tests"));
    await flush();
    expect(byId("selftest-summary").textContent).toBe("blocking pool is busy");
    expect(names()).toHaveLength(5);
    fireEvent.click(byId("run-tests"));
    await flush();
    expect(byId("selftest-summary").textContent).toMatch(/^Self-tests · 3 of 5 passed/);
  });

  it("the Problems request opens the log filtered to problems each time, even after the filter was turned off", async () => {
    const b = scripted({ preflight_run: () => ({ checks: [], hardware: {} }) });
    render(<Host bridge={b.bridge} />);
    await flush();
    expect(byId("diag-panel-log").hidden).toBe(true);
    const lines = () => Array.from(document.querySelectorAll("#live-log li"), (li) => li.lastElementChild?.textContent);
    for (let i = 0; i < 2; i++) {
      fireEvent.click(byId("problems"));
      await flush();
      expect(byId("diag-panel-log").hidden).toBe(false);
      expect(byId("log-problems").getAttribute("aria-pressed")).toBe("true");
      expect(lines()).toEqual(["Heartbeat failed · retrying"]);
      fireEvent.click(byId("log-all"));
      expect(lines()).toEqual(["Heartbeat failed · retrying", "Heartbeat ok"]);
      fireEvent.click(byId("diag-tab-tests"));
    }
  });

  it("shows the bundle's path and size, and a failure in its place", async () => {
    let n = 0;
    const b = scripted({
      preflight_run: () => ({ checks: [], hardware: {} }),
      support_bundle_create: () => (++n === 1 ? { path: "~/Downloads/tolvek-support.json", size_bytes: 1_048_575 } : Promise.reject("no Downloads folder")),
      open_app: () => Promise.reject("unknown link"),
    });
    render(<Host bridge={b.bridge} />);
    await flush();
    fireEvent.click(byId("diag-tab-bundle"));
    fireEvent.click(byId("bundle-create"));
    await flush();
    expect(byId("bundle-status").textContent).toBe("Support bundle saved · ~/Downloads/tolvek-support.json (1024 KB)");
    fireEvent.click(byId("open-cases"));
    await flush();
    expect(b.of("open_app").map((c) => c.args)).toEqual([{ target: "help_cases" }]);
    fireEvent.click(byId("bundle-create"));
    await flush();
    expect(byId("bundle-status").textContent).toBe("no Downloads folder");
    expect(byId("open-cases")).toBeNull();
  });
});

describe("the error-code list", () => {
  const codes = () => Array.from(document.querySelectorAll("#codes-table tbody tr"), (tr) => tr.firstElementChild?.textContent);

  it("chip 5 with E-FEATURE finds nothing; Show all codes clears the search and keeps the chip", () => {
    render(<ErrorCodesView initialCode="" onBack={vi.fn()} />);
    expect(byId("codes-show-all")).toBeNull();
    fireEvent.click(byId("chip-5"));
    fireEvent.change(byId("code-search"), { target: { value: "E-FEATURE" } });
    expect(codes()).toEqual(["No code matches"]);
    fireEvent.click(byId("codes-show-all"));
    expect(byId<HTMLInputElement>("code-search").value).toBe("");
    expect(byId("chip-5").getAttribute("aria-pressed")).toBe("true");
    expect(codes().every((c) => c!.startsWith("TN-5"))).toBe(true);
  });

  it("a new code from the shell replaces the search but not the chip; the same code again keeps the user's edit", () => {
    const { rerender } = render(<ErrorCodesView initialCode="E-FEATURE-LOCKED" onBack={vi.fn()} />);
    expect(codes()).toEqual(["E-FEATURE-LOCKED"]);
    expect(document.querySelector("#codes-table tbody tr td.sev")?.textContent).toBe("Info");
    fireEvent.click(byId("chip-2"));
    rerender(<ErrorCodesView initialCode="TN-2007" onBack={vi.fn()} />);
    expect(codes()).toEqual(["TN-2007"]);
    expect(byId("chip-2").getAttribute("aria-pressed")).toBe("true");
    fireEvent.change(byId("code-search"), { target: { value: "clock" } });
    rerender(<ErrorCodesView initialCode="TN-2007" onBack={vi.fn()} />);
    expect(byId<HTMLInputElement>("code-search").value).toBe("clock");
  });
});

describe("the GPU monitor", () => {
  function Host({ bridge }: { bridge: CommandBridge }) {
    const [shown, setShown] = useState(false);
    return (
      <>
        <button id="toggle" onClick={() => setShown((s) => !s)}>
          toggle
        </button>
        <GpuMonitorView bridge={bridge} active={shown} />
      </>
    );
  }

  it("sends no gpu_list while hidden, polls every 5 s while shown, and starts over when shown again", async () => {
    const b = scripted({ gpu_list: () => [] });
    render(<Host bridge={b.bridge} />);
    await advance(30_000);
    expect(b.count("gpu_list")).toBe(0);
    fireEvent.click(byId("toggle"));
    await flush();
    expect(b.count("gpu_list")).toBe(1);
    expect(byId("gpu-none")).not.toBeNull();
    await advance(10_000);
    expect(b.count("gpu_list")).toBe(3);
    fireEvent.click(byId("toggle"));
    await advance(30_000);
    expect(b.count("gpu_list")).toBe(3);
    fireEvent.click(byId("toggle"));
    await flush();
    expect(b.count("gpu_list")).toBe(4);
  });

  it("a rejection shows no GPU but keeps the last refresh time", async () => {
    let n = 0;
    const gpu = { index: 0, name: "RTX 4070", vram_mb: 12282, vram_used_mb: 512, driver: "550.54", temp_c: 40, util_pct: 3, power_w: 20 };
    const b = scripted({ gpu_list: () => (++n === 1 ? [gpu] : Promise.reject("nvidia-smi hung")) });
    render(<GpuMonitorView bridge={b.bridge} active />);
    await flush();
    const time = byId("gpu-refreshed").textContent;
    expect(document.querySelectorAll("#gpu-table tbody tr")).toHaveLength(1);
    await advance(5_000);
    expect(byId("gpu-none")).not.toBeNull();
    expect(byId("gpu-refreshed").textContent).toBe(time);
  });
});
