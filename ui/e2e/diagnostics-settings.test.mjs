// The diagnostics view, the error-code list and the settings view in Chromium
// with the mock bridge.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "./harness.mjs";
import { bench, events, linkedReplies, taskRow } from "./fixtures.mjs";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env?.close();
});

const checks = [
  { name: "System", status: "pass", detail: "Debian 12 · x86_64", fix: null, code: null },
  { name: "Clock", status: "fail", detail: "9.4 s off the network's time", fix: "Turn on automatic time (NTP)", code: "TN-2007" },
  { name: "GPU", status: "info", detail: "No NVIDIA GPU found", fix: null, code: null },
  { name: "Disk", status: "warn", detail: "3.2 GB free", fix: "Free some space on this drive", code: "TN-1008" },
  { name: "Gateway", status: "pass", detail: "gw.test answered in 41 ms", fix: null, code: null },
];

const settingsReplies = {
  settings_get: { start_on_open: true, open_at_login: false },
  node_identity: { key_fingerprint: "3f9a".repeat(16) },
  settings_set: null,
  bandwidth_set: null,
  update_check_now: null,
};

async function shell(replies, config = {}) {
  const p = await openPage(env, { replies: linkedReplies(replies), ...config });
  await p.page.waitForSelector("#strip-state:not(:empty)");
  return p;
}

test("diagnostics: failures first, the summary, the bench line, the live log and the bundle", async () => {
  const lines = events(4, 1);
  lines.push({ seq: 5, at_ms: lines[3].at_ms + 7000, text: "Heartbeat failed · retrying (TN-2001)" });
  const p = await shell(
    {
      preflight_run: { checks, hardware: {} },
      bench_status: bench({
        saved: {
          report: { at_ms: Date.UTC(2026, 11, 17, 8, 30, 0), items: [{ id: "cpu.indicators", measured_ms: 812 }, { id: "cpu.signal_hash", measured_ms: 2450 }] },
          server: { state: "verified", tier: "T2" },
        },
      }),
      support_bundle_create: { path: "~/Downloads/tolvek-support-20261217.json", size_bytes: 2_400_000 },
    },
    { events: lines },
  );
  const { page } = p;
  await page.click("#nav-diagnostics");
  await page.waitForFunction(() => document.getElementById("selftest-summary")?.textContent?.startsWith("Self-tests · "));
  assert.match(await page.textContent("#selftest-summary"), /^Self-tests · 3 of 5 passed · last run \d\d:\d\d:\d\d$/);
  const names = await page.$$eval("#selftests th", (els) => els.map((e) => e.textContent));
  assert.deepEqual(names, ["Clock", "Disk", "System", "GPU", "Gateway"]);
  assert.equal(await page.getAttribute("#selftests tr:first-child", "class"), "problem");
  assert.equal(await page.getAttribute("#selftests tr:first-child .check", "data-status"), "fail");
  await page.waitForFunction(() => document.getElementById("bench-line")?.textContent === "Last run 08:30:00 · Tier 2 confirmed ✓");
  assert.deepEqual(await page.$$eval("#bench-items li", (els) => els.map((e) => e.textContent)), [
    "Market indicators (CPU) · 812 ms",
    "Signal core hashing (CPU) · 2.5 s",
  ]);
  await p.shot("diagnostics-selftests", true);

  await page.click("#diag-tab-log");
  await page.click("#log-problems");
  assert.deepEqual(await page.$$eval("#live-log li", (els) => els.map((e) => e.lastElementChild.textContent)), [
    "Heartbeat failed · retrying (TN-2001)",
  ]);
  await page.click("#diag-tab-bundle");
  await page.click("#bundle-create");
  await page.waitForSelector("#open-cases");
  assert.equal(await page.textContent("#bundle-status"), "Support bundle saved · ~/Downloads/tolvek-support-20261217.json (2.3 MB)");
  assert.equal(await page.isDisabled("#bundle-send"), true);
  await p.shot("diagnostics-bundle");
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});

test("error codes searched for clock; a code link from the alert rules opens its entry", async () => {
  const p = await shell({ preflight_run: { checks, hardware: {} }, ...settingsReplies });
  const { page } = p;
  await page.click("#nav-diagnostics");
  await page.click("#open-codes");
  await page.waitForFunction(() => document.activeElement?.id === "h-errors");
  assert.equal(await page.getAttribute("#nav-diagnostics", "aria-current"), "page");
  assert.equal(await page.$$eval("#codes-table tbody tr", (els) => els.length), 61);
  await page.fill("#code-search", "clock");
  await page.waitForFunction(() => document.querySelectorAll("#codes-table tbody tr").length === 1);
  assert.deepEqual(await page.$$eval("#codes-table tbody tr td", (els) => els.map((e) => e.textContent)), [
    "TN-2007",
    "Clock not synced",
    "the computer clock differs from the network",
    "Turn on automatic time sync",
    "Blocks",
    "requests rejected over 30 s",
  ]);
  assert.equal(await page.getAttribute("#codes-table tbody tr", "data-sev"), "blocks");
  assert.equal(await page.textContent("#codes-table tbody tr td.mono"), "TN-2007");
  assert.ok(await page.$("#codes-show-all"));
  await p.shot("error-codes-clock", true);

  await page.click("#nav-settings");
  await page.click("#set-tab-alerts");
  await page.click("#alert-rules tbody tr:last-child button");
  await page.waitForFunction(() => document.activeElement?.id === "h-errors");
  assert.equal(await page.inputValue("#code-search"), "E-FEATURE-LOCKED");
  assert.deepEqual(await page.$$eval("#codes-table tbody tr td.mono", (els) => els.map((e) => e.textContent)), ["E-FEATURE-LOCKED"]);
  assert.equal(await page.getAttribute("#chip-all", "aria-pressed"), "true");
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});

