// The main shell in Chromium with the mock bridge: phases of the status strip,
// the themes, the shell's events, the polling and the update bar.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "./harness.mjs";
import { events, linkedReplies, status, taskRow, updateStatus } from "./fixtures.mjs";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env?.close();
});

async function shell(config = {}, options = {}) {
  const p = await openPage(env, { replies: linkedReplies(config.replies), events: config.events, tasks: config.tasks }, options);
  await p.page.waitForSelector("#strip-state:not(:empty)");
  return p;
}

const PHASES = [
  {
    name: "running",
    status: status("running", {}, { running: ["task-0042", "T-CORE@1"], submitted: 3, heartbeats: 41 }),
    update: updateStatus("ready", { version: "2.1.1", required: false, notes: null, manual_hint: null, asks_password: false }),
    word: "Working",
    text: "Working on Signal core.",
    action: "Pause",
    primary: false,
  },
  { name: "paused", status: status("paused"), word: "Paused", text: "No new tasks until you resume.", action: "Resume", primary: true },
  {
    name: "failed-tn2005",
    status: status("failed", { error: "update required", error_code: "TN-2005" }),
    update: updateStatus("downloading", { version: "2.2.0", required: true, done: 3 * 1048576, total: 12 * 1048576 }),
    word: "Update required",
    text: "Update Tolvek Node to receive tasks.",
    action: "Try again",
    primary: false,
  },
  { name: "stopped", status: status("stopped", { started_at_ms: null }), word: "Stopped", text: "This machine takes no tasks.", action: "Start", primary: true },
];

for (const phase of PHASES) {
  test(`shell ${phase.name}: strip word, sentence and action`, async () => {
    const p = await shell({
      replies: { agent_status: phase.status, ...(phase.update ? { update_status: phase.update } : {}) },
      events: events(4),
      tasks: [taskRow(1), taskRow(2, { outcome: "failed", code: "TN-3002" })],
    });
    const { page } = p;
    await page.waitForFunction((w) => document.querySelector("#strip-state")?.textContent === w, phase.word);
    assert.equal(await page.textContent("#strip-text"), phase.text);
    const action = page.locator("#strip-action");
    assert.equal(await action.textContent(), phase.action);
    assert.equal(await action.evaluate((el) => el.classList.contains("primary")), phase.primary);
    if (phase.update) await page.waitForSelector("#update-bar:not([hidden])");
    await p.shot(`shell-${phase.name}`);
    assert.deepEqual(await p.cspViolations(), []);
    await p.close();
  });
}

test("themes: dark by default, light from the stored choice, dark forced on a light system", async () => {
  const bg = (p) => p.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  const dark = await shell({}, { colorScheme: "dark" });
  assert.equal(await bg(dark), "rgb(7, 8, 10)");
  await dark.close();

  const light = await shell({}, { colorScheme: "dark", theme: "light" });
  assert.equal(await light.page.getAttribute("html", "data-theme"), "light");
  // The application surface of the light theme: bg-0 #F4F6F9, bg-1 #FFFFFF.
  assert.equal(await bg(light), "rgb(244, 246, 249)");
  assert.equal(
    await light.page.evaluate(() => getComputedStyle(document.querySelector(".side")).backgroundColor),
    "rgb(255, 255, 255)",
  );
  await light.shot("shell-light");
  assert.deepEqual(await light.cspViolations(), []);
  await light.close();

  const forced = await shell({}, { colorScheme: "light", theme: "dark" });
  assert.equal(await bg(forced), "rgb(7, 8, 10)");
  await forced.close();

  const system = await shell({}, { colorScheme: "light", theme: "sepia" });
  assert.equal(await system.page.getAttribute("html", "data-theme"), null);
  assert.equal(await bg(system), "rgb(244, 246, 249)");
  await system.close();
});

