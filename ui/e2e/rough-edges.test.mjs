// The screens as a person meets them in a small window: where a new screen
// starts, how tables, form controls and codes are drawn in both themes, the
// side column at the smallest window size, and the small texts of the forms.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "./harness.mjs";
import { bench, linkedReplies, machine, status, taskRow, updateStatus } from "./fixtures.mjs";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env?.close();
});

const SMALL = { width: 960, height: 600 };

const checks = [
  { name: "Clock", status: "fail", detail: "9.4 s off the network's time", fix: "Turn on automatic time (NTP)", code: "TN-2007" },
  { name: "Network check (IPv4, IPv6)", status: "pass", detail: "both answered", fix: null, code: null },
  { name: "Node key", status: "pass", detail: "stored in the OS key store · linked", fix: null, code: null },
];

const replies = {
  preflight_run: { checks, hardware: {} },
  settings_get: { start_on_open: true, open_at_login: false },
  node_identity: { key_fingerprint: "3f9a".repeat(16) },
  bandwidth_get: { download_mbps: 75 },
  update_status: updateStatus("idle"),
  packages_list: [
    { task: "T-CORE@1", package: { name: "tcore", version: "1.0.0", sha256: "ab".repeat(32) }, simulated: false },
  ],
};

// A long history: both logs are several screens tall.
const longHistory = Array.from({ length: 120 }, (_, i) =>
  taskRow(i + 1, {
    role: i % 2 === 0 ? "provider" : "checker",
    task: i % 3 === 0 ? "T-ECHO@1" : "T-CORE@1",
    outcome: i % 4 === 0 ? "skipped" : "submitted",
    code: i % 4 === 0 ? "TN-3004" : null,
    check: i % 2 === 1 ? "match" : null,
  }),
);

async function shell(options = {}, config = {}) {
  const p = await openPage(env, { replies: linkedReplies({ ...replies, ...config.replies }), tasks: config.tasks ?? longHistory }, options);
  await p.page.waitForSelector("#strip-state:not(:empty)");
  return p;
}

/** Picks a value of the page's dropdown as a pointer does. */
async function choose(page, select, value) {
  await page.click(select);
  await page.click(`${select}-list [data-value="${value}"]`);
}

async function show(page, view) {
  await page.click(`#nav-${view}`);
  await page.waitForFunction((v) => document.activeElement?.id === `h-${v}`, view);
}

test("a new screen starts at its top, with the status strip in view, after a long one was scrolled", async () => {
  const p = await shell(SMALL);
  const { page } = p;
  await show(page, "tasklog");
  await page.waitForFunction(() => document.querySelectorAll("#log-body tr").length === 60);
  // Scrolled to the end, and scrolled just far enough that the status strip
  // is gone while the next heading would still be in view.
  const scrolls = [
    () => window.scrollTo(0, document.documentElement.scrollHeight),
    () => window.scrollTo(0, window.scrollY + document.querySelector(".view:not([hidden]) h1").getBoundingClientRect().top - 8),
  ];
  for (const scroll of scrolls) {
    for (const next of ["verifications", "settings", "tasklog"]) {
      await page.evaluate(scroll);
      assert.ok((await page.evaluate(() => document.getElementById("strip").getBoundingClientRect().bottom)) < 0, "the strip scrolled away");
      await show(page, next);
      assert.equal(await page.evaluate(() => window.scrollY), 0, `${next} opens at its top`);
    }
  }
  await p.close();
});

test("row headers are drawn as body text and no table ends with a line under its last row", async () => {
  const p = await shell();
  const { page } = p;
  const tables = [
    ["diagnostics", "#selftests"],
    ["tasks", "#groups"],
    ["settings", "#alert-rules", "#set-tab-alerts"],
    ["settings", "#privacy", "#set-tab-updates"],
  ];
  for (const [view, table, tab] of tables) {
    await show(page, view);
    if (tab) await page.click(tab);
    await page.waitForSelector(`${table} tbody tr th`);
    const style = await page.$eval(`${table} tbody th[scope="row"]`, (th) => {
      const s = getComputedStyle(th);
      return { transform: s.textTransform, size: s.fontSize, spacing: s.letterSpacing, colour: s.color, body: getComputedStyle(document.body).color };
    });
    assert.equal(style.transform, "none", `${table}: row headers keep their case`);
    assert.equal(style.size, "14px", `${table}: row headers in the body size`);
    assert.equal(style.spacing, "normal", `${table}`);
    assert.equal(style.colour, style.body, `${table}: row headers in the body colour`);
    const lastLines = await page.$eval(`${table} tbody tr:last-child`, (tr) =>
      Array.from(tr.cells, (c) => getComputedStyle(c).borderBottomWidth),
    );
    assert.ok(lastLines.every((w) => w === "0px"), `${table}: no line under the last row (${lastLines})`);
  }
  await p.close();
});

