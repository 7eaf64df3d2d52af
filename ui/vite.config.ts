import { resolve } from "node:path";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vite";

export default defineConfig({
  plugins: [react()],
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
      { extends: true, test: { name: "unit", include: ["src/**/*.test.ts"], exclude: ["src/**/*.berlin.test.ts"], environment: "node" } },
      // Time-zone cases run in a zone with daylight-saving time, whatever the machine's zone.
      { extends: true, test: { name: "berlin", include: ["src/**/*.berlin.test.ts"], environment: "node", env: { TZ: "Europe/Berlin" } } },
      { extends: true, test: { name: "components", include: ["src/**/*.test.tsx"], environment: "jsdom" } },
    ],
  },
});
