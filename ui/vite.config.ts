import { cpSync, createReadStream, existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, normalize, resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

// The character maps and standard fonts that pdf.js fetches by name, served
// from the front end's own files (no network at run time).
function pdfjsData(): Plugin {
  const from = resolve(import.meta.dirname, "node_modules/pdfjs-dist");
  const folders = ["cmaps", "standard_fonts"];
  return {
    name: "paperloom-pdfjs-data",
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const m = /^\/(cmaps|standard_fonts)\/([\w.+-]+)$/.exec((req.url ?? "").split("?")[0]);
        const file = m && join(from, m[1], m[2]);
        if (!file || !existsSync(file)) return next();
        res.setHeader("Content-Type", "application/octet-stream");
        res.end(readFileSync(file));
      });
    },
    generateBundle() {
      for (const folder of folders) {
        for (const name of readdirSync(join(from, folder))) {
          this.emitFile({ type: "asset", fileName: `${folder}/${name}`, source: readFileSync(join(from, folder, name)) });
        }
      }
    },
  };
}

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

// A test may take 30 s, its waits for background work 10 s (testing/async-timeout.ts):
// a loaded machine passes the defaults of 5 s and 1 s now and then.
const units = { environment: "node", setupFiles: ["testing/unit-setup.ts"], isolate: false, testTimeout: 30_000 };
const components = { include: ["src/**/*.test.tsx"], environment: "jsdom", setupFiles: ["testing/component-setup.ts"], testTimeout: 30_000 };

// The test files that replace a module of the application or a package.
function filesReplacingModules(dir: string): string[] {
  return readdirSync(resolve(import.meta.dirname, dir), { recursive: true, encoding: "utf8" })
    .filter((f) => /\.test\.tsx?$/.test(f) && /\bvi\.(do)?mock\(/.test(readFileSync(resolve(import.meta.dirname, dir, f), "utf8")))
    .map((f) => `${dir}/${f}`);
}
const ownModules = filesReplacingModules("src");
const unitOwnModules = ownModules.filter((f) => f.endsWith(".ts"));
const componentOwnModules = ownModules.filter((f) => f.endsWith(".tsx"));

export default defineConfig({
  plugins: [react(), pdfjsData(), canvasAssets()],
  // The pages are served from the root of the application's own scheme.
  base: "/",
  server: { port: 5173, strictPort: true },
  build: {
    target: "safari16",
    sourcemap: false,
    // The pages load from memory inside the program, never over a network, so a
    // large chunk costs no download time.
    chunkSizeWarningLimit: 4096,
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
      // The unit files share one module graph per worker too: loading it anew for
      // each file took three times as long as their tests (testing/unit-setup.ts).
      { extends: true, test: { ...units, name: "unit", include: ["src/**/*.test.ts"], exclude: ["src/**/*.berlin.test.ts", ...unitOwnModules] } },
      ...(unitOwnModules.length ? [{ extends: true, test: { ...units, name: "unit-own-modules", include: unitOwnModules, exclude: ["src/**/*.berlin.test.ts"], isolate: true } }] : []),
      // Time-zone cases run in a zone with daylight-saving time, whatever the machine's zone.
      { extends: true, test: { name: "berlin", include: ["src/**/*.berlin.test.ts"], environment: "node", env: { TZ: "Europe/Berlin" } } },
      // Component files share one page and module graph per worker (testing/component-setup.ts
      // undoes what each test leaves): a fresh page and graph per file cost more than the tests.
      // A file that replaces a module (vi.mock) gets its own, or the others would see its stand-in.
      { extends: true, test: { ...components, name: "components", exclude: componentOwnModules, isolate: false } },
      { extends: true, test: { ...components, name: "components-own-modules", include: componentOwnModules } },
    ],
  },
});