for (const theme of ["dark", "light"]) {
  test(`${theme} theme: checkboxes, dropdowns and their options use the theme's colours`, async () => {
    const p = await shell({ theme, colorScheme: theme === "dark" ? "light" : "dark" });
    const { page } = p;
    await show(page, "settings");
    await choose(page, "#bw-up", "custom");
    await page.click("#bw-down");
    const colours = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const probe = document.createElement("span");
      document.body.append(probe);
      const resolve = (name) => {
        probe.style.color = root.getPropertyValue(name);
        return getComputedStyle(probe).color;
      };
      const tokens = { bg0: resolve("--t-color-bg-0"), bg2: resolve("--t-color-bg-2"), text1: resolve("--t-color-text-1"), ctl: resolve("--t-color-line-ctl"), brand: resolve("--t-color-brand-500") };
      probe.remove();
      const box = (sel) => {
        const s = getComputedStyle(document.querySelector(sel));
        return { appearance: s.appearance, bg: s.backgroundColor, fg: s.color, border: s.borderTopColor, scheme: s.colorScheme };
      };
      return {
        tokens,
        checked: box("#set-start"),
        unchecked: box("#set-login"),
        select: box("#bw-down"),
        list: box("#bw-down-list"),
        option: box("#bw-down-list [role=option]"),
        text: box("#bw-up-mbps"),
      };
    });
    const { tokens } = colours;
    assert.equal(colours.unchecked.appearance, "none");
    assert.equal(colours.unchecked.bg, tokens.bg0);
    assert.equal(colours.unchecked.border, tokens.ctl);
    assert.equal(colours.checked.bg, tokens.brand);
    assert.equal(colours.select.appearance, "none");
    assert.equal(colours.select.bg, tokens.bg0);
    assert.equal(colours.select.fg, tokens.text1);
    assert.equal(colours.select.scheme, theme);
    assert.equal(colours.list.bg, tokens.bg2);
    assert.equal(colours.option.fg, tokens.text1);
    assert.equal(colours.text.bg, tokens.bg0);
    await p.shot(`controls-${theme}`);
    await p.close();
  });
}

// Every text of the selector fits on one line box.
async function brokenTexts(page, selector) {
  return page.$$eval(selector, (els) =>
    els
      .filter((el) => el.textContent.trim() !== "")
      .filter((el) => {
        const tops = new Set();
        const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let node = walk.nextNode(); node; node = walk.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(node);
          for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top / 4));
        }
        return tops.size > 1;
      })
      .map((el) => el.textContent),
  );
}

test("at 960 × 600 codes and their marks stay whole on one line", async () => {
  const p = await shell(SMALL, {
    replies: {
      packages_list: [
        { task: "T-CORE@1", package: { name: "tcore", version: "1.0.0", sha256: "ab".repeat(32) }, simulated: false },
        { task: "T-ECHO@1", package: { name: "techo", version: "1.0.0", sha256: "cd".repeat(32) }, simulated: false },
      ],
    },
  });
  const { page } = p;
  const places = [
    ["tasklog", "#log-body td:not(.res)"],
    ["verifications", "#ver-body td:not(.res)"],
    ["diagnostics", "#selftests td.code, #selftests td.res"],
    ["tasks", "#groups td:nth-child(4)"],
  ];
  for (const [view, selector] of places) {
    await show(page, view);
    await page.waitForSelector(selector);
    assert.deepEqual(await brokenTexts(page, selector), [], view);
  }
  assert.deepEqual(await brokenTexts(page, "#groups td:nth-child(4)"), [], "Installed ✓ stays whole");
  await show(page, "settings");
  await page.click("#set-tab-alerts");
  assert.deepEqual(await brokenTexts(page, "#alert-rules td.code"), []);
  await page.click("#nav-diagnostics");
  await page.click("#open-codes");
  await page.waitForFunction(() => document.activeElement?.id === "h-errors");
  assert.deepEqual(await brokenTexts(page, "#codes-table td.mono"), []);
  await p.shot("errors-960");
  await p.close();
});

