// The screens at the window sizes people use (960 × 600 and 1280 × 820):
// separators and ticks stay with the text before them, tables fit their
// cards, each wizard step opens at its top, the link code field, and the
// pop-ups the page opens drawn in the page's theme.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "./harness.mjs";
import { bench, events, linkedReplies, machine, taskRow, updateStatus } from "./fixtures.mjs";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env?.close();
});

const SIZES = [
  { width: 960, height: 600 },
  { width: 1280, height: 820 },
];

const checks = [
  { name: "Clock", status: "fail", detail: "9.4 s off the network's time", fix: "Turn on automatic time (NTP)", code: "TN-2007" },
  { name: "System", status: "pass", detail: "Debian 12 · x86_64", fix: null, code: null },
];
const packages = [
  { task: "T-CORE@1", package: { name: "tcore", version: "1.0.0", sha256: "ab".repeat(32) }, simulated: false },
  { task: "T-ECHO@1", package: { name: "techo", version: "1.0.0", sha256: "cd".repeat(32) }, simulated: false },
];

function unlinked(over = {}) {
  return {
    machine: machine(false),
    update_status: updateStatus("idle"),
    preflight_run: {
      checks: [{ name: "System", status: "pass", detail: "Debian 12", fix: null, code: null }],
      hardware: { os: "Debian GNU/Linux 12 (bookworm)", cpu: "AMD Ryzen 7 7840U", cores: 16, ram_bytes: 32 * 1024 ** 3, disk_free_bytes: 7.4 * 1024 ** 3, gpus: [] },
    },
    node_identity: { key_fingerprint: "3f9a1c0e5b7d2f48a6c1e9b03d7f5a2c8e4b6d1f09a3c5e7b2d4f6a8c0e1b3d5" },
    link_with_code: { link_id: "lk-1", status: "confirmed", message: "Linked to your Tolvek ID", node_id: "nd-7f3a9c21e4b05d68a1f2c9e0" },
    packages_list: packages,
    bench_start: bench({ running: true }),
    bench_status: bench({ running: true }),
    settings_get: { start_on_open: false, open_at_login: false },
    ...over,
  };
}

// Every "·" or "✓" in the visible text under the selector that begins a
// line: the character before it (not a space) ended the line above. Returned
// as the text around it.
async function marksStartingLines(page, selector = "body") {
  return page.$eval(selector, (root) => {
    const found = [];
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    const rect = (node, at) => {
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + 1);
      return range.getClientRects()[0];
    };
    const blockOf = (text) => {
      let el = text.parentElement;
      while (el && getComputedStyle(el).display.startsWith("inline")) el = el.parentElement;
      return el;
    };
    // The text as one run, character by character with its node, so that a
    // mark's previous character may sit in another element.
    const chars = [];
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      const el = node.parentElement;
      if (!el || !el.checkVisibility?.() || el.closest(".visually-hidden")) continue;
      for (let i = 0; i < node.data.length; i++) chars.push([node, i]);
    }
    for (let k = 0; k < chars.length; k++) {
      const [node, i] = chars[k];
      if (node.data[i] !== "·" && node.data[i] !== "✓") continue;
      const mark = rect(node, i);
      if (!mark || mark.width === 0) continue;
      let j = k - 1;
      while (j >= 0 && /\s/.test(chars[j][0].data[chars[j][1]])) j--;
      if (j < 0 || blockOf(chars[j][0]) !== blockOf(node)) continue;
      const before = rect(chars[j][0], chars[j][1]);
      if (before && mark.top >= before.bottom - 2) {
        found.push(node.data.slice(Math.max(0, i - 24), i + 24).replace(/\s+/g, " ").trim());
      }
    }
    return found;
  });
}

async function shell(size, config = {}) {
  const replies = linkedReplies({
    preflight_run: { checks, hardware: {} },
    packages_list: packages,
    settings_get: { start_on_open: true, open_at_login: false },
    node_identity: { key_fingerprint: "3f9a".repeat(16) },
    bandwidth_get: {},
    gpu_list: [],
    ...config.replies,
  });
  const p = await openPage(env, { replies, tasks: config.tasks ?? [], events: config.events ?? [] }, size);
  await p.page.waitForSelector("#strip-state:not(:empty)");
  return p;
}

async function show(page, view) {
  await page.click(`#nav-${view}`);
  await page.waitForFunction((v) => document.activeElement?.id === `h-${v}`, view);
}

