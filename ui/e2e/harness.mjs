// Drives Debian's Chromium with playwright-core against the built front end,
// served with the production policy, with the mock bridge installed.
import { chromium } from "playwright-core";
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { serveDist } from "./server.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const UI = join(here, "..");
export const ARTIFACTS = process.env.TOLVEK_UI_ARTIFACTS ?? join(UI, "..", "build", "ui-artifacts");
const MOCK = readFileSync(join(here, "mock-bridge.js"), "utf8");

export const CHROMIUM = process.env.TOLVEK_CHROMIUM ?? "/usr/bin/chromium";

export async function startBrowser() {
  const server = await serveDist(join(UI, "dist"));
  // playwright-core gives every launch a fresh, empty profile folder of its own.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  mkdirSync(ARTIFACTS, { recursive: true });
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/**
 * A fresh page (its own context, so its own storage) with the mock bridge set
 * up from config: { replies, events, tasks, noBridge, delay, delays (by command), linkedMachine }, and the options
 * { colorScheme, theme, width, height }.
 */
export async function openPage(env, config = {}, options = {}) {
  const context = await env.browser.newContext({
    viewport: { width: options.width ?? 1280, height: options.height ?? 820 },
    colorScheme: options.colorScheme ?? "dark",
    reducedMotion: "reduce",
  });
  const page = await context.newPage();
  const console = [];
  page.on("console", (msg) => console.push(`${msg.type()}: ${msg.text()}`));
  page.on("pageerror", (err) => console.push(`pageerror: ${err.message}`));
  const theme = options.theme ?? null;
  await page.addInitScript(
    ({ config, theme }) => {
      window.__MOCK_CONFIG__ = config;
      if (theme) window.localStorage.setItem("tolvek-theme", theme);
    },
    { config, theme },
  );
  await page.addInitScript({ content: MOCK });
  await page.goto(env.server.url);
  return {
    page,
    console,
    context,
    async calls() {
      return page.evaluate(() => window.__mock.calls);
    },
    async cspViolations() {
      const fromEvents = await page.evaluate(() => window.__mock.csp);
      return fromEvents.concat(console.filter((line) => /Content Security Policy/i.test(line)));
    },
    async shot(name, fullPage = false) {
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage });
    },
    async close() {
      await context.close();
    },
  };
}