test("settings: roles panel with a custom upload cap of 50, saved as sent", async () => {
  const p = await shell({ preflight_run: { checks, hardware: {} }, ...settingsReplies, bandwidth_get: { download_mbps: 50, upload_mbps: 50 } });
  const { page } = p;
  await page.click("#nav-settings");
  await page.waitForSelector("#bw-up-mbps");
  assert.equal(await page.getAttribute("#bw-down", "value"), "preset");
  assert.equal(await page.getAttribute("#bw-up", "value"), "custom");
  assert.equal(await page.inputValue("#bw-up-mbps"), "50");
  assert.equal(await page.isChecked("#set-start"), true);
  assert.equal(await page.textContent("#set-provider"), "On");
  assert.equal(await page.textContent("#set-checker"), "On");
  await p.shot("settings-roles", true);

  await page.fill("#bw-up-mbps", "12.5");
  await page.click("#bw-save");
  await page.waitForFunction(() => document.getElementById("bw-status")?.textContent === "Enter a whole number from 1 to 10,000 Mbps");
  await page.fill("#bw-up-mbps", " 0050 ");
  await page.click("#bw-save");
  await page.waitForFunction(() => document.getElementById("bw-status")?.textContent === "Saved");
  const sent = (await p.calls()).filter((c) => c.command === "bandwidth_set").map((c) => c.args);
  assert.deepEqual(sent, [{ downloadMbps: 50, uploadMbps: 50 }]);

  await page.uncheck("#set-start");
  await page.click("#set-save");
  await page.waitForFunction(() => document.getElementById("set-status")?.textContent === "Saved");
  const saved = (await p.calls()).filter((c) => c.command === "settings_set").map((c) => c.args);
  assert.deepEqual(saved, [{ startOnOpen: false, openAtLogin: false }]);
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});

test("settings: the updates tab with updates off", async () => {
  const p = await shell({ preflight_run: { checks, hardware: {} }, ...settingsReplies, update_status: null });
  const { page } = p;
  await page.click("#nav-settings");
  await page.click("#set-tab-updates");
  await page.waitForFunction(() => document.getElementById("upd-status")?.textContent === "up to date");
  assert.equal(await page.textContent("#upd-version"), "—");
  assert.equal(await page.textContent("#upd-checked"), "not checked yet");
  assert.equal(await page.isDisabled("#upd-rollback"), true);
  assert.equal(await page.$$eval("#privacy tbody tr", (els) => els.length), 6);
  await p.shot("settings-updates-off", true);
  await p.close();
});

test("settings: the unlink sheet's second step with a warning", async () => {
  const p = await shell(
    {
      preflight_run: { checks, hardware: {} },
      ...settingsReplies,
      unlink_machine: { already: false, warnings: ["could not remove the node key from the OS key store: the keyring is locked"] },
    },
    { delays: { unlink_machine: 400 } },
  );
  const { page } = p;
  await page.click("#nav-settings");
  await page.click("#set-tab-account");
  assert.equal(await page.textContent("#set-node"), "nd-7f3a9c21e4b05d68a1f2c9e0");
  assert.equal(await page.textContent("#set-gw"), "https://gw.test");
  await page.click("#open-unlink");
  await page.click("#confirm-unlink");
  await page.waitForFunction(() => document.getElementById("unlink-status")?.textContent === "Unlinking · returning held tasks first…");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "unlink-status");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#unlink-done");
  assert.equal(await page.textContent("#unlink-sheet-title"), "Step 2 of 2 · Uninstall Tolvek Node");
  assert.equal(await page.textContent("#unlink-done"), "✓ Unlinked · this machine no longer earns · node key revoked");
  assert.deepEqual(await page.$$eval(".unlink-warning", (els) => els.map((e) => e.textContent)), [
    "could not remove the node key from the OS key store: the keyring is locked",
  ]);
  await p.shot("unlink-step2");
  await page.evaluate(() => window.__mock.set("machine", { linked: false, node_id: null, provider: false, checker: null, gateway: "https://gw.test" }));
  // The focus stayed in the sheet through the request: Escape reaches it and finishes the flow.
  assert.equal(await page.evaluate(() => document.activeElement?.id), "keep-installed");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#unlink-sheet", { state: "detached" });
  assert.ok((await p.calls()).filter((c) => c.command === "machine").length >= 2);
  await p.close();
});