for (const size of SIZES) {
  test(`${size.width} × ${size.height}: no line of any screen starts with a separator or a tick`, async () => {
    const tasks = Array.from({ length: 6 }, (_, i) =>
      taskRow(i + 1, { task: "T-ECHO@1", runtime_ms: 0, role: i % 2 ? "checker" : "provider", check: i % 2 ? "match" : null }),
    );
    const p = await shell(size, { tasks, events: events(3) });
    const { page } = p;
    await page.waitForFunction(() => document.getElementById("prov-bandwidth") && document.getElementById("prov-last")?.textContent.includes("·"));
    const found = {};
    const look = async (name) => {
      const marks = await marksStartingLines(page);
      if (marks.length > 0) found[name] = marks;
    };
    await look("dashboard");
    for (const view of ["tasks", "tasklog", "gpu", "checker", "verifications", "epoch"]) {
      await show(page, view);
      await look(view);
    }
    await show(page, "diagnostics");
    await page.waitForSelector("#selftests tr");
    await look("diagnostics");
    await page.click("#open-codes");
    await look("errors");
    await show(page, "settings");
    for (const tab of ["roles", "alerts", "updates", "account"]) {
      await page.click(`#set-tab-${tab}`);
      await look(`settings ${tab}`);
    }
    await show(page, "checker");
    await page.click("#open-what-runs");
    await page.waitForSelector("#chk05-clock");
    await look("whatruns");
    await p.shot(`marks-dashboard-${size.width}`);
    await p.close();

    // The setup wizard's steps 2 and 4.
    const w = await openPage(env, { replies: unlinked() }, size);
    await w.page.waitForSelector("#prv01-continue:not([disabled])");
    found["wizard 2"] = await marksStartingLines(w.page);
    await w.page.click("#prv01-continue");
    await w.page.fill("#code", "482913");
    await w.page.click('#link button[type="submit"]');
    await w.page.waitForFunction(() => document.getElementById("pkg-core-status")?.textContent === "Verified ✓");
    found["wizard 4"] = await marksStartingLines(w.page);
    await w.shot(`marks-wizard-step4-${size.width}`);
    await w.close();
    for (const key of Object.keys(found)) if (found[key].length === 0) delete found[key];
    assert.deepEqual(found, {});
  });

  test(`${size.width} × ${size.height}: the alert rules and the error codes fit their cards, nothing cut`, async () => {
    const p = await shell(size);
    const { page } = p;
    const fit = (table) =>
      page.$eval(table, (el) => {
        const box = el.closest(".scroll-table");
        const card = el.closest(".card, .view-body");
        const cut = Array.from(el.querySelectorAll("th, td"))
          .filter((c) => c.scrollWidth > c.clientWidth + 1)
          .map((c) => c.textContent);
        return {
          sideways: box.scrollWidth - box.clientWidth,
          outside: Math.round(box.getBoundingClientRect().right - card.getBoundingClientRect().right),
          cut,
        };
      });
    await show(page, "settings");
    await page.click("#set-tab-alerts");
    const alerts = await fit("#alert-rules");
    await p.shot(`alerts-${size.width}`);
    await show(page, "diagnostics");
    await page.click("#open-codes");
    await page.waitForFunction(() => document.activeElement?.id === "h-errors");
    const codes = await fit("#codes-table");
    await p.shot(`codes-${size.width}`);
    for (const [name, table] of [
      ["alert rules", alerts],
      ["error codes", codes],
    ]) {
      assert.equal(table.sideways, 0, `${name}: no sideways scroll`);
      assert.ok(table.outside <= 0, `${name}: ends ${table.outside} px past its card`);
      assert.deepEqual(table.cut, [], `${name}: cells cut`);
    }
    await p.close();
  });
}

test("at 960 × 600 each wizard step opens at its top, brand line in view, after the last one was scrolled", async () => {
  const p = await openPage(env, { replies: unlinked({ bench_start: bench(), bench_status: bench() }) }, SIZES[0]);
  const { page } = p;
  await page.waitForSelector("#prv01-continue:not([disabled])");
  const top = () =>
    page.evaluate(() => ({ scrollY: Math.round(window.scrollY), brand: Math.round(document.querySelector("#setup .brand-line").getBoundingClientRect().top) }));
  // Scrolled down to step 2's Continue, as a person does to press it.
  await page.$eval("#prv01-continue", (el) => el.scrollIntoView({ block: "end" }));
  assert.ok((await top()).scrollY > 0, "step 2 is taller than the window");
  await page.click("#prv01-continue");
  await page.waitForFunction(() => document.activeElement?.id === "setup-title");
  const step3 = await top();
  await p.shot("wizard-step3-960");
  await page.fill("#code", "482913");
  await page.$eval('#link button[type="submit"]', (el) => el.scrollIntoView({ block: "end" }));
  await page.click('#link button[type="submit"]');
  await page.waitForFunction(() => document.getElementById("setup-title")?.textContent === "Set up Tolvek Node · step 4 of 5");
  const step4 = await top();
  await p.shot("wizard-step4-960");
  assert.deepEqual(step3, { scrollY: 0, brand: step3.brand }, "step 3 at its top");
  assert.ok(step3.brand >= 0, `step 3's brand line in view (${step3.brand})`);
  assert.deepEqual(step4, { scrollY: 0, brand: step4.brand }, "step 4 at its top");
  assert.ok(step4.brand >= 0, `step 4's brand line in view (${step4.brand})`);
  await p.close();
});

