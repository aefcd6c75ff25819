// Benchmark of the production front end: the size of every built file, raw
// and Brotli-compressed (as the program embeds them), and the time from the
// start of navigation to the first render of the main shell in Chromium.
// Run after a build: npm run bench [-- runs]
import { brotliCompressSync, constants } from "node:zlib";
import { openPage, startBrowser } from "./harness.mjs";
import { linkedReplies } from "./fixtures.mjs";

const runs = Number(process.argv[2] ?? 15);
const env = await startBrowser();
try {
  let raw = 0;
  let stored = 0;
  const rows = [];
  for (const [path, bytes] of [...env.server.files].sort()) {
    const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    raw += bytes.length;
    stored += br;
    rows.push(`${path.padEnd(64)} ${String(bytes.length).padStart(9)} ${String(br).padStart(9)}`);
  }
  console.log(`${"file".padEnd(64)} ${"raw".padStart(9)} ${"brotli".padStart(9)}`);
  console.log(rows.join("\n"));
  console.log(`${"total".padEnd(64)} ${String(raw).padStart(9)} ${String(stored).padStart(9)}`);

  const times = [];
  for (let i = 0; i < runs; i++) {
    const p = await openPage(env, { replies: linkedReplies() });
    const ms = await p.page.evaluate(
      () =>
        new Promise((resolve) => {
          const check = () => {
            const text = document.getElementById("strip-state")?.textContent;
            if (text) resolve(performance.now());
            else requestAnimationFrame(check);
          };
          check();
        }),
    );
    times.push(ms);
    await p.close();
  }
  times.sort((a, b) => a - b);
  const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
  console.log(`first render of the main shell (ms since navigation start, ${runs} runs): median ${pick(0.5)}, p90 ${pick(0.9)}, min ${pick(0)}`);
} finally {
  await env.close();
}
