// Serves the built front end on the loopback address the way the desktop
// shell does: every file from dist, unknown paths fall back to the index page,
// and HTML pages carry the production content security policy with the
// SHA-256 sources of the script files.
import { createServer } from "node:http";
import { createHash } from "node:crypto";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, extname } from "node:path";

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

export function productionPolicy(scriptHashes) {
  return [
    "default-src 'self'",
    ["script-src", "'self'", ...scriptHashes].join(" "),
    "style-src 'self'",
    "img-src 'self'",
    "connect-src ipc: http://ipc.localhost",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-ancestors 'none'",
  ].join("; ");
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
