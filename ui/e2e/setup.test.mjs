// The application root, the setup wizard and the link form in Chromium with
// the mock bridge.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "./harness.mjs";
import { bench, machine, updateStatus } from "./fixtures.mjs";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env?.close();
});

const hardware = {
  os: "Debian GNU/Linux 12 (bookworm)",
  cpu: "AMD Ryzen 7 7840U w/ Radeon 780M Graphics",
  cores: 16,
  ram_bytes: 32 * 1024 ** 3,
  disk_free_bytes: 7.4 * 1024 ** 3,
  gpus: [{ index: 0, name: "NVIDIA GeForce RTX 4060 Laptop GPU", vram_mb: 8188 }],
};
const pass = (name, detail) => ({ name, status: "pass", detail, fix: null, code: null });
const checksOk = [pass("System", "Debian 12 x86-64"), pass("Gateway", "gateway answered in 84 ms"), pass("Clock", "in sync with the gateway (0.2 s)")];

function unlinkedReplies(over = {}) {
  return {
    machine: machine(false),
    update_status: updateStatus("idle"),
    preflight_run: { checks: checksOk, hardware },
    node_identity: { node_public_key: "11".repeat(32), key_fingerprint: "3f9a1c0e5b7d2f48a6c1e9b03d7f5a2c8e4b6d1f09a3c5e7b2d4f6a8c0e1b3d5" },
    link_with_code: { link_id: "lk-1", status: "confirmed", message: "Linked to your Tolvek ID", node_id: "nd-7f3a9c21e4b05d68a1f2c9e0" },
    packages_list: [{ task: "T-CORE@1", package: { name: "tcore", version: "1.0.0", sha256: "ab".repeat(32) }, simulated: false }],
    bench_start: bench({ running: true, items: [{ id: "cpu.indicators", measured_ms: 812 }] }),
    bench_status: bench({ running: true, items: [{ id: "cpu.indicators", measured_ms: 812 }] }),
    settings_get: { start_on_open: true, open_at_login: false },
    agent_start: null,
    support_bundle_create: { path: "~/Downloads/tolvek-support-20261217-091500.json", size_bytes: 48213 },
    app_quit: null,
    ...over,
  };
}

test("the full-page link form outside the shell answers a submit with the open-in-app line", async () => {
  const p = await openPage(env, { noBridge: true });
  const { page } = p;
  await page.waitForSelector("#view-link #link");
  await page.fill("#code", "482913");
  await page.click('#link button[type="submit"]');
  await page.waitForFunction(() => document.getElementById("status")?.textContent === "Open this page inside Tolvek Node.");
  assert.equal(await page.isVisible('#link fieldset.roles'), true);
  await p.shot("link-form-full-page");
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});

test("a failing machine command shows the full-page link form", async () => {
  const p = await openPage(env, { replies: { machine: { __reject: "machine profile unreadable" }, node_identity: { __reject: "the stored node key is damaged" } } });
  await p.page.waitForSelector("#view-link");
  await p.page.waitForFunction(() => document.getElementById("identity")?.textContent === "the stored node key is damaged");
  await p.close();
});

test("wizard step 2 with a failing and a warning check: cards in order, Continue disabled", async () => {
  const checks = [
    ...checksOk,
    { name: "Disk", status: "warn", detail: "7.4 GB free in ~/.config/tolvek-node", fix: "Free at least 10 GB for task inputs.", code: "TN-1104" },
    { name: "Machine ID", status: "fail", detail: "/etc/machine-id is missing", fix: "Run systemd-machine-id-setup, then Re-check.", code: "TN-1101" },
  ];
  const p = await openPage(env, { replies: unlinkedReplies({ preflight_run: { checks, hardware } }) });
  const { page } = p;
  await page.waitForSelector("#prv00b article");
  assert.equal(await page.textContent("#prv01-head"), "Fix the problems below before linking this machine");
  assert.deepEqual(await page.$$eval("#prv00b article", (els) => els.map((e) => [e.dataset.status, e.querySelector("h3").textContent])), [
    ["warn", "Disk space is low"],
    ["fail", "No machine ID"],
  ]);
  assert.equal(await page.isDisabled("#prv01-continue"), true);
  assert.equal(await page.isVisible("#prv01-recheck"), true);
  assert.equal(await page.textContent("#hw-gpu"), "NVIDIA GeForce RTX 4060 Laptop GPU · 8.0 GB VRAM → Tier 3 · provisional");
  assert.match(await page.textContent("#hw-cpu"), /^AMD Ryzen 7 7840U w\/ Radeon 780M Graphics · 16 cores · 32 GB RAM · 7.4 GB free!$/);
  await page.click("#prv00b .btn.link");
  await page.waitForFunction(() => document.getElementById("report-status")?.textContent?.startsWith("Support bundle saved · ~/Downloads/"));
  await p.shot("wizard-step2-problems", true);
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});

