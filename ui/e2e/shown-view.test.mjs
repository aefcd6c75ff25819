// Only the shown view is in the document; what a person left in a view is
// there again when they come back to it.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "./harness.mjs";
import { events, linkedReplies, taskRow } from "./fixtures.mjs";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env?.close();
});

// A node that ran a long while: 400 task rows, half of them checks.
const history = Array.from({ length: 400 }, (_, i) =>
  taskRow(i + 1, {
    role: i % 2 === 0 ? "provider" : "checker",
    outcome: i % 5 === 0 ? "skipped" : "submitted",
    code: i % 5 === 0 ? "TN-3004" : null,
    check: i % 2 === 1 ? "match" : null,
  }),
);

const replies = {
  preflight_run: { checks: [{ name: "Clock", status: "fail", detail: "9.4 s off", fix: null, code: "TN-2007" }], hardware: {} },
  settings_get: { start_on_open: true, open_at_login: false },
  node_identity: { key_fingerprint: "3f9a".repeat(16) },
  bandwidth_get: { download_mbps: 75 },
  support_bundle_create: { path: "~/Downloads/tolvek-support.json", size_bytes: 48213 },
  unlink_machine: { already: false, warnings: [] },
  gpu_list: [],
};

async function shell(config = {}) {
  const p = await openPage(env, { replies: linkedReplies(replies), tasks: history, events: events(3), ...config });
  await p.page.waitForSelector("#strip-state:not(:empty)");
  return p;
}

async function show(page, view) {
  await page.click(`#nav-${view}`);
  await page.waitForFunction((v) => document.activeElement?.id === `h-${v}`, view);
}

test("the dashboard's document holds the dashboard alone, not every view's controls and rows", async () => {
  const p = await shell();
  const { page } = p;
  await page.waitForFunction(() => document.getElementById("prov-last")?.textContent?.includes(" · "));
  const counts = await page.evaluate(() => ({
    views: Array.from(document.querySelectorAll(".view"), (v) => v.id),
    rows: document.querySelectorAll("tr").length,
    elements: document.querySelectorAll("*").length,
  }));
  assert.deepEqual(counts.views, ["view-dashboard"]);
  assert.equal(counts.rows, 0, "no table row of another view");
  assert.ok(counts.elements < 400, `${counts.elements} elements`);
  // Each view, shown, is the only one; the logs hold their rows then.
  for (const [view, body, rows] of [
    ["tasklog", "#log-body tr", 200],
    ["verifications", "#ver-body tr", 200],
  ]) {
    await show(page, view);
    await page.waitForFunction(([sel, n]) => document.querySelectorAll(sel).length === n, [body, rows]);
    assert.deepEqual(await page.$$eval(".view", (els) => els.map((v) => v.id)), [`view-${view}`]);
  }
  await show(page, "dashboard");
  assert.equal(await page.evaluate(() => document.querySelectorAll("tr").length), 0);
  await p.close();
});

test("filters, tabs, searches, edited fields and open sheets are as they were left", async () => {
  const p = await shell();
  const { page } = p;
  const away = async (back) => {
    await show(page, "dashboard");
    await back();
  };

  await show(page, "tasklog");
  await page.click("#filter-problems");
  await away(() => show(page, "tasklog"));
  assert.equal(await page.getAttribute("#filter-problems", "aria-pressed"), "true");

  await show(page, "verifications");
  await page.click("#ver-body tr:first-child .btn.link");
  await page.waitForSelector("#verification-detail");
  await page.keyboard.press("Escape");
  await page.click("#ver-body tr:nth-child(2) .btn.link");
  const picked = await page.textContent("#verification-detail dd.mono");
  // The sheet is modal; the tray's Diagnostics item switches the view all the same.
  await page.evaluate(() => window.__mock.emit("tolvek://navigate", "diagnostics"));
  await page.waitForFunction(() => document.activeElement?.id === "h-diagnostics");
  await page.click("#nav-verifications");
  // The sheet is back, with the focus inside it.
  await page.waitForFunction(() => document.getElementById("verification-detail")?.contains(document.activeElement));
  assert.equal(await page.textContent("#verification-detail dd.mono"), picked);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#verification-detail", { state: "detached" });

  await show(page, "diagnostics");
  await page.waitForFunction(() => document.getElementById("selftest-summary")?.textContent?.startsWith("Self-tests"));
  await page.click("#diag-tab-bundle");
  await page.click("#bundle-create");
  await page.waitForFunction(() => document.getElementById("bundle-status")?.textContent !== "");
  await away(() => show(page, "diagnostics"));
  assert.equal(await page.getAttribute("#diag-tab-bundle", "aria-selected"), "true");
  assert.match(await page.textContent("#bundle-status"), /^Support bundle saved · ~\/Downloads\/tolvek-support.json/);
  await page.click("#diag-tab-tests");
  assert.match(await page.textContent("#selftest-summary"), /^Self-tests · 0 of 1 passed/);

  await page.click("#open-codes");
  await page.waitForFunction(() => document.activeElement?.id === "h-errors");
  await page.click("#chip-2");
  await page.fill("#code-search", "clock");
  await away(async () => {
    await show(page, "diagnostics");
    await page.click("#open-codes");
  });
  // "Error codes" from diagnostics passes the empty code, as before: the search
  // text was the user's, the shell's code did not change, the chip stays.
  assert.equal(await page.inputValue("#code-search"), "clock");
  assert.equal(await page.getAttribute("#chip-2", "aria-pressed"), "true");

  await show(page, "settings");
  await page.waitForFunction(() => document.getElementById("set-start")?.checked === true);
  await page.click("#set-start");
  await page.fill("#bw-down-mbps", "120");
  await page.click("#set-tab-alerts");
  await away(() => show(page, "settings"));
  assert.equal(await page.getAttribute("#set-tab-alerts", "aria-selected"), "true");
  await page.click("#set-tab-roles");
  assert.equal(await page.isChecked("#set-start"), false, "the unsaved check box stays as edited");
  assert.equal(await page.inputValue("#bw-down-mbps"), "120", "the unsaved cap stays as edited");

  // Each start-up read ran once however often its view was shown; the
  // self-tests ran once, with the shell.
  const calls = (await p.calls()).map((c) => c.command);
  for (const [command, n] of [
    ["settings_get", 1],
    ["node_identity", 1],
    ["preflight_run", 1],
    ["bandwidth_get", 2], // the dashboard and the settings' bandwidth form
    ["support_bundle_create", 1],
  ])
    assert.equal(calls.filter((c) => c === command).length, n, command);
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});

test("a reply that comes while its view is not shown is there when the view is shown again", async () => {
  const p = await shell({ delays: { support_bundle_create: 600, preflight_run: 600 } });
  const { page } = p;
  await show(page, "diagnostics");
  await page.click("#diag-tab-bundle");
  await page.click("#bundle-create");
  assert.equal(await page.isDisabled("#bundle-create"), true);
  await show(page, "tasks");
  // The reply arrives while the tasks view is shown.
  await page.waitForFunction(() => window.__mock.callsOf("support_bundle_create")[0]?.answered === true);
  await show(page, "diagnostics");
  assert.match(await page.textContent("#bundle-status"), /^Support bundle saved/);
  assert.equal(await page.isDisabled("#bundle-create"), false);
  await p.close();
});
