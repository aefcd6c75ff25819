// The dashboard, the task log, the checker status and the verification log in
// Chromium with the mock bridge.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "./harness.mjs";
import { events, linkedReplies, status, taskRow } from "./fixtures.mjs";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env?.close();
});

const base = Date.now() - 20 * 60_000;
const history = [
  taskRow(1, { at_ms: base + 1 * 60_000, outcome: "leased", runtime_ms: null }),
  taskRow(2, { at_ms: base + 2 * 60_000, outcome: "committed" }),
  taskRow(3, { at_ms: base + 3 * 60_000, outcome: "failed", code: "TN-5003", reason: "snapshot digest mismatch" }),
  taskRow(4, { at_ms: base + 4 * 60_000, role: "checker", task: "T-CORE@1", outcome: "submitted", check: "match", id: "ver-8812" }),
  taskRow(5, { at_ms: base + 5 * 60_000, outcome: "released", runtime_ms: null }),
  taskRow(6, { at_ms: base + 6 * 60_000, outcome: "skipped", code: "TN-3004", runtime_ms: null }),
  taskRow(7, { at_ms: base + 7 * 60_000, role: "checker", task: "Liveness", outcome: "failed", code: "E-LIVENESS-LATE", runtime_ms: 41, id: "lv-19" }),
  taskRow(8, { at_ms: base + 8 * 60_000, role: "checker", task: "T-CORE@1", outcome: "fraud_proof_submitted", check: "mismatch", code: "TN-3002", reason: "result hash differs from the reference\nsecond line <i>kept</i>", id: "ver-8813" }),
  taskRow(9, { at_ms: base + 9 * 60_000, outcome: "dropped", code: "E-LEASE-EXPIRED" }),
];

async function shell(replies, config = {}) {
  const p = await openPage(env, { replies: linkedReplies(replies), ...config });
  await p.page.waitForSelector("#strip-state:not(:empty)");
  return p;
}