test("wizard to step 5: running 1 of 3", async () => {
  const p = await openPage(env, { replies: unlinkedReplies() });
  const { page } = p;
  await page.waitForSelector("#prv01-continue:not([disabled])");
  await page.click("#prv01-continue");
  await page.waitForFunction(() => document.activeElement?.id === "setup-title");
  assert.equal(await page.textContent("#setup-title"), "Set up Tolvek Node · step 3 of 5");
  assert.equal(await page.isHidden("#link fieldset.roles"), true);
  await page.fill("#code", "482913");
  await page.click('#link button[type="submit"]');
  await page.waitForFunction(() => document.getElementById("setup-title")?.textContent === "Set up Tolvek Node · step 4 of 5");
  assert.equal(await page.textContent("#pkg-core-status"), "Verified ✓");
  assert.equal(await page.textContent("#setup-linked"), "Linked · v2.1.0");
  await p.shot("wizard-step4-packages");
  await page.waitForFunction(() => document.getElementById("setup-title")?.textContent === "Set up Tolvek Node · step 5 of 5");
  await page.waitForFunction(() => document.getElementById("prv01b-head")?.textContent === "Measuring this machine · Running · 1 of 3");
  assert.deepEqual(await page.$$eval("#bench-table tbody tr", (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent))), [
    ["Market indicators (CPU)", "812 ms", "Done ✓"],
    ["Signal core hashing (CPU)", "—", "Running"],
    ["Task inputs (CPU)", "—", "Queued"],
  ]);
  assert.deepEqual(
    await page.$$eval("ol.stepper li", (els) => els.map((e) => e.dataset.state)),
    ["done", "done", "done", "done", "current"],
  );
  await p.shot("wizard-step5-running", true);
  const calls = await p.calls();
  const link = calls.find((c) => c.command === "link_with_code");
  assert.deepEqual(link.args, { code: "482913", provider: true, checker: true });
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});

test("linking turns the machine linked and the page goes from the wizard to the main shell without a reload", async () => {
  const finished = bench({ saved: { report: { items: [] }, server: { state: "pending", reason: "stored" } } });
  const p = await openPage(env, {
    replies: unlinkedReplies({
      bench_start: finished,
      bench_status: finished,
      agent_status: { phase: "starting", pause_requested: false, live: null, error: null, error_code: null, started_at_ms: null },
      agent_events: [],
      agent_tasks: [],
      bandwidth_get: {},
      open_app: null,
    }),
    linkedMachine: machine(true),
  });
  const { page } = p;
  await page.evaluate(() => (window.__sameDocument = true));
  await page.waitForSelector("#prv01-continue:not([disabled])");
  await page.click("#prv01-continue");
  await page.fill("#code", "482913");
  await page.click('#link button[type="submit"]');
  await page.waitForSelector("#prv01b-head");
  assert.equal(await page.textContent("#prv01b-head"), "Benchmark done · Tier · pending");
  await page.waitForSelector("#strip", { timeout: 8000 });
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  const commands = (await p.calls()).map((c) => c.command);
  assert.equal(commands.filter((c) => c === "machine").length, 2);
  assert.equal(commands.filter((c) => c === "agent_start").length, 1);
  assert.ok(commands.indexOf("settings_get") < commands.indexOf("agent_start"));
  assert.ok(commands.lastIndexOf("machine") > commands.indexOf("agent_start"));
  await p.close();
});

test("an untrusted link message with line breaks and markup appears as text", async () => {
  const message = "Code accepted.\nConfirm in <b>Tolvek App</b> <img src=x onerror=\"window.__owned=1\">";
  const p = await openPage(env, {
    replies: unlinkedReplies({ link_with_code: { link_id: "lk-2", status: "expired", message, node_id: null } }),
  });
  const { page } = p;
  await page.waitForSelector("#prv01-continue:not([disabled])");
  await page.click("#prv01-continue");
  await page.fill("#code", "000111");
  await page.click('#link button[type="submit"]');
  await page.waitForFunction((m) => document.getElementById("status")?.textContent === m, message);
  assert.equal(await page.$$eval("#status *", (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  // The line break is kept on screen: the line is two lines high.
  const lines = await page.$eval("#status", (el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
  assert.ok(lines >= 2, `${lines} lines`);
  await p.shot("link-untrusted-message");
  await p.close();
});
