// Serves the built front end on the loopback address the way the desktop
// shell does: every file from dist, unknown paths fall back to the index page,
// and HTML pages carry the shell's own content security policy (the text its
// C++ code writes) with the SHA-256 sources of the script files.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, extname, join } from "node:path";
import { fileURLToPath } from "node:url";

const UI_ROOT = join(dirname(fileURLToPath(import.meta.url)), "..");

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "application/font-woff",
  ".woff": "application/font-woff",
};

function walk(dir, base = "") {
  const out = [];
  for (const name of readdirSync(dir)) {
    const full = join(dir, name);
    const rel = `${base}/${name}`;
    if (statSync(full).isDirectory()) out.push(...walk(full, rel));
    else out.push([rel, readFileSync(full)]);
  }
  return out;
}

// The policy text the shell sends, as the C++ build writes it
// (build/<folder>/app/page-policy.txt; TOLVEK_PAGE_POLICY names the file,
// else build/test's is used). Without it the tests cannot say they ran under
// the shell's policy, so they stop.
export const POLICY_FILE = process.env.TOLVEK_PAGE_POLICY ?? join(UI_ROOT, "..", "build", "test", "app", "page-policy.txt");

export function basePolicy(file = POLICY_FILE) {
  if (!existsSync(file))
    throw new Error(`${file} is missing: build the desktop program first (it writes the page policy), or set TOLVEK_PAGE_POLICY`);
  return readFileSync(file, "utf8").trim();
}

/** The shell's header for an HTML page: the script hashes appended to script-src. */
export function productionPolicy(scriptHashes, base = basePolicy()) {
  const directives = base.split("; ");
  const at = directives.findIndex((d) => d === "script-src" || d.startsWith("script-src "));
  if (at < 0) throw new Error(`the page policy has no script-src: ${base}`);
  directives[at] = [directives[at], ...scriptHashes].join(" ");
  return directives.join("; ");
}

export function loadDist(dist) {
  const files = new Map(walk(dist));
  const hashes = [...files]
    .filter(([path]) => path.endsWith(".js"))
    .map(([, bytes]) => `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`);
  return { files, hashes, policy: productionPolicy(hashes) };
}

/** Starts the server on 127.0.0.1 and a free port; resolves with { url, close, files, policy }. */
export function serveDist(dist) {
  const { files, hashes, policy } = loadDist(dist);
  const server = createServer((req, res) => {
    let path = decodeURIComponent((req.url ?? "/").split(/[?#]/)[0]);
    if (path.endsWith("/")) path = path.slice(0, -1);
    if (path === "") path = "/index.html";
    const key = [path, `${path}.html`, `${path}/index.html`, "/index.html"].find((k) => files.has(k));
    const body = files.get(key);
    const type = TYPES[extname(key)] ?? "text/html";
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    if (key.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        files,
        hashes,
        policy,
        close: () => new Promise((r) => server.close(() => r())),
      });
    });
  });
}
