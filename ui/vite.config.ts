import { cpSync, createReadStream, existsSync, statSync } from "node:fs";
import { join, normalize, resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

// The drawing canvas loads its hand-drawn fonts by address at run time. They are
// shipped with the pages under this path (no font server is ever asked), and the
// canvas is told the path through window.EXCALIDRAW_ASSET_PATH.
const CANVAS_ASSETS = "/excalidraw-assets/";
const canvasFonts = resolve(import.meta.dirname, "node_modules/@excalidraw/excalidraw/dist/prod/fonts");

function canvasAssets(): Plugin {
  let outDir = "dist";
  return {
    name: "paperloom-canvas-assets",
    configResolved(c) {
      outDir = resolve(c.root, c.build.outDir);
    },
    configureServer(server) {
      server.middlewares.use(CANVAS_ASSETS, (req, res, next) => {
        const rel = normalize(decodeURIComponent((req.url ?? "").split("?")[0])).replace(/^([/\\]|\.\.)+/, "");
        const file = join(canvasFonts, "..", rel);
        if (!file.startsWith(join(canvasFonts, "..")) || !existsSync(file) || !statSync(file).isFile()) return next();
        res.setHeader("Content-Type", file.endsWith(".woff2") ? "font/woff2" : "application/octet-stream");
        createReadStream(file).pipe(res);
      });
    },
    writeBundle() {
      cpSync(canvasFonts, join(outDir, CANVAS_ASSETS, "fonts"), { recursive: true });
    },
  };
}

export default defineConfig({
  plugins: [react(), canvasAssets()],
  // The pages are served from the root of the application's own scheme.
  base: "/",
  server: { port: 5173, strictPort: true },
  build: {
    target: "safari16",
    sourcemap: false,
    // No inline scripts: the pages' policy allows scripts from the page's own origin only.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        quickEntry: resolve(import.meta.dirname, "quick-entry.html"),
      },
    },
  },
  test: {
    projects: [
      { extends: true, test: { name: "unit", include: ["src/**/*.test.ts"], environment: "node" } },
      { extends: true, test: { name: "components", include: ["src/**/*.test.tsx"], environment: "jsdom" } },
    ],
  },
});
