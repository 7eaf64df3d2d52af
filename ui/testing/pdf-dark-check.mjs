// The browser extension's PDF dark mode in chromium, with the extension loaded
// as a person installs it and its access to all sites granted: the service
// worker registers the frames' script, which darkens a PDF shown in a page (its
// layer following the PDF as the page scrolls and the element changes size), a
// PDF opened by itself below the toolbar strip, and a PDF in a frame from its own
// frame only; the site switch, the modes, the element filter, print, the claim of
// another copy and the frames' answers to the worker.
//
//   node testing/pdf-dark-check.mjs          (also run by browser-check.mjs)
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { pdfFile } from "./pdf-file.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const top = join(here, "..", "..");
const OVERLAY = ".__orvanta_pdfdark_overlay";

function onePagePdf() {
  const objs = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>"];
  return pdfFile(objs);
}

const PAGES = {
  "/page.html": "<!doctype html><html><body style='height:3000px;margin:8px'><h1>A paper</h1><p>Words around the PDF.</p>"
    + "<embed id='pdf' type='application/pdf' src='/doc.pdf' style='display:block;margin-top:300px;width:400px;height:300px'></body></html>",
  "/framed.html": "<!doctype html><html><body><p>A page with the PDF in a frame.</p>"
    + "<iframe id='f' src='/doc.pdf' style='width:200px;height:400px'></iframe></body></html>",
  "/claimed.html": "<!doctype html><html data-orvanta-pdfdark-owner='another-copy'><body><p>Claimed.</p>"
    + "<embed type='application/pdf' src='/doc.pdf' style='width:300px;height:200px'></body></html>",
};

// The extension's folder as the program writes it, with the access to all sites
// granted at installation (what the popup's switch asks the browser for).
function extensionFolder(dir) {
  const ext = join(dir, "extension");
  cpSync(join(top, "app", "browser_extension", "extension"), ext, { recursive: true });
  mkdirSync(join(ext, "icons"), { recursive: true });
  const icon = readFileSync(join(top, "app", "icons", "32x32.png"));
  for (const size of [16, 32, 48, 128]) writeFileSync(join(ext, "icons", `icon-${size}.png`), icon);
  const manifest = JSON.parse(readFileSync(join(ext, "manifest.json"), "utf8"));
  manifest.host_permissions = [...manifest.host_permissions, "<all_urls>"];
  writeFileSync(join(ext, "manifest.json"), JSON.stringify(manifest));
  return ext;
}

