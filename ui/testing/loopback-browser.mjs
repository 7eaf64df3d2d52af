// The loopback server as Chromium meets it, in one launch (driven by the test
// paperloom_app_tests LoopbackInChromium): a page of another origin calls every
// route; a page served as the Word add-in's origin searches with its token; the
// managed extension folder is loaded and its service worker talks to the bridge.
//
//   node loopback-browser.mjs BRIDGE_PORT SITE_PORT TOKEN EXTENSION_DIR
// Prints one JSON object with what each page saw.
import { createServer } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const [bridgePort, sitePort, token, extensionDir] = process.argv.slice(2);
const bridge = `http://127.0.0.1:${bridgePort}`;
const ROUTES = [
  ["GET", "/status"], ["POST", "/import"], ["POST", "/extension/setup"], ["GET", "/word/v1/status"], ["POST", "/word/v1/pair"],
  ["GET", "/word/v1/search"], ["GET", "/word/v1/styles"], ["POST", "/word/v1/render"], ["POST", "/word/v1/items"], ["POST", "/word/v1/open"],
];
const page = (body) => `<!doctype html><meta charset="utf-8"><title>t</title><script>${body}</script>`;
const pages = {
  "/evil": page(""),
  "/word/taskpane.html": page(""),
};
const other = createServer((req, res) => { res.setHeader("Content-Type", "text/html"); res.end(pages[req.url] ?? pages["/evil"]); });
const site = createServer((req, res) => { res.setHeader("Content-Type", "text/html"); res.end(pages[req.url] ?? ""); });
await new Promise((r) => other.listen(0, "127.0.0.1", r));
await new Promise((r) => site.listen(Number(sitePort), "127.0.0.1", r));

const profile = mkdtempSync(join(tmpdir(), "pl-loopback-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", `--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`],
});
const out = { foreign: [], addin: null, extension: null };
try {
  // A page of another origin: JSON posts die at the preflight; a no-cors text/plain
  // post goes out but its answer cannot be read (the server refuses it anyway).
  const evil = await context.newPage();
  await evil.goto(`http://127.0.0.1:${other.address().port}/evil`);
  out.foreign = await evil.evaluate(async ({ bridge, routes }) => {
    const seen = [];
    for (const [method, path] of routes) {
      const r = { path };
      try {
        const res = await fetch(bridge + path, method === "POST"
          ? { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify({ url: "https://arxiv.org/abs/2401.00001", code: "AB12", ids: [] }) }
          : { method });
        r.cors = res.status;
      } catch (e) {
        r.cors = "blocked";
      }
      try {
        const res = await fetch(bridge + path, { method, mode: "no-cors", headers: { "Content-Type": "text/plain" },
          body: method === "POST" ? JSON.stringify({ url: "https://arxiv.org/abs/2401.00002" }) : undefined });
        r.noCors = res.type;
      } catch (e) {
        r.noCors = "blocked";
      }
      seen.push(r);
    }
    return seen;
  }, { bridge, routes: ROUTES });

  // The add-in's own origin passes the preflight and searches with its token.
  const addin = await context.newPage();
  await addin.goto(`http://127.0.0.1:${sitePort}/word/taskpane.html`);
  out.addin = await addin.evaluate(async ({ bridge, token }) => {
    const res = await fetch(bridge + "/word/v1/search?q=attention", { headers: { Authorization: "Bearer " + token } });
    const status = await (await fetch(bridge + "/word/v1/status", { headers: { Authorization: "Bearer " + token } })).json();
    return { status: res.status, body: await res.json(), authorized: status.authorized };
  }, { bridge, token });

  // The managed folder, loaded as the user would: its service worker imports a link.
  let worker = context.serviceWorkers()[0];
  if (!worker) worker = await context.waitForEvent("serviceworker", { timeout: 30000 });
  out.extension = await worker.evaluate(async () => {
    const status = await OrvantaImport.status();
    const answer = await OrvantaImport.runImport("https://arxiv.org/abs/2401.00003");
    return { status, answer };
  });
} finally {
  await context.close();
  other.close();
  site.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(out));