test("dashboard on first run: waiting card, tiles, the Problems button and recent events as text", async () => {
  const started = Date.now() - 7 * 60_000;
  const lines = events(6, 1, (i) => `Heartbeat ok · next in 30 s (${i})`);
  lines.push({ seq: 7, at_ms: Date.now(), text: '<img src=x onerror="window.__owned=1"><b>gateway</b> said hello' });
  const p = await shell(
    {
      agent_status: status("running", { started_at_ms: started }, { heartbeats: 14, errors: 3, roles: { provider: true, checker: false } }),
      bandwidth_get: { download_mbps: 50 },
    },
    { events: lines },
  );
  const { page } = p;
  await page.waitForSelector('#first-run[data-kind="waiting"]');
  assert.equal(await page.textContent("#first-run h2"), "Provider · Online · waiting for the first task");
  assert.match(await page.textContent("#first-run"), /Online for 7 min/);
  assert.equal(await page.textContent("#t-heartbeats"), "14");
  assert.equal(await page.textContent("#t-submitted"), "0");
  assert.equal(await page.getAttribute("#t-errors-open", "aria-label"), "3 problems this session. Open the live log in Diagnostics");
  assert.match(await page.textContent("#rewards-note"), / Includes network errors that were retried automatically\.$/);
  await page.waitForFunction(() => document.getElementById("prov-bandwidth")?.textContent === "Download 50 Mbps · upload no cap");
  assert.equal(await page.textContent("#prov-types"), "Signal core");
  assert.equal(await page.textContent("#prov-last"), "None yet this session");
  assert.equal(await page.textContent("#chk-state"), "Off");
  const recent = await page.$$eval("#recent li", (els) => els.map((e) => e.lastElementChild.textContent));
  assert.equal(recent.length, 5);
  assert.equal(recent[0], '<img src=x onerror="window.__owned=1"><b>gateway</b> said hello');
  assert.equal(recent[4], "Heartbeat ok · next in 30 s (3)");
  assert.equal(await page.$$eval("#recent img, #recent b", (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  await p.shot("dashboard-first-run", true);
  await page.click("#t-errors-open");
  await page.waitForFunction(() => document.activeElement?.id === "h-diagnostics");
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});

test("dashboard: a provider role the gateway took away shows Off; the open-app action sends open_app", async () => {
  const p = await shell(
    { agent_status: status("running", {}, { roles: { provider: false, checker: true }, running: null }), open_app: { __reject: "unknown link" } },
    { tasks: history },
  );
  const { page } = p;
  await page.waitForSelector("#prov-state");
  assert.equal(await page.textContent("#prov-card p"), "Off Not linked as a Provider");
  assert.equal(await page.$("#chk-state"), null);
  await page.click("#btn-open-app");
  await page.waitForFunction(() => window.__mock.callsOf("open_app").length === 1);
  assert.deepEqual((await p.calls()).find((c) => c.command === "open_app").args, { target: "machine" });
  await p.close();
});

test("task log: provider rows newest first, problem rows marked, filters, code links", async () => {
  const p = await shell({}, { tasks: history });
  const { page } = p;
  await page.click("#nav-tasklog");
  await page.waitForFunction(() => document.activeElement?.id === "h-tasklog");
  await page.waitForFunction(() => document.querySelectorAll("#log-body tr").length === 6);
  const rows = await page.$$eval("#log-body tr", (trs) => trs.map((tr) => [tr.className, tr.cells[2].textContent, tr.cells[4].textContent, tr.cells[5].textContent]));
  assert.deepEqual(rows, [
    ["problem", "tcore@1.0.0", "Not accepted", "E-LEASE-EXPIRED"],
    ["problem", "tcore@1.0.0", "Skipped", "TN-3004"],
    ["", "tcore@1.0.0", "Returned", ""],
    ["problem", "tcore@1.0.0", "Failed", "TN-5003"],
    ["", "tcore@1.0.0", "Waiting for other replicas", ""],
    ["", "tcore@1.0.0", "Leased", ""],
  ]);
  assert.equal(await page.textContent("#log-body tr:nth-child(1) td:nth-child(2)"), "Signal core");
  await p.shot("tasklog-problems");
  await page.click("#filter-problems");
  assert.deepEqual(await page.$$eval("#log-body tr", (trs) => trs.map((tr) => tr.cells[5].textContent)), ["E-LEASE-EXPIRED", "TN-3004", "TN-5003"]);
  await page.click("#filter-done");
  assert.equal(await page.textContent("#log-body"), "Nothing here yet");
  await page.click("#filter-problems");
  await page.click("#log-body tr:nth-child(1) td.code button");
  await page.waitForFunction(() => document.activeElement?.id === "h-errors");
  assert.equal(await page.getAttribute("#nav-diagnostics", "aria-current"), "page");
  await page.click("#nav-tasklog");
  assert.equal(await page.getAttribute("#filter-problems", "aria-pressed"), "true");
  await p.close();
});

test("checker status and the verification detail sheet", async () => {
  const p = await shell({ agent_status: status("running", {}, { heartbeat_ok: false, verified: 2 }) }, { tasks: history });
  const { page } = p;
  await page.click("#nav-checker");
  await page.waitForFunction(() => document.getElementById("chk-state-2")?.textContent === "Online");
  assert.equal(await page.textContent("#t-verified-2"), "2");
  await page.click("#nav-verifications");
  await page.waitForFunction(() => document.querySelectorAll("#ver-body tr").length === 3);
  assert.deepEqual(await page.$$eval("#ver-body tr", (trs) => trs.map((tr) => [tr.cells[1].textContent, tr.cells[3].textContent, tr.cells[4].textContent])), [
    ["Signal core", "Fraud Proof submitted", "mismatch"],
    ["Liveness", "Failed", "—"],
    ["Signal core", "Submitted", "match"],
  ]);
  await page.click("#ver-body tr:nth-child(1) td.pick button");
  await page.waitForSelector("#verification-detail");
  const detail = await page.$$eval("#verification-detail dl > *", (els) => els.map((e) => e.textContent));
  assert.deepEqual(detail.slice(0, 4), ["Verification", "ver-8813", "Task", "T-CORE@1"]);
  assert.ok(detail.includes("result hash differs from the reference\nsecond line <i>kept</i>"));
  assert.equal(await page.$$eval("#verification-detail i", (els) => els.length), 0);
  assert.match(await page.textContent("#chk06-liveness"), /^last challenge not accepted at \d\d:\d\d:\d\d · E-LIVENESS-LATE$/);
  await p.shot("verification-detail");
  await page.click("#chk06-evidence");
  await page.waitForFunction(() => window.__mock.callsOf("open_app").length === 1);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#verification-detail", { state: "detached" });
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});