export async function pdfDarkCheck(check) {
  const dir = mkdtempSync(join(tmpdir(), "pl-pdf-dark-"));
  const pdf = onePagePdf();
  const server = createServer((req, res) => {
    const path = req.url.split("?")[0];
    if (path === "/doc.pdf") {
      res.writeHead(200, { "content-type": "application/pdf" });
      res.end(pdf);
    } else if (PAGES[path]) {
      res.writeHead(200, { "content-type": "text/html" });
      res.end(PAGES[path]);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const base = `http://127.0.0.1:${server.address().port}`;
  let ctx = null;
  try {
    const ext = extensionFolder(dir);
    // The launcher script of Debian's package adds flags of its own; the browser itself takes ours.
    const binary = process.env.CHROMIUM_BINARY ?? "/usr/lib/chromium/chromium";
    ctx = await chromium.launchPersistentContext(join(dir, "profile"), {
      executablePath: binary, headless: true, ignoreDefaultArgs: ["--disable-extensions"],
      viewport: { width: 1000, height: 700 },
      args: ["--no-sandbox", "--disable-features=DisableLoadExtensionCommandLineSwitch",
        `--disable-extensions-except=${ext}`, `--load-extension=${ext}`],
    });
    const worker = ctx.serviceWorkers()[0] ?? await ctx.waitForEvent("serviceworker", { timeout: 15000 });
    const id = new URL(worker.url()).host;
    const registered = await worker.evaluate(async () => {
      for (let i = 0; i < 50; i++) {
        const list = await chrome.scripting.getRegisteredContentScripts({ ids: ["orvanta-pdf-dark"] });
        if (list.length) return list[0];
        await new Promise((r) => setTimeout(r, 100));
      }
      return null;
    });
    check("the extension registers the frames' script for every address and frame, at document start",
      !!registered && JSON.stringify(registered.js) === JSON.stringify(["pdf-dark/common.js", "pdf-dark/content.js"])
      && registered.allFrames && registered.matchOriginAsFallback && registered.runAt === "document_start",
      JSON.stringify(registered));
    const store = (items) => worker.evaluate((v) => chrome.storage.sync.set(v), items);

    const page = await ctx.newPage();
    const layers = () => page.evaluate((sel) => [...document.querySelectorAll(sel)].map((d) => {
      const r = d.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height, filter: d.style.backdropFilter, display: getComputedStyle(d).display };
    }), OVERLAY);
    const embedRect = () => page.evaluate(() => {
      const r = document.getElementById("pdf").getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width, height: r.height };
    });
    const near = (a, b) => !!a && !!b && ["left", "top", "width", "height"].every((k) => Math.abs(a[k] - b[k]) < 1.5);
    // The layer over the PDF, once it stands where the PDF is.
    const settledOver = async () => {
      for (let i = 0; i < 10; i++) {
        const [l] = await layers();
        if (l && near(l, await embedRect())) return true;
        await page.waitForTimeout(50);
      }
      return false;
    };

    await page.goto(`${base}/page.html`);
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 1, OVERLAY, { timeout: 10000 }).catch(() => {});
    let seen = await layers();
    check("a PDF in a page is darkened by one layer over it with the smart-invert filter",
      seen.length === 1 && seen[0].filter === "invert(1) hue-rotate(180deg)" && near(seen[0], await embedRect()), JSON.stringify(seen));
    check("the copy that darkens the page claims it",
      await page.evaluate(() => document.documentElement.getAttribute("data-orvanta-pdfdark-owner")) === id);
    // Past the script's own re-insertions after load, so only following can move the layer.
    await page.waitForTimeout(2600);
    await page.mouse.wheel(0, 250);
    await page.waitForFunction(() => window.scrollY >= 200, null, { timeout: 5000 }).catch(() => {});
    check("the layer follows the PDF when the page scrolls", await settledOver(), JSON.stringify([await layers(), await embedRect()]));
    await page.evaluate(() => { document.getElementById("pdf").style.width = "520px"; document.getElementById("pdf").style.height = "360px"; });
    check("the layer follows the PDF when the element changes size", await settledOver(), JSON.stringify([await layers(), await embedRect()]));
    await page.emulateMedia({ media: "print" });
    seen = await layers();
    check("printing leaves the layer out", seen.length === 1 && seen[0].display === "none", JSON.stringify(seen));
    await page.emulateMedia({ media: "screen" });

    const tab = await worker.evaluate(async (url) => (await chrome.tabs.query({ url })).map((t) => t.id)[0], `${base}/page.html`);
    const answer = await worker.evaluate((t) => chrome.tabs.sendMessage(t, { type: "pdfdark-get-state" }, { frameId: 0 }), tab);
    check("the frame answers the worker with its PDF, its site and that it is darkening",
      JSON.stringify(answer) === JSON.stringify({ isPdf: true, host: "127.0.0.1", active: true }), JSON.stringify(answer));
    const badge = await worker.evaluate(async (t) => {
      for (let i = 0; i < 30; i++) {
        const text = await chrome.action.getBadgeText({ tabId: t });
        if (text) return text;
        await new Promise((r) => setTimeout(r, 100));
      }
      return "";
    }, tab);
    check("the tab's badge says the PDF is darkened", badge === "ON", badge);

    await store({ "pdfDark.mode": "pure", "pdfDark.brightness": 2 });
    const filtered = await page.waitForFunction((sel) => document.querySelector(sel)?.style.backdropFilter, OVERLAY, { timeout: 5000, polling: 50 })
      .then(async () => {
        for (let i = 0; i < 40; i++) {
          const f = await page.evaluate((sel) => document.querySelector(sel)?.style.backdropFilter, OVERLAY);
          if (f === "invert(1) brightness(1.4)") return f;
          await page.waitForTimeout(50);
        }
        return page.evaluate((sel) => document.querySelector(sel)?.style.backdropFilter, OVERLAY);
      }, () => null);
    check("a stored mode applies at once, and a brightness beyond its limit is held at 1.4", filtered === "invert(1) brightness(1.4)", String(filtered));

    await store({ "pdfDark.engine": "filter" });
    const element = await page.waitForFunction(() => {
      const e = document.getElementById("pdf");
      return e.getAttribute("data-orvanta-pdfdark") === "1" && getComputedStyle(e).filter;
    }, null, { timeout: 5000 }).then((h) => h.jsonValue(), () => null);
    check("the element filter marks the PDF and filters it, with no layer",
      element === "invert(1) brightness(1.4)" && (await layers()).length === 0, String(element));
    await store({ "pdfDark.engine": "overlay", "pdfDark.mode": "invert", "pdfDark.brightness": 1, "pdfDark.disabledSites": ["127.0.0.1"] });
    const off = await page.waitForFunction((sel) => !document.querySelector(sel) && !document.documentElement.hasAttribute("data-orvanta-pdfdark-owner"),
      OVERLAY, { timeout: 5000 }).then(() => true, () => false);
    check("switching the site off takes the layer away and gives the claim up", off, JSON.stringify(await layers()));
    await store({ "pdfDark.disabledSites": [] });
    const back = await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 1, OVERLAY, { timeout: 5000 }).then(() => true, () => false);
    check("switching the site on again darkens it again", back);

    // A PDF opened by itself: one layer over the frame, below the toolbar's strip.
    await page.goto(`${base}/doc.pdf`);
    await page.waitForFunction((sel) => document.querySelectorAll(sel).length === 1, OVERLAY, { timeout: 10000 }).catch(() => {});
    seen = await layers();
    check("a PDF opened by itself is darkened below the toolbar strip, which stays as it is",
      seen.length === 1 && seen[0].top === 56 && seen[0].left === 0 && seen[0].width === 1000 && seen[0].height === 700 - 56, JSON.stringify(seen));
    await page.goto(`${base}/doc.pdf#toolbar=0`);
    await page.waitForFunction((sel) => document.querySelector(sel)?.getBoundingClientRect().top === 0, OVERLAY, { timeout: 10000 }).catch(() => {});
    seen = await layers();
    check("without the toolbar the layer covers the whole frame", seen.length === 1 && seen[0].top === 0 && seen[0].height === 700, JSON.stringify(seen));

    // A PDF in a frame: darkened once, by the script in its own frame.
    await page.goto(`${base}/framed.html`);
    const inner = await page.waitForFunction(() => true).then(async () => {
      for (let i = 0; i < 100; i++) {
        const f = page.frames().find((x) => x !== page.mainFrame() && x.url().endsWith("/doc.pdf"));
        const n = f ? await f.evaluate((sel) => [...document.querySelectorAll(sel)].map((d) => d.getBoundingClientRect().top), OVERLAY).catch(() => []) : [];
        if (n.length) return n;
        await page.waitForTimeout(100);
      }
      return [];
    });
    const outer = await page.evaluate((sel) => document.querySelectorAll(sel).length, OVERLAY);
    check("a PDF in a frame is darkened by its own frame only; a 200-pixel frame keeps no toolbar strip",
      inner.length === 1 && inner[0] === 0 && outer === 0, JSON.stringify({ inner, outer }));

    // Another copy of the extension already darkens this document.
    await page.goto(`${base}/claimed.html`);
    await page.waitForTimeout(400);
    check("a document another copy claimed is left to that copy",
      (await layers()).length === 0 && await page.evaluate(() => document.documentElement.getAttribute("data-orvanta-pdfdark-owner")) === "another-copy");
  } catch (err) {
    check("the PDF dark mode check ran to its end", false, String(err?.stack ?? err));
  } finally {
    if (ctx) await ctx.close();
    server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  let failed = 0;
  await pdfDarkCheck((name, ok, detail = "") => {
    console.log(`${ok ? "ok" : "FAIL"} - ${name}${ok ? "" : ` ${detail}`}`);
    if (!ok) failed += 1;
  });
  console.log(failed ? `${failed} failed` : "all passed");
  process.exit(failed ? 1 : 0);
}