test("fonts load from the page's own files", async () => {
  const p = await shell();
  const loaded = await p.page.evaluate(async () => {
    await document.fonts.load('600 16px "Archivo Variable"');
    await document.fonts.load('400 13px "JetBrains Mono"');
    return [document.fonts.check('600 16px "Archivo Variable"'), document.fonts.check('400 13px "JetBrains Mono"')];
  });
  assert.deepEqual(loaded, [true, true]);
  assert.deepEqual(await p.cspViolations(), []);
  await p.close();
});

test("the navigate event shows diagnostics and focuses its heading; other payloads change nothing", async () => {
  const p = await shell();
  const { page } = p;
  await page.evaluate(() => window.__mock.emit("tolvek://navigate", "settings"));
  assert.equal(await page.getAttribute("#nav-dashboard", "aria-current"), "page");
  await page.evaluate(() => window.__mock.emit("tolvek://navigate", "diagnostics"));
  await page.waitForFunction(() => document.activeElement?.id === "h-diagnostics");
  assert.equal(await page.getAttribute("#nav-diagnostics", "aria-current"), "page");
  assert.equal(await page.getAttribute("#nav-dashboard", "aria-current"), null);
  assert.equal(await page.isHidden("#view-dashboard"), true);
  assert.equal(await page.getAttribute("#strip", "data-size"), "compact");
  await p.close();
});

test("the confirm-stop event opens the stop sheet; confirming sends app_quit and keeps it open", async () => {
  const p = await shell();
  const { page } = p;
  await page.evaluate(() => window.__mock.emit("tolvek://confirm-stop", null));
  await page.waitForSelector("#stop-sheet");
  assert.equal(await page.textContent("#stop-sheet-title"), "Stop Tolvek Node?");
  await p.shot("shell-stop-sheet");
  await page.click("#confirm-stop");
  await page.waitForFunction(() => window.__mock.callsOf("app_quit").length === 1);
  assert.equal(await page.isVisible("#stop-sheet"), true);
  await page.keyboard.press("Escape");
  await page.waitForSelector("#stop-sheet", { state: "detached" });
  await p.close();
});

test("the halt sheet from the menu stops the node; a failed action enters the events", async () => {
  const p = await shell({ replies: { agent_stop: { __reject: "the node is not running" } } });
  const { page } = p;
  await page.click("#strip-more");
  await page.waitForSelector("#menu-stop");
  assert.deepEqual(await page.$$eval('[role="menuitem"]', (els) => els.map((e) => e.id)), [
    "menu-pause-60",
    "menu-pause-480",
    "menu-stop",
  ]);
  await page.click("#menu-stop");
  await page.waitForSelector("#halt-sheet");
  await page.click("#confirm-halt");
  await page.waitForSelector("#halt-sheet", { state: "detached" });
  await page.waitForFunction(() => window.__mock.callsOf("agent_stop").length === 1);
  const calls = await p.calls();
  const stopAt = calls.findIndex((c) => c.command === "agent_stop");
  assert.equal(calls[stopAt + 1]?.command, "agent_poll", "a poll follows the action at once");
  await p.close();
});