test("GPU monitor: two GPUs, one with every value unknown; no gpu_list before the view is shown", async () => {
  const p = await shell({
    preflight_run: { checks, hardware: {} },
    gpu_list: [
      { index: 0, name: "NVIDIA GeForce RTX 4070", vram_mb: 12282, vram_used_mb: 1843, driver: "550.54.14", temp_c: 47, util_pct: 12, power_w: 149.6 },
      { index: 1, name: "NVIDIA T400", vram_mb: null, vram_used_mb: null, driver: null, temp_c: null, util_pct: null, power_w: null },
    ],
  });
  const { page } = p;
  // A second poll of the shell: the page has been running for a second.
  await page.waitForFunction(() => window.__mock.callsOf("agent_status").length >= 2);
  assert.equal((await p.calls()).filter((c) => c.command === "gpu_list").length, 0);
  await page.click("#nav-gpu");
  await page.waitForSelector("#gpu-table tbody tr:nth-child(2)");
  const cells = await page.$$eval("#gpu-table tbody tr", (trs) => trs.map((tr) => Array.from(tr.cells, (c) => c.textContent)));
  assert.deepEqual(cells, [
    ["GPU0", "NVIDIA GeForce RTX 4070 · 12 GB", "Tier 2 · provisional", "Not used · GPU tasks are not open yet", "12%", "1.8 GB / 12 GB", "47 °C · 150 W", "550.54.14"],
    ["GPU1", "NVIDIA T400 · —", "—", "Not used · GPU tasks are not open yet", "—", "— / —", "— · —", "—"],
  ]);
  assert.match(await page.textContent("#gpu-refreshed"), /^Updated \d\d:\d\d:\d\d$/);
  await p.shot("gpu-monitor", true);
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});

test("tasks and models: eight groups, seven not open, the core package sheet", async () => {
  const p = await shell(
    { preflight_run: { checks, hardware: {} } },
    { tasks: [taskRow(1), taskRow(2, { outcome: "failed" }), taskRow(3)] },
  );
  const { page } = p;
  await page.click("#nav-tasks");
  await page.waitForSelector("#details-core");
  const rows = await page.$$eval("#groups tbody tr", (trs) => trs.map((tr) => [tr.dataset.status, tr.className, tr.cells[3].textContent]));
  assert.equal(rows.length, 8);
  assert.deepEqual(rows[0], ["installed", "", "Installed ✓"]);
  assert.ok(rows.slice(1).every(([s, c, text]) => s === "notOpen" && c === "unavailable" && text === "—"));
  await p.shot("tasks-models", true);
  await page.click("#details-core");
  await page.waitForSelector("#package-detail");
  assert.equal(await page.textContent("#package-detail-title"), "Signal core · package detail");
  await page.waitForFunction(() => document.getElementById("pkg-served")?.textContent === "2 this session · checked results are in Tolvek App");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#package-detail", { state: "detached" });
  await p.close();
});

test("what-runs, schedule and epoch: read each time shown, fixed texts, open_app targets", async () => {
  const p = await shell(
    {
      preflight_run: { checks, hardware: {} },
      settings_get: { start_on_open: true, open_at_login: false },
      packages_list: [
        { task: "T-CORE@1", package: { name: "tcore", version: "1.0.0", sha256: "ab".repeat(32) }, simulated: false },
        { task: "T-CORE@1", package: null, simulated: true },
      ],
    },
    { tasks: [taskRow(1, { role: "checker", task: "Liveness", outcome: "submitted", at_ms: Date.UTC(2026, 11, 17, 9, 12, 5) })] },
  );
  const { page } = p;
  await page.click("#nav-checker");
  await page.click("text=What this machine runs →");
  await page.waitForFunction(() => document.getElementById("chk05-clock")?.textContent === "9.4 s off the network's time");
  assert.equal(await page.textContent("#chk05-packages"), "3 of 3 verified ✓");
  assert.equal(await page.textContent("#chk05-liveness"), "last answered 09:12:05");
  assert.deepEqual(await page.$$eval("#wr-packages dt", (els) => els.map((e) => e.textContent)), ["verifier-core", "tcore 1.0.0", "T-CORE@1"]);
  assert.deepEqual(await page.$$eval("#wr-packages dd", (els) => els.slice(1).map((e) => e.textContent)), ["Installed ✓", "Simulated · dev build only"]);
  await p.shot("what-runs", true);
  await page.click("#whatruns-back");
  await page.click("#nav-checker");

  await page.click("#nav-dashboard");
  await page.click("#open-schedule");
  await page.waitForFunction(() => document.getElementById("sch-start")?.textContent === "On");
  assert.equal(await page.textContent("#sch-login"), "Off");
  await page.click("#schedule-back");
  await page.click("#open-schedule");
  // The schedule twice; the settings view, never shown, asked for nothing.
  await page.waitForFunction(() => window.__mock.callsOf("settings_get").length === 2);

  await page.click("#nav-epoch");
  await page.click("#epoch-open");
  await page.click("#epoch-export");
  await page.waitForFunction(() => window.__mock.callsOf("open_app").length === 2);
  assert.deepEqual((await p.calls()).filter((c) => c.command === "open_app").map((c) => c.args.target), ["rewards", "reward_history"]);
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});
