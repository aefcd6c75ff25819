// The production build: the kinds of file the shell embeds, and an index page
// that the production policy accepts as it is (no inline script or style).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { UI } from "./harness.mjs";
import { basePolicy, productionPolicy, serveDist } from "./server.mjs";

const dist = join(UI, "dist");
function walk(dir, base = "") {
  return readdirSync(dir).flatMap((name) =>
    statSync(join(dir, name)).isDirectory() ? walk(join(dir, name), `${base}/${name}`) : [`${base}/${name}`],
  );
}

test("the build holds exactly the expected kinds of file", () => {
  const files = walk(dist).sort();
  const patterns = [
    /^\/index\.html$/,
    /^\/theme-init\.js$/,
    /^\/assets\/index-[A-Za-z0-9_-]{8}\.js$/,
    /^\/assets\/index-[A-Za-z0-9_-]{8}\.css$/,
    /^\/assets\/archivo-vietnamese-standard-normal-[A-Za-z0-9_-]{8}\.woff2$/,
    /^\/assets\/archivo-latin-ext-standard-normal-[A-Za-z0-9_-]{8}\.woff2$/,
    /^\/assets\/archivo-latin-standard-normal-[A-Za-z0-9_-]{8}\.woff2$/,
    /^\/assets\/jetbrains-mono-latin-400-normal-[A-Za-z0-9_-]{8}\.woff2$/,
    /^\/assets\/jetbrains-mono-latin-400-normal-[A-Za-z0-9_-]{8}\.woff$/,
    /^\/brand\/tolvek-mark\.svg$/,
  ];
  assert.equal(files.length, patterns.length, `files: ${files.join(", ")}`);
  for (const re of patterns) assert.equal(files.filter((f) => re.test(f)).length, 1, `one file for ${re}: ${files.join(", ")}`);
});

test("the index page has its head in order and nothing inline", () => {
  const html = readFileSync(join(dist, "index.html"), "utf8");
  assert.match(html, /<html lang="en" data-surface="app">/);
  assert.doesNotMatch(html, /style=/i);
  assert.doesNotMatch(html, /<style/i);
  // Every script element loads a file; none carries code of its own.
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  assert.equal(scripts.length, 2);
  for (const [, attrs, body] of scripts) {
    assert.match(attrs, /\bsrc="/);
    assert.equal(body.trim(), "");
  }
  const order = [
    /<meta charset="UTF-8"/i,
    /<script src="\.\/theme-init\.js"><\/script>/,
    /<meta name="viewport" content="width=device-width, initial-scale=1"/,
    /<title>Tolvek Node<\/title>/,
    /<script type="module" crossorigin src="\.\/assets\/index-[^"]+\.js"><\/script>/,
    /<link rel="stylesheet" crossorigin href="\.\/assets\/index-[^"]+\.css">/,
  ];
  let at = 0;
  for (const re of order) {
    const m = re.exec(html.slice(at));
    assert.ok(m, `${re} after position ${at}`);
    at += m.index + m[0].length;
  }
  assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
});

test("fonts and the brand mark are files, never data: URLs", () => {
  const css = readdirSync(join(dist, "assets")).filter((f) => f.endsWith(".css"));
  const text = readFileSync(join(dist, "assets", css[0]), "utf8");
  assert.doesNotMatch(text, /url\(\s*["']?data:/);
  assert.match(text, /font-family:\s*"?Archivo Variable"?/);
  assert.match(text, /font-stretch:\s*62% 125%/);
  assert.match(text, /font-family:\s*"?JetBrains Mono"?/);
  const js = readdirSync(join(dist, "assets")).filter((f) => f.endsWith(".js"));
  assert.doesNotMatch(readFileSync(join(dist, "assets", js[0]), "utf8"), /data:image|data:font/);
});

test("pages are served under the shell's own policy text", async () => {
  const base = basePolicy();
  const server = await serveDist(dist);
  try {
    const reply = await fetch(server.url);
    const header = reply.headers.get("content-security-policy");
    assert.equal(header, productionPolicy(server.hashes, base));
    // Every directive of the shell's text, in its order; only script-src grows.
    const sent = header.split("; ");
    const shell = base.split("; ");
    assert.equal(sent.length, shell.length);
    shell.forEach((directive, i) => assert.ok(sent[i].startsWith(directive), `${sent[i]} after ${directive}`));
    assert.equal(server.hashes.length > 0, true);
  } finally {
    await server.close();
  }
});