test("the link code field takes digits only, keeps a pasted code's digits, and says what is wrong below itself", async () => {
  const p = await openPage(env, { replies: unlinked({ link_with_code: { link_id: "lk-1", status: "pending", message: "Waiting", node_id: null } }) }, SIZES[0]);
  const { page } = p;
  await page.waitForSelector("#prv01-continue:not([disabled])");
  await page.click("#prv01-continue");
  await page.waitForSelector("#link #code");
  // Typed letters are not taken.
  await page.click("#code");
  await page.keyboard.type("12ab");
  assert.equal(await page.inputValue("#code"), "12");
  // A pasted code with a space keeps its six digits.
  await page.fill("#code", "");
  await page.keyboard.insertText("123 456");
  assert.equal(await page.inputValue("#code"), "123456");

  // A short code: the message is the page's own, below the field, clear of
  // the label, and the web view's bubble (drawn by the desktop) is not shown.
  await page.fill("#code", "12");
  await page.evaluate(() => {
    window.__invalid = [];
    document.getElementById("code").addEventListener("invalid", (e) => window.__invalid.push(e));
  });
  await page.click('#link button[type="submit"]');
  await page.waitForSelector("#code-error");
  const shown = await page.evaluate(() => {
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const label = box('label[for="code"]');
    const input = box("#code");
    const message = box("#code-error");
    return {
      text: document.getElementById("code-error").textContent,
      validation: document.getElementById("code").validationMessage,
      bubble: window.__invalid.some((e) => !e.defaultPrevented),
      belowField: message.top >= input.bottom,
      clearOfLabel: message.top >= label.bottom || message.bottom <= label.top,
      describedBy: document.getElementById("code").getAttribute("aria-describedby"),
      focused: document.activeElement?.id,
    };
  });
  await p.shot("link-code-message-960");
  assert.deepEqual(shown, {
    text: "Link code is not 6 digits",
    validation: "Link code is not 6 digits",
    bubble: false,
    belowField: true,
    clearOfLabel: true,
    describedBy: "code-error",
    focused: "code",
  });
  assert.equal((await p.calls()).filter((c) => c.command === "link_with_code").length, 0);
  // Typing again clears the message; six digits are sent.
  await page.fill("#code", "482913");
  assert.equal(await page.$("#code-error"), null);
  await page.click('#link button[type="submit"]');
  await page.waitForFunction(() => window.__mock.callsOf("link_with_code").length === 1);
  assert.equal((await p.calls()).find((c) => c.command === "link_with_code").args.code, "482913");
  await p.close();
});

for (const theme of ["dark", "light"]) {
  test(`${theme} theme on a desktop of the other scheme: the cap's dropdown list is the page's own, not the desktop's`, async () => {
    const q = await openPage(
      env,
      { replies: linkedReplies({ preflight_run: { checks, hardware: {} }, settings_get: { start_on_open: true, open_at_login: false }, node_identity: { key_fingerprint: "ab" }, bandwidth_get: {} }) },
      { theme, colorScheme: theme === "dark" ? "light" : "dark" },
    );
    const { page } = q;
    await page.waitForSelector("#strip-state:not(:empty)");
    await show(page, "settings");
    // No control of the page opens a pop-up of the desktop's: no select at all.
    assert.equal(await page.$$eval("select", (els) => els.length), 0);
    await page.click("#bw-down");
    await page.waitForSelector("#bw-down-list");
    // Its colours are the theme's (rough-edges.test.mjs checks them against
    // the tokens); here: the list is the page's own, with the three choices.
    assert.deepEqual(
      await page.$$eval("#bw-down-list [role=option]", (els) => els.map((o) => o.textContent)),
      ["No cap", "50 Mbps", "Custom"],
    );
    await q.shot(`cap-list-${theme}-on-${theme === "dark" ? "light" : "dark"}-desktop`);
    // Chosen with the keys, as a select is.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.equal(await page.getAttribute("#bw-down", "value"), "preset");
    assert.equal(await page.$("#bw-down-list"), null);
    await q.close();
  });
}
