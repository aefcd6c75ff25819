import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { fileURLToPath } from "node:url";
import { THEME_INIT_SCRIPT, tokensCss } from "./src/tokens/index";

const TOKENS_ID = "virtual:tolvek-tokens.css";

// Produces the token block of the style sheet and "/theme-init.js" from the
// design-token module, so both always agree with it.
function tolvekTokens(): Plugin {
  return {
    name: "tolvek-tokens",
    resolveId(id) {
      return id === TOKENS_ID ? "\0" + TOKENS_ID : null;
    },
    load(id) {
      return id === "\0" + TOKENS_ID ? tokensCss() : null;
    },
    configureServer(server) {
      server.middlewares.use("/theme-init.js", (_req, res) => {
        res.setHeader("Content-Type", "text/javascript");
        res.end(THEME_INIT_SCRIPT);
      });
    },
    // The start-up script goes in as a plain synchronous script right after
    // the character set, so it runs before anything is painted.
    transformIndexHtml: {
      order: "post",
      handler: (html) => html.replace("<!-- theme-init -->", '<script src="./theme-init.js"></script>'),
    },
    generateBundle() {
      this.emitFile({ type: "asset", fileName: "theme-init.js", source: THEME_INIT_SCRIPT });
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [tolvekTokens()],
  resolve: {
    alias: { "@tolvek/tokens": fileURLToPath(new URL("./src/tokens/index.ts", import.meta.url)) },
  },
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Fonts and images stay files: the page's policy allows no data: URLs.
    assetsInlineLimit: 0,
    modulePreload: false,
    target: "es2022",
    sourcemap: false,
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: {
    environment: "node",
    globals: true,
    include: ["tests/**/*.test.{ts,tsx}"],
    env: { TZ: "UTC" },
    // A loaded two-core CI machine can take seconds to set up a DOM
    // environment; the tests' own fake timers decide what they check.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