for (const theme of ["dark", "light"]) {
  test(`${theme} theme at 960 × 600: the side column fits without a scrollbar and shows the machine id`, async () => {
    const p = await shell({ ...SMALL, theme });
    const { page } = p;
    const side = await page.evaluate(() => {
      const nav = document.querySelector(".side");
      const id = document.querySelector(".node-id").getBoundingClientRect();
      return { scroll: nav.scrollHeight, client: nav.clientHeight, idTop: id.top, idBottom: id.bottom, height: window.innerHeight };
    });
    assert.ok(side.scroll <= side.client, `no scrollbar of its own (${side.scroll} > ${side.client})`);
    assert.ok(side.idTop >= 0 && side.idBottom <= side.height, `the machine id in view (${side.idTop}..${side.idBottom} of ${side.height})`);
    await p.shot(`dashboard-${theme}-960`);
    await show(page, "tasks");
    await p.shot(`tasks-${theme}-960`);
    await show(page, "diagnostics");
    await page.waitForSelector("#selftests tr");
    await p.shot(`diagnostics-${theme}-960`);
    await show(page, "settings");
    await choose(page, "#bw-down", "custom");
    await p.shot(`settings-${theme}-960`);
    await p.close();
  });
}

test("settings tabs moved with the arrow keys show a focus ring", async () => {
  const p = await shell();
  const { page } = p;
  await show(page, "settings");
  await page.click("#set-tab-roles");
  // A key event the browser's own focus heuristic does not count (as in web
  // views that draw no ring on focus moved by a script).
  await page.$eval("#set-tab-roles", (el) => el.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true })));
  await page.waitForFunction(() => document.activeElement?.id === "set-tab-alerts");
  const ring = await page.$eval("#set-tab-alerts", (el) => {
    const s = getComputedStyle(el);
    return `${s.outlineStyle} ${s.outlineWidth}`;
  });
  assert.equal(ring, "solid 2px");
  await p.shot("settings-tab-focus");
  // A click alone draws no ring.
  await page.click("#set-tab-updates");
  assert.equal(await page.$eval("#set-tab-updates", (el) => getComputedStyle(el).outlineStyle), "none");
  await p.close();
});

test("the custom cap box carries its visible label with the unit", async () => {
  const p = await shell();
  const { page } = p;
  await show(page, "settings");
  await choose(page, "#bw-down", "custom");
  assert.equal(await page.textContent('label[for="bw-down-mbps"]'), "Download cap in Mbps");
  assert.equal(await page.isVisible('label[for="bw-down-mbps"]'), true);
  assert.equal(await page.getAttribute("#bw-down-mbps", "aria-label"), null);
  assert.equal(await page.$eval("#bw-down-mbps", (el) => el.labels[0].textContent), "Download cap in Mbps");
  await p.close();
});

test("the link form: a code of the wrong form gets the app's own message; the key fingerprint is monospace", async () => {
  const p = await openPage(env, {
    replies: {
      machine: machine(false),
      update_status: updateStatus("idle"),
      preflight_run: { checks: [{ name: "System", status: "pass", detail: "Debian 12", fix: null, code: null }], hardware: {} },
      node_identity: { key_fingerprint: "3f9a1c0e5b7d2f48a6c1e9b03d7f5a2c8e4b6d1f09a3c5e7b2d4f6a8c0e1b3d5" },
      bench_status: bench(),
      agent_status: status("stopped"),
      link_with_code: { link_id: "lk-1", status: "pending", message: "Waiting", node_id: null },
    },
  });
  const { page } = p;
  await page.waitForSelector("#prv01-continue:not([disabled])");
  await page.click("#prv01-continue");
  await page.waitForSelector("#link #code");
  await page.waitForFunction(() => document.getElementById("identity")?.textContent !== "");
  assert.equal(await page.textContent("#identity"), "Node key fingerprint · 3f9a1c0e5b7d2f48a6c1e9b03d7f5a2c8e4b6d1f09a3c5e7b2d4f6a8c0e1b3d5");
  const fonts = await page.evaluate(() => ({
    key: getComputedStyle(document.querySelector("#identity .mono")).fontFamily,
    mono: getComputedStyle(document.documentElement).getPropertyValue("--t-font-family-mono").trim(),
  }));
  assert.equal(fonts.key, fonts.mono);
  for (const typed of ["12a", "12345", ""]) {
    await page.fill("#code", typed);
    await page.click('#link button[type="submit"]');
    assert.equal(await page.$eval("#code", (el) => el.validationMessage), "Link code is not 6 digits", `typed "${typed}"`);
  }
  assert.equal(await p.calls().then((c) => c.filter((x) => x.command === "link_with_code").length), 0);
  await page.fill("#code", "482913");
  assert.equal(await page.$eval("#code", (el) => el.validity.valid), true);
  await page.click('#link button[type="submit"]');
  await page.waitForFunction(() => window.__mock.callsOf("link_with_code").length === 1);
  await p.shot("link-form-wizard");
  await p.close();
});