test("polling: one message a second with the four parts in order, after = highest seq received; updates every 3 s", async () => {
  const p = await shell({ events: events(5), tasks: [taskRow(3), taskRow(9)] });
  const { page } = p;
  const t0 = await page.evaluate(() => performance.now());
  await page.evaluate(() => window.__mock.pushEvents([{ seq: 6, at_ms: Date.now(), text: "late" }, { seq: 8, at_ms: Date.now(), text: "later" }]));
  await page.waitForTimeout(3300);
  const calls = (await p.calls()).filter((c) => c.at >= 0);
  const polls = calls.filter((c) => ["agent_status", "agent_events", "bench_status", "agent_tasks"].includes(c.command));
  // Whole polls, each in the fixed order.
  const order = polls.map((c) => c.command);
  for (let i = 0; i + 4 <= order.length; i += 4) {
    assert.deepEqual(order.slice(i, i + 4), ["agent_status", "agent_events", "bench_status", "agent_tasks"], `poll ${i / 4}`);
  }
  // Each poll is one message to the shell: every part came through agent_poll.
  assert.deepEqual(polls.filter((c) => c.via !== "agent_poll"), []);
  assert.equal(calls.filter((c) => c.command === "agent_poll").length, order.length / 4);
  const statusTimes = calls.filter((c) => c.command === "agent_status").map((c) => c.at);
  const inWindow = statusTimes.filter((at) => at >= t0);
  assert.ok(inWindow.length >= 3 && inWindow.length <= 4, `agent_status ${inWindow.length} times in 3.3 s`);
  // Timers drift on a loaded machine: the rate over the whole run is what counts.
  const mean = (statusTimes[statusTimes.length - 1] - statusTimes[0]) / (statusTimes.length - 1);
  assert.ok(mean > 850 && mean < 1200, `mean gap ${mean} ms over ${statusTimes.length} polls`);
  const afters = calls.filter((c) => c.command === "agent_events").map((c) => c.args.after);
  assert.equal(afters[0], 0);
  assert.equal(afters[1], 5);
  assert.equal(afters[afters.length - 1], 8);
  const taskAfters = calls.filter((c) => c.command === "agent_tasks").map((c) => c.args.after);
  assert.deepEqual([taskAfters[0], taskAfters[taskAfters.length - 1]], [0, 9]);
  // The update bar's status rides along with every third poll.
  const updates = calls.filter((c) => c.command === "update_status");
  assert.deepEqual(updates.filter((c) => c.via !== "agent_poll"), [], "no update message of its own");
  assert.equal(updates.length, 2, `update_status at ${updates.map((c) => c.at).join(", ")}`);
  assert.ok(Math.abs(updates[1].at - updates[0].at - 3000) < 250);
  await p.close();
});

test("the update bar's restart: disabled while it runs, an error replaces the detail until a poll succeeds", async () => {
  const ready = updateStatus("ready", { version: "2.1.1", required: true, notes: null, manual_hint: null, asks_password: false });
  const p = await openPage(env, {
    replies: linkedReplies({ update_status: ready, update_restart: { __reject: "No update is ready to install" } }),
    delays: { update_restart: 1500 },
  });
  const { page } = p;
  await page.waitForSelector("#update-bar:not([hidden])");
  assert.equal(await page.getAttribute("#update-bar", "data-tone"), "warn");
  assert.equal(await page.textContent("#update-text"), "Update required · Tolvek Node 2.1.1 is ready");
  await page.click("#update-action");
  assert.equal(await page.isDisabled("#update-action"), true);
  await page.waitForFunction(() => document.querySelector("#update-sub")?.textContent === "No update is ready to install");
  assert.equal(await page.isDisabled("#update-action"), false);
  await page.waitForFunction(
    () => document.querySelector("#update-sub")?.textContent?.startsWith("Installs automatically"),
    null,
    { timeout: 4000 },
  );
  await p.close();
});

test("the machine id block shortens a long id and keeps it whole as its tooltip", async () => {
  const p = await shell();
  const { page } = p;
  assert.equal(await page.textContent("#side-node"), "nd-7f3a9c21e…f2c9e0");
  assert.equal(await page.getAttribute("#side-node", "title"), "nd-7f3a9c21e4b05d68a1f2c9e0");
  await p.close();
});

test("below 900 px the side column narrows to icons and keeps every item named", async () => {
  const p = await shell({}, { width: 860, height: 700 });
  const { page } = p;
  assert.equal(await page.$eval(".side", (el) => Math.round(el.getBoundingClientRect().width)), 64);
  assert.equal(await page.locator("#nav-tasklog").getAttribute("title"), "Task log");
  assert.equal(await page.getByRole("button", { name: "Task log", exact: true }).count(), 1);
  assert.equal(await page.$eval("#nav-tasklog .nav-label", (el) => el.getBoundingClientRect().width <= 1), true);
  await p.shot("shell-narrow");
  await p.close();
});
