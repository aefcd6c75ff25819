// The page's theme colour, which the desktop shell paints its window in
// until the page's first frame, is the background the page then draws: for
// every stored choice on a dark and on a light system, and again after the
// theme is changed on the page.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startBrowser } from "./harness.mjs";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env?.close();
});

const DARK = "rgb(7, 8, 10)";
const LIGHT_APP = "rgb(244, 246, 249)";

// The theme colour and the background the page draws, both as rgb().
async function colours(page) {
  return page.evaluate(() => {
    const meta = document.querySelector('meta[name="theme-color"]');
    const probe = document.createElement("div");
    probe.style.color = meta ? meta.content : "transparent";
    document.body.append(probe);
    const said = getComputedStyle(probe).color;
    probe.remove();
    return { said, drawn: getComputedStyle(document.body).backgroundColor, metas: document.querySelectorAll('meta[name="theme-color"]').length };
  });
}

test("the theme colour is the page's background for each theme source", async () => {
  const cases = [
    { colorScheme: "dark", theme: null, want: DARK },
    { colorScheme: "light", theme: null, want: LIGHT_APP },
    { colorScheme: "light", theme: "dark", want: DARK },
    { colorScheme: "dark", theme: "light", want: LIGHT_APP },
    { colorScheme: "light", theme: "system", want: LIGHT_APP },
    { colorScheme: "dark", theme: "bogus", want: DARK },
  ];
  for (const c of cases) {
    const p = await openPage(env, {}, { colorScheme: c.colorScheme, theme: c.theme });
    try {
      const got = await colours(p.page);
      assert.deepEqual(got, { said: c.want, drawn: c.want, metas: 1 }, JSON.stringify(c));
    } finally {
      await p.close();
    }
  }
});

test("the theme colour follows a theme chosen on the page and the system's scheme", async () => {
  const p = await openPage(env, {}, { colorScheme: "light" });
  try {
    await p.page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    await p.page.waitForFunction((want) => {
      const meta = document.querySelector('meta[name="theme-color"]');
      return meta && meta.content.toUpperCase() === want;
    }, "#07080A");
    assert.deepEqual(await colours(p.page), { said: DARK, drawn: DARK, metas: 1 });

    await p.page.evaluate(() => document.documentElement.removeAttribute("data-theme"));
    await p.page.emulateMedia({ colorScheme: "dark" });
    await p.page.waitForFunction(() => document.querySelector('meta[name="theme-color"]')?.content === "#07080A");
    await p.page.emulateMedia({ colorScheme: "light" });
    await p.page.waitForFunction(() => document.querySelector('meta[name="theme-color"]')?.content === "#F4F6F9");
    assert.deepEqual(await colours(p.page), { said: LIGHT_APP, drawn: LIGHT_APP, metas: 1 });
  } finally {
    await p.close();
  }
});
