// The pages in a real browser (Debian's chromium through playwright-core), with
// the browser stand-in of the native side: sign-in, picker, a library of 10,000
// generated papers (the first rows must paint within 1 s of opening the tab),
// search, the palette, the dark scheme, the calendar, selecting in a PDF and
// the quick-entry bar; and the browser extension's PDF dark mode (pdf-dark-check.mjs).
// Prints the measured figures.
//
//   node testing/browser-check.mjs [--shots DIR]
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { createServer } from "node:net";
import { chromium } from "playwright-core";
import { pdfDarkCheck } from "./pdf-dark-check.mjs";
import { pdfFile } from "./pdf-file.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const shots = process.argv.includes("--shots") ? process.argv[process.argv.indexOf("--shots") + 1] : null;
let failed = 0;
const check = (name, ok, detail = "") => {
  console.log(`${ok ? "ok" : "FAIL"} - ${name}${ok ? "" : ` ${detail}`}`);
  if (!ok) failed += 1;
};
// Whether a wait ends in what it waits for (true) or runs out (false): the
// check that follows reports it instead of a constant, and a wait that runs out
// fails its own check without ending the run.
const came = (wait) => wait.then(() => true, () => false);
// A one-page PDF of 40 lines of 11-point Helvetica, one text run a line.
const PDF_LINES = Array.from({ length: 40 }, (_, i) => `Line ${i + 1} of the sample text, words words words ${"x".repeat(i % 7)}`);
function prosePdf(lines) {
  const text = lines.map((l, i) => `BT /F1 11 Tf 72 ${760 - i * 16} Td (${l}) Tj ET`).join("\n");
  const objs = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    `<< /Length ${text.length} >>\nstream\n${text}\nendstream`, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"];
  return pdfFile(objs);
}
// Three pages; a link on the first leads to the figure on the third, 520 points up.
function linkedPdf() {
  const text = (lines) => lines.map(([size, y, t]) => `BT /F1 ${size} Tf 72 ${y} Td (${t}) Tj ET`).join("\n");
  const page1 = text([[18, 740, "Quokka graphs"], [11, 700, "See Figure 2 for the whole graph."], [11, 680, "More words on the first page."]]);
  const page2 = text([[18, 740, "The second page"], [11, 700, "Nothing to see here."]]);
  const page3 = `${text([[18, 740, "The third page"], [16, 500, "Figure 2: the quokka graph"]])}\n0.25 0.45 0.85 rg 72 300 300 180 re f`;
  const stream = (t) => `<< /Length ${t.length} >>\nstream\n${t}\nendstream`;
  const pageObj = (content, annots = "") => `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents ${content} 0 R /Resources << /Font << /F1 5 0 R >> >>${annots} >>`;
  const objs = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R 6 0 R 8 0 R] /Count 3 >>",
    pageObj(4, " /Annots [10 0 R]"), stream(page1), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    pageObj(7), stream(page2), pageObj(9), stream(page3),
    "<< /Type /Annot /Subtype /Link /Rect [90 696 160 712] /Border [0 0 0] /Dest [8 0 R /XYZ 0 520 0] >>"];
  return pdfFile(objs);
}
const freePort = () => new Promise((res) => { const s = createServer(); s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => res(p)); }); });

const dir = mkdtempSync(join(tmpdir(), "pl-ui-browser-"));
const port = await freePort();
const server = spawn("bash", [join(here, "serve-with-mock.sh"), dir, String(port)], { stdio: ["ignore", "ignore", "inherit"] });
const base = `http://127.0.0.1:${port}/index.html`;
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  for (let i = 0; i < 600; i++) {
    try { if ((await fetch(base)).ok) break; } catch { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 200));
  }
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  // The first paper of a small library, opened in its tab with this PDF as its file.
  const openPdf = async (p, pdf) => {
    await p.goto(`${base}?signedIn=1&lib=1&papers=20`);
    await p.locator('[data-root-mode="workspace"]').waitFor();
    await p.evaluate((text) => {
      const { handlers: h, papers, files } = window.__mockNative;
      const bytes = Uint8Array.from(text, (c) => c.charCodeAt(0));
      h.paper_get = () => ({ ...papers[0], pdfPath: "p0/paper.pdf", abstract: null, categories: [] });
      h.paper_get_connections = () => ({ outgoing: [], incoming: [] });
      h.attachments_list = () => ({ items: [] });
      h.fs_exists = (a) => a.filePath.endsWith(".pdf") || a.filePath in files;
      h.fs_read_binary = () => bytes;
    }, pdf);
    await p.locator("#nav-all-documents").click();
    await p.locator('[data-paper-id="p0"]').first().dblclick();
  };
  // The command palette, once its field has the keyboard: keys typed before that
  // would go to the page behind it.
  const openPalette = async () => {
    await page.keyboard.press("Control+Shift+P");
    await page.locator("#command-palette").waitFor();
    await page.waitForFunction(() => document.activeElement?.matches("#command-palette .palette-input"));
  };

  await page.goto(base);
  check("an empty profile shows the sign-in screen", await came(page.getByText("Sign in to Orvanta").waitFor()));
  if (shots) await page.screenshot({ path: join(shots, "signin.png") });

  await page.goto(`${base}?signedIn=1`);
  await page.getByText("Choose a library").waitFor();
  check("a signed-in start without a library shows the picker", await page.getByText("Research Library", { exact: true }).isVisible());

  await page.goto(`${base}?signedIn=1&lib=1&papers=10000`);
  await page.locator(".paper-row").first().waitFor();
  // The page takes its measure in the frame after the rows painted, which on a
  // busy machine can come after the rows are seen here.
  await page.waitForFunction(() => performance.getEntriesByName("library-first-rows").length > 0, null, { timeout: 10000 })
    .catch(() => {});
  const [firstRows, sinceStart] = await page.evaluate(() => {
    const m = performance.getEntriesByName("library-first-rows")[0];
    return m ? [m.duration, m.startTime + m.duration] : [-1, -1];
  });
  console.log(`# Library page, 10,000 papers: first rows painted ${firstRows.toFixed(0)} ms after the tab opened`
    + ` (${sinceStart.toFixed(0)} ms after the page started loading)`);
  check("the first rows paint within 1 s of opening the tab", firstRows >= 0 && firstRows < 1000, `${firstRows} ms`);
  await page.waitForFunction(() => document.getElementById("library-count")?.textContent === "10000 documents");
  const rendered = await page.locator(".paper-row").count();
  check("rows are virtualised", rendered > 10 && rendered < 120, `${rendered} rows in the DOM`);
  if (shots) await page.screenshot({ path: join(shots, "library.png") });

  await page.locator("#library-list").focus();
  const t0 = Date.now();
  await page.keyboard.press("End").catch(() => {});
  await page.locator("#library-list").evaluate((el) => { el.scrollTop = el.scrollHeight; });
  check("scrolling to the end shows the last paper", await came(page.locator('[data-paper-id="p9999"]').waitFor()));
  console.log(`# scrolled to the last of 10,000 rows in ${Date.now() - t0} ms`);

  await page.fill("#library-search", "Qu");
  await page.waitForFunction(() => / of 10000/.test(document.getElementById("library-count")?.textContent ?? ""), null, { timeout: 10000 }).catch(() => {});
  const count = await page.locator("#library-count").textContent();
  check("a two-letter search narrows the list", /of 10000/.test(count ?? ""), count ?? "");
  // A search with more matches than one page of hits: the true count, and the
  // rest arrives as the list is scrolled.
  await page.locator("#library-list").evaluate((el) => { el.scrollTop = 0; });
  await page.fill("#library-search", "graph");
  // Until the index answers, the list filters by itself and shows no count; then the index's count.
  const graphTotal = await page.evaluate(() => window.__mockNative.handlers.papers_search_page({ args: { query: "graph", limit: 1 } }).total);
  const counted = await page.waitForFunction((t) => document.getElementById("library-count")?.textContent === `${t} of 10000 documents`, graphTotal, { timeout: 10000 }).catch(() => null);
  const graphCount = await page.locator("#library-count").textContent();
  const firstPage = Number(await page.locator("#library-list").getAttribute("aria-rowcount"));
  check("a search shows the true number of matches, past the hits of one page", graphTotal > 1000 && counted !== null && firstPage >= 100, `${graphCount}; ${firstPage} rows`);
  if (shots) await page.screenshot({ path: join(shots, "library-search.png") });
  for (let i = 0; i < 40; i++) {
    const n = Number(await page.locator("#library-list").getAttribute("aria-rowcount"));
    if (n >= graphTotal) break;
    // From a little above the end, so that every round scrolls.
    await page.locator("#library-list").evaluate((el) => { el.scrollTop = el.scrollHeight - 2 * el.clientHeight; });
    await page.locator("#library-list").evaluate((el) => { el.scrollTop = el.scrollHeight; });
    await page.waitForFunction((before) => Number(document.getElementById("library-list")?.getAttribute("aria-rowcount")) > before, n, { timeout: 5000 }).catch(() => {});
  }
  const allRows = Number(await page.locator("#library-list").getAttribute("aria-rowcount"));
  check("scrolling through the hits pages through every match", allRows === graphTotal, `${allRows} of ${graphTotal}`);
  await page.fill("#library-search", "");
  await page.waitForFunction(() => document.getElementById("library-count")?.textContent === "10000 documents");

  // Key to echo with the 10,000 papers listed and the search running on every
  // key: from the key's event to the second frame after the field holds its
  // character (the frame showing it has been painted by then). The floor, in the
  // same run: the same keys into the import field, which starts no work. The
  // aim is 50 ms; on two busy cores chromium's floor alone can pass it, so the
  // figures are printed beside the floor (bench/typing.sh times the program
  // itself) and the check is that no typed key is lost.
  const typeInto = async (selector, text) => {
    await page.click(selector);
    await page.evaluate((sel) => {
      const input = document.querySelector(sel);
      window.__keyLags = [];
      if (input.dataset.keyWatch) return;
      input.dataset.keyWatch = "1";
      input.addEventListener("keydown", (e) => {
        if (e.key.length !== 1) return;
        const at = e.timeStamp;
        const want = input.value.length + 1;
        const seen = () => {
          if (input.value.length >= want) requestAnimationFrame(() => requestAnimationFrame(() => window.__keyLags.push(performance.now() - at)));
          else setTimeout(seen, 0);
        };
        setTimeout(seen, 0);
      });
    }, selector);
    for (const ch of text) {
      await page.keyboard.press(ch === " " ? "Space" : ch);
      await new Promise((r) => setTimeout(r, 90));
    }
    await page.waitForFunction((n) => window.__keyLags.length >= n, text.length, { timeout: 10000 }).catch(() => {});
    return { lags: await page.evaluate(() => window.__keyLags), held: await page.inputValue(selector) };
  };
  const p95Of = (xs) => { const s = [...xs].sort((x, y) => x - y); return s.length ? s[Math.min(s.length - 1, Math.round(0.95 * (s.length - 1)))] : Infinity; };
  const keyLags = [], floorLags = [];
  let strayed = 0, typedKeys = 0;
  for (const word of ["graph neural", "causal", "quantum retrieval", "lovelace"]) {
    await page.fill("#library-search", "");
    const typed = await typeInto("#library-search", word);
    keyLags.push(...typed.lags);
    typedKeys += word.length;
    if (typed.held !== word) strayed += 1;
    await page.fill("#import-input", "");
    floorLags.push(...(await typeInto("#import-input", word)).lags);
    await page.fill("#import-input", "");
  }
  const keyP95 = p95Of(keyLags), floorP95 = p95Of(floorLags);
  console.log(`# key to echo over ${keyLags.length} keys, 10,000 papers, searching as typed: p95 ${keyP95.toFixed(0)} ms,`
    + ` max ${Math.max(0, ...keyLags).toFixed(0)} ms; the import field's floor: p95 ${floorP95.toFixed(0)} ms (aim: 50 ms)`);
  check("every typed key stays in the search box", strayed === 0, `${strayed} words lost keys`);
  check("every typed key is echoed", keyLags.length === typedKeys, `${keyLags.length} of ${typedKeys} keys`);
  await page.fill("#library-search", "");

  await openPalette();
  await page.keyboard.type("reading");
  check("the palette finds a list by name", await page.locator(".palette-item", { hasText: "Reading group" }).isVisible());
  await page.keyboard.press("Enter");
  check("running a palette item opens its tab", await came(page.getByRole("heading", { name: "Reading group" }).waitFor()));
  await page.keyboard.press("Control+w");
  const closed = await came(page.getByRole("heading", { name: "Reading group" }).waitFor({ state: "hidden", timeout: 5000 }));
  await page.keyboard.press("Control+Shift+T");
  check("a closed tab reopens with Ctrl+Shift+T",
    closed && await came(page.getByRole("heading", { name: "Reading group" }).waitFor()), closed ? "it did not reopen" : "Ctrl+W did not close it");

  await page.goto(`${base}?signedIn=1&lib=1&papers=200&theme=dark`);
  await page.locator('[data-root-mode="workspace"]').waitFor();
  await page.locator("#nav-all-documents").click();
  await page.locator(".paper-row").first().waitFor();
  check("the dark scheme is on before the app runs", await page.evaluate(() => document.documentElement.classList.contains("dark")));
  // A placeholder reads as a hint: its colour is the page's own (the engines'
  // greys differ, and WebKitGTK's is close to the text on a dark field), and on
  // the dark field it stands much nearer the background than typed text does.
  const placeholder = await page.evaluate(() => {
    const input = document.getElementById("library-search");
    const rgb = (hex) => hex.replace(/^#(..)(..)(..)$/, (_, r, g, b) => `rgb(${parseInt(r, 16)}, ${parseInt(g, 16)}, ${parseInt(b, 16)})`);
    const lum = (css) => {
      const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => Number(v) / 255)
        .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const token = getComputedStyle(document.documentElement).getPropertyValue("--placeholder").trim();
    const shown = getComputedStyle(input, "::placeholder").color;
    const field = lum(rgb(getComputedStyle(document.documentElement).getPropertyValue("--bg-raised").trim()));
    const share = (lum(shown) - field) / (lum(getComputedStyle(input).color) - field);
    return { own: token !== "" && rgb(token) === shown, share, shown };
  });
  // A column widened far past the list keeps its header inside the list, off the details pane.
  await page.locator(".paper-row").first().click();
  await page.locator(".details").waitFor();
  const handle = page.locator("[data-column=tags] .col-resize");
  const hb = await handle.boundingBox();
  await page.mouse.move(hb.x + 4, hb.y + 4);
  await page.mouse.down();
  await page.mouse.move(hb.x + 900, hb.y + 4, { steps: 4 });
  await page.mouse.up();
  const overDetails = await page.evaluate(() => {
    const d = document.querySelector(".details").getBoundingClientRect();
    const head = document.querySelector(".thead").getBoundingClientRect();
    const hit = document.elementFromPoint(d.left + 20, head.top + head.height / 2);
    return hit ? (hit.closest(".thead") ? "the list's header" : hit.className || hit.tagName) : "nothing";
  });
  check("a widened column's header stays off the details pane", overDetails !== "the list's header", overDetails);
  check("placeholders in the dark scheme look like placeholders, not values",
    placeholder.own && placeholder.share > 0 && placeholder.share < 0.35, `${placeholder.shown}, ${placeholder.share.toFixed(2)} of the text's contrast`);
  if (shots) await page.screenshot({ path: join(shots, "library-dark.png") });

  // The Network graph of a large library is drawn on one canvas.
  await page.goto(`${base}?signedIn=1&lib=1&papers=3000&theme=light`);
  await page.locator('[data-root-mode="workspace"]').waitFor();
  await page.locator(".paper-row").first().waitFor();
  await page.waitForFunction(() => document.getElementById("library-count")?.textContent === "3000 documents");
  const opened = Date.now();
  await page.locator("#nav-network-graph").click();
  await page.waitForFunction(() => document.getElementById("network-graph")?.dataset.status === "ready", null, { timeout: 30000 });
  const shownMs = Date.now() - opened;
  const graphNodes = Number(await page.locator("#network-graph").getAttribute("data-node-count"));
  console.log(`# Network graph of ${graphNodes} nodes: ready ${shownMs} ms after its tab opened (the stand-in's layout is instant)`);
  check("the Network graph shows every node of a large library", graphNodes > 3000, String(graphNodes));
  const canvasEls = await page.locator("#network-graph canvas").count();
  const domNodes = await page.locator("#network-graph *").count();
  check("its nodes are drawn on one canvas, not as elements", canvasEls === 1 && domNodes < 200, `${domNodes} elements`);
  const frameMs = await page.evaluate(async () => {
    const c = document.querySelector("#network-graph canvas");
    const r = c.getBoundingClientRect();
    const frame = () => new Promise((res) => requestAnimationFrame(() => res()));
    await frame();
    const t0 = performance.now();
    for (let i = 0; i < 20; i++) {
      c.dispatchEvent(new WheelEvent("wheel", { deltaY: i % 2 ? 120 : -120, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true }));
      await frame();
    }
    return (performance.now() - t0) / 20;
  });
  console.log(`# Network graph of ${graphNodes} nodes: ${frameMs.toFixed(1)} ms a frame while zooming`);
  check("zooming the large graph keeps up with the screen", frameMs < 100, `${frameMs} ms`);
  await page.fill("#network-graph-search", "#2999");
  await page.locator("#network-graph-matches [role=option]").first().waitFor();
  await page.keyboard.press("Enter");
  if (shots) await page.screenshot({ path: join(shots, "network-graph.png") });

  // A hand-made graph from the notes folder.
  await page.locator(".sidebar .nav-item", { hasText: "Notes" }).click();
  await page.locator(".folder-entry", { hasText: "Map.graph" }).click();
  await page.waitForFunction(() => document.getElementById("graph-page")?.dataset.edgeCount === "5");
  check("a graph file shows its items and the links between them", await page.locator(".map-node").count() === 6);
  if (shots) await page.screenshot({ path: join(shots, "graph-map.png") });
  await page.locator("#graph-add").click();
  await page.locator("#graph-picker").waitFor();
  if (shots) await page.screenshot({ path: join(shots, "graph-picker.png") });
  await page.keyboard.press("Escape");

  // The calendar over an in-memory file: its views, and an event saved to the file.
  await page.goto(`${base}?signedIn=1&lib=1&papers=20`);
  await page.locator('[data-root-mode="workspace"]').waitFor();

  // An empty graph offers its first items with a button that holds its label.
  await page.evaluate(() => {
    const h = window.__mockNative.handlers;
    const read = h.fs_read_text;
    h.fs_read_text = (a) => (a.filePath.endsWith("/Map.graph")
      ? JSON.stringify({ type: "paperloom/graph", version: 1, id: "g0", name: "Empty map", nodes: [] }) : read(a));
  });
  await page.locator(".sidebar .nav-item", { hasText: "Notes" }).click();
  await page.locator(".folder-entry", { hasText: "Map.graph" }).click();
  const addButton = page.locator("#graph-page .map-empty .btn");
  await addButton.waitFor();
  const fits = await addButton.evaluate((b) => {
    const icon = b.querySelector("svg").getBoundingClientRect(), box = b.getBoundingClientRect();
    return { fits: b.scrollWidth <= b.clientWidth + 1 && icon.width <= 20, icon: icon.width, box: box.width, scroll: b.scrollWidth };
  });
  check("the empty graph's Add items button holds its icon and label", fits.fits, JSON.stringify(fits));
  if (shots) await page.screenshot({ path: join(shots, "graph-empty.png") });
  await page.evaluate(() => {
    const h = window.__mockNative.handlers;
    const files = (window.__calendarFiles = {});
    h.fs_exists = (a) => a.filePath in files || !a.filePath.endsWith(".calendar");
    h.fs_read_text = (a) => { if (!(a.filePath in files)) throw `No such file: ${a.filePath}`; return files[a.filePath]; };
    h.fs_write_text = (a) => { files[a.filePath] = a.contents; return null; };
    h.fs_watch = () => 1;
    h.fs_unwatch = () => null;
  });
  await page.locator("#nav-calendar").click();
  await page.locator(".cal-month .cal-day").first().waitFor();
  check("the calendar shows a month of six weeks", (await page.locator(".cal-month .cal-day").count()) === 42);
  await page.locator(".cal-body").focus();
  await page.keyboard.press("n");
  await page.locator("#calendar-event-title").fill("Group meeting");
  // The dialog keeps its place while it is filled in: its Save button does not move.
  const saveAt = async () => (await page.locator("#calendar-save-event").boundingBox())?.y;
  const before = await saveAt();
  await page.locator(".cal-event-modal textarea").fill(Array.from({ length: 30 }, (_, i) => `Line ${i + 1} of the agenda`).join("\n"));
  await page.locator("#calendar-link-input").fill("a");
  await page.locator("#calendar-link-input").fill("");
  check("the event dialog keeps its Save button in place while typing", before !== undefined && before === await saveAt(), `${before} then ${await saveAt()}`);
  const startLabel = await page.locator("#calendar-event-start-time").evaluate((s) => s.selectedOptions[0].textContent);
  check("the event form writes times as the locale does", /^\d\d:\d\d( [AP]M)?$/.test(startLabel ?? ""), startLabel ?? "");
  await page.locator("#calendar-link-input").fill("#1");
  await page.locator("#calendar-paper-picker button").first().waitFor();
  if (shots) await page.screenshot({ path: join(shots, "calendar-event.png") });
  const picked = await page.locator("#calendar-paper-picker button .ellipsis").first().textContent();
  await page.locator("#calendar-paper-picker button").first().click();
  check("a paper is linked to the event by finding its title", (await page.locator(".cal-link").first().textContent()) === picked, picked ?? "");
  await page.locator(".cal-event-modal textarea").fill("");
  await page.locator("#calendar-event-repeat").selectOption("weekly");
  await page.locator("#calendar-save-event").click();
  const calendarFile = await page.waitForFunction(() => {
    const t = window.__calendarFiles["/home/ana/Research Library/.calendar"];
    return t && JSON.parse(t).events.length === 1 && t;
  }, null, { timeout: 5000 }).then((h) => h.jsonValue(), () => null);
  const saved = calendarFile ? JSON.parse(calendarFile).events[0] : null;
  check("a new weekly event is saved to the calendar file", saved?.title === "Group meeting" && /^FREQ=WEEKLY;BYDAY=(MO|TU|WE|TH|FR|SA|SU)$/.test(saved?.rrule ?? ""), calendarFile ?? "no file");
  if (shots) await page.screenshot({ path: join(shots, "calendar-month.png") });
  await page.locator(".cal-body").focus();
  await page.keyboard.press("w");
  await page.locator(".cal-week").waitFor();
  if (shots) await page.screenshot({ path: join(shots, "calendar-week.png") });
  await page.keyboard.press("a");
  await page.locator(".cal-agenda").waitFor();
  check("the agenda lists the weekly event for the coming 60 days", (await page.locator(".cal-agenda .cal-chip").count()) === 9);

  // The sidebar's controls lead to real pages: Import to the library's import
  // bar, Dashboard to its page; a new tab is the palette in a tab.
  await page.locator("#nav-import").click();
  await page.locator(".import-page").waitFor();
  check("the sidebar's Import opens the Import page", (await page.locator(".page-later").count()) === 0);
  await openPalette();
  await page.keyboard.type("Import…");
  await page.keyboard.press("Enter");
  check("the palette's Import… focuses the library's import bar",
    await came(page.waitForFunction(() => document.activeElement?.id === "import-input", null, { timeout: 10000 })));
  // Voice mode in the research assistant: a spoken question under way.
  await page.keyboard.press("Control+Shift+P");
  await page.keyboard.type("Open the research assistant");
  await page.keyboard.press("Enter");
  await page.locator(".assistant-page [data-action=voice-mode]").click();
  await page.waitForFunction(() => document.querySelector(".assistant-page [data-testid=voice-status]")?.textContent === "open my notes about neural");
  check("voice mode shows what it hears and offers to pause listening",
    (await page.locator(".assistant-page [data-action=voice-listening]").count()) === 1);
  if (shots) await page.screenshot({ path: join(shots, "assistant-voice.png") });
  await page.evaluate(() => document.documentElement.classList.add("dark"));
  if (shots) await page.screenshot({ path: join(shots, "assistant-voice-dark.png") });
  await page.evaluate(() => document.documentElement.classList.remove("dark"));
  await page.locator(".assistant-page [data-action=voice-mode]").click();
  await page.locator(".assistant-page [data-action=voice-mode]", { hasText: "Voice" }).waitFor();
  await page.keyboard.press("Control+w");
  await page.locator("#nav-dashboard").click();
  await page.locator(".page-dashboard [data-block=greeting]").waitFor();
  check("the Dashboard is a page of blocks", (await page.locator(".page-dashboard .dash-block").count()) >= 5);
  if (shots) await page.screenshot({ path: join(shots, "dashboard.png") });
  await page.locator("#nav-discover").click();
  await page.fill("#discover-queries", "graph kernels");
  await page.locator("#discover-search").click();
  await page.locator("#discover-hits .discover-hit").first().waitFor();
  check("Discover lists the fused hits of the catalogues, each with Add", (await page.locator("#discover-hits button", { hasText: "Add" }).count()) === 3);
  if (shots) await page.screenshot({ path: join(shots, "discover.png") });
  await page.locator("#discover-hits button", { hasText: "alphaXiv details" }).first().click();
  await page.locator('#discover-hits [aria-label="alphaXiv details of 2501.00001"]').waitFor();
  check("a hit alphaXiv found opens its details with the user's notes and folders",
    (await page.locator(".alphaxiv-notes-text").textContent())?.includes("table 2") && (await page.locator(".alphaxiv-saved-in input:checked").count()) === 1);
  if (shots) {
    await page.screenshot({ path: join(shots, "discover-alphaxiv.png") });
    await page.evaluate(() => document.documentElement.classList.add("dark"));
    await page.screenshot({ path: join(shots, "discover-alphaxiv-dark.png") });
    await page.evaluate(() => document.documentElement.classList.remove("dark"));
  }
  // The default window is 1400 px wide: the feed sources sit on one line, and
  // every one stays in sight with the assistant's dock open too.
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.locator('.page-discover [role=tab]', { hasText: "Feeds" }).click();
  await page.locator('.discover-feeds [aria-label=Feed] button').first().waitFor();
  const feedRow = () => page.evaluate(() => {
    const row = document.querySelector(".discover-feeds > .row");
    const page = document.querySelector(".page-discover").getBoundingClientRect();
    const feeds = [...row.querySelectorAll("[aria-label=Feed] button")];
    // Every control of the row: a label on two lines, or a control cut off by
    // its group or by the page, counts as out of sight.
    const unreadable = [...row.querySelectorAll("button, select")].filter((b) => {
      const r = b.getBoundingClientRect();
      const group = b.closest(".segmented")?.getBoundingClientRect() ?? r;
      return b.scrollWidth > b.clientWidth + 1 || b.scrollHeight > b.clientHeight + 1 || r.right > Math.min(page.right, group.right) + 0.5;
    }).map((b) => b.textContent);
    return {
      count: feeds.length,
      lines: new Set(feeds.map((b) => Math.round(b.getBoundingClientRect().top))).size,
      unreadable,
    };
  });
  const alone = await feedRow();
  check("at 1400 px the feed sources sit on one line, all in sight", alone.count >= 6 && alone.lines === 1 && alone.unreadable.length === 0, JSON.stringify(alone));
  await page.keyboard.press("Control+Shift+I");
  await page.locator(".assistant-dock").waitFor();
  const docked = await feedRow();
  check("with the assistant's dock open every feed source stays in sight", docked.count === alone.count && docked.lines === 1 && docked.unreadable.length === 0, JSON.stringify(docked));
  if (shots) await page.screenshot({ path: join(shots, "discover-feeds-docked.png") });
  await page.keyboard.press("Control+Shift+I");
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.keyboard.press("Control+w");
  await page.locator("#status-you").click();
  await page.locator(".page-you .you-stats").waitFor();
  if (shots) await page.screenshot({ path: join(shots, "you.png") });
  await page.locator(".page-you button", { hasText: "Orvanta Zero to Hero" }).click();
  await page.locator("#guidance-milestones").waitFor();
  check("Zero to Hero lists the milestones, the library's own ticked", (await page.locator('#guidance-milestones [data-done=true]').count()) >= 2);
  await page.evaluate(() => document.documentElement.classList.add("dark"));
  if (shots) await page.screenshot({ path: join(shots, "zero-to-hero-dark.png") });
  await page.evaluate(() => document.documentElement.classList.remove("dark"));
  await page.keyboard.press("Control+w");
  await page.keyboard.press("Control+w");
  await page.keyboard.press("Control+t");
  await page.locator(".page-new-tab .palette-input").waitFor();
  check("Ctrl+T opens a New tab with the search", await page.locator('[role=tab][data-kind][aria-selected=true]').getAttribute('data-kind').then((k) => k === "command"));
  await page.keyboard.press("Control+w");
  check("no control showed a placeholder", (await page.locator(".page-later").count()) === 0);

  // OpenReview from the palette: the submissions, then one forum's reviews.
  await openPalette();
  await page.keyboard.type("openreview");
  await page.keyboard.press("Enter");
  await page.locator(".page-openreview table[aria-label=Submissions] tbody tr").first().waitFor();
  check("the OpenReview page lists the submissions", (await page.locator(".page-openreview tbody tr").count()) === 2);
  if (shots) await page.screenshot({ path: join(shots, "openreview.png") });
  await page.locator(".page-openreview button.link", { hasText: "Sparse Graph Transformers" }).click();
  await page.locator(".page-openreview-forum .or-note").first().waitFor();
  check("the Reviews page threads the forum and marks what is new", (await page.locator(".page-openreview-forum .or-note.or-new").count()) >= 1);
  if (shots) await page.screenshot({ path: join(shots, "openreview-forum.png") });
  await page.evaluate(() => document.documentElement.classList.add("dark"));
  if (shots) await page.screenshot({ path: join(shots, "openreview-forum-dark.png") });
  await page.evaluate(() => document.documentElement.classList.remove("dark"));
  await page.keyboard.press("Control+w");
  await page.keyboard.press("Control+w");

  // The notification panel is a side panel: a dialog opened while it shows
  // lies over it, Escape closes the dialog first and then the panel.
  await page.locator("#notice-bell").click();
  await page.locator("#notice-panel").waitFor();
  await page.keyboard.press("Control+/");
  await page.locator("#settings-dialog").waitFor();
  const onTop = await page.evaluate(() => {
    const box = document.querySelector("#settings-dialog").getBoundingClientRect();
    const at = document.elementFromPoint(box.right - 12, box.top + box.height / 2);
    return !!at && !!at.closest("#settings-dialog");
  });
  check("the Settings dialog lies over the notification panel", onTop);
  await page.keyboard.press("Escape");
  await page.locator("#settings-dialog").waitFor({ state: "detached" });
  check("Escape closes the dialog over the panel first", await page.locator("#notice-panel").isVisible());
  await page.keyboard.press("Escape");
  await page.locator("#notice-panel").waitFor({ state: "detached", timeout: 3000 }).catch(() => {});
  check("Escape closes the notification panel", (await page.locator("#notice-panel").count()) === 0);

  // Settings from the palette: "sett" ranks the command first.
  await openPalette();
  await page.keyboard.type("sett");
  const first = await page.locator("#command-palette [role=option]").first().textContent();
  check("the palette ranks Open settings first for \"sett\"", /^Open settings/.test(first ?? ""), first ?? "");
  await page.keyboard.press("Enter");
  await page.locator("#settings-dialog").waitFor();
  const groups = await page.locator("#settings-dialog .settings-group").evaluateAll((gs) => gs.map((g) => g.getAttribute("aria-label")));
  check("Settings opens with the groups Application and Universe", groups.join(",") === "Application,Universe", groups.join(","));
  if (shots) await page.screenshot({ path: join(shots, "settings-general.png") });
  await page.fill("#settings-search", "passcode");
  check("the search field filters the panes", (await page.locator("#settings-dialog .settings-nav .nav-item").allTextContents()).join(",") === "Privacy & security");
  await page.fill("#settings-search", "");
  await page.locator("#settings-dialog [data-pane=universe]").click();
  await page.locator("#sync-status").waitFor();
  if (shots) await page.screenshot({ path: join(shots, "settings-universe.png") });
  await page.locator("#settings-dialog [data-pane=appearance]").click();
  await page.locator("#settings-theme").selectOption("dark");
  check("choosing the dark scheme applies it at once", await page.evaluate(() => document.documentElement.classList.contains("dark") && localStorage.getItem("paperloom.theme.v1") === "dark"));
  if (shots) await page.screenshot({ path: join(shots, "settings-appearance-dark.png") });
  // Each interface font is shipped: choosing it loads its own face (from the
  // pages' files, not the system), and a line set in it is not as wide as the
  // same line in the stack's fallback alone.
  const fontChoices = await page.locator("#settings-font option").evaluateAll((os) => os.map((o) => o.value));
  for (const choice of fontChoices.filter((c) => c !== "system")) {
    await page.locator("#settings-font").selectOption(choice);
    const seen = await page.evaluate(async () => {
      const stack = getComputedStyle(document.documentElement).getPropertyValue("--font-app").trim();
      const unquoted = (f) => f.trim().replace(/"/g, "");
      const family = stack.split(",")[0].trim();
      const generic = stack.split(",").pop().trim();
      const faces = await document.fonts.load(`400 16px ${family}`);
      const shipped = faces.some((f) => unquoted(f.family) === unquoted(family) && f.status === "loaded");
      const ctx = document.createElement("canvas").getContext("2d");
      const line = "Sphinx of black quartz, judge my vow 0123456789";
      ctx.font = `400 16px ${stack}`;
      const own = ctx.measureText(line).width;
      ctx.font = `400 16px ${generic}`;
      const fallback = ctx.measureText(line).width;
      const body = unquoted(getComputedStyle(document.body).fontFamily.split(",")[0]);
      return { family: unquoted(family), shipped, own, fallback, body };
    });
    check(`the interface font "${choice}" renders with its own shipped face`,
      seen.shipped && Math.abs(seen.own - seen.fallback) > 0.5 && seen.body === seen.family, JSON.stringify(seen));
  }
  await page.locator("#settings-font").selectOption("ibm-plex");
  await page.locator("#settings-dialog [data-pane=shortcuts]").click();
  await page.locator("#settings-shortcuts").waitFor();
  if (shots) await page.screenshot({ path: join(shots, "settings-shortcuts-dark.png") });
  await page.locator("#settings-theme").count();
  // The AI assistant pane: the local MCP server switched on, its token shown, and
  // a tool call of an outside assistant answered by this window from the library.
  await page.locator("#settings-dialog [data-pane=ai-assistant]").click();
  await page.locator("#mcp-enabled").click();
  await page.getByText("On · listening at http://127.0.0.1:53118/mcp").waitFor();
  await page.locator("#mcp-token-show").click();
  await page.locator("#mcp-client-entry").filter({ hasText: "Bearer 0123456789abcdef0123456789abcdef" }).waitFor();
  const catalog = await page.evaluate(() => window.__mockNative.mcp.catalog?.map((t) => t.name).join(","));
  // The assistant's registry: it starts with the library's search and reading, and leaves out what only a chat may use.
  const names = String(catalog).split(",");
  check("switching the local MCP server on publishes the assistant's tools",
    names[0] === "search_library" && names[1] === "read_paper" && names.includes("write_note") && !names.includes("load_skill") && !names.includes("propose_research_plan"), String(catalog));
  if (shots) await page.screenshot({ path: join(shots, "settings-ai-assistant-dark.png") });
  await page.evaluate(() => window.__mockNative.emit("mcp:tool-call", { id: "c1", name: "search_library", arguments: { query: "graph" } }));
  const delivered = await page.waitForFunction(() => window.__mockNative.mcp.delivered[0], null, { timeout: 5000 }).then((h) => h.jsonValue(), () => null);
  check("an outside assistant's tool call is run here and answered", delivered?.id === "c1" && delivered?.ok === true && delivered.payload.startsWith("["), JSON.stringify(delivered));
  await page.keyboard.press("Escape");
  await page.evaluate(() => localStorage.removeItem("paperloom.theme.v1"));

  // A sync conflict reported by the native side opens the conflict flow.
  await page.goto(`${base}?signedIn=1&lib=1&papers=20&conflict=1`);
  await page.locator('[data-root-mode="workspace"]').waitFor();
  await page.evaluate(() => window.__mockNative.emit("universe:autocommit", { kind: "syncConflict", rootPath: "/home/ana/Research Library", upstream: "b".repeat(40), files: ["notes/Plan.md", "notes/Ideas.md"] }));
  await page.locator("#sync-conflict-files").waitFor();
  check("a syncConflict event opens the conflict flow with both versions", await page.getByText("- run the experiments").isVisible());
  if (shots) await page.screenshot({ path: join(shots, "sync-conflict.png") });
  await page.locator('[data-path="notes/Plan.md"] [role=radio]', { hasText: "Both" }).click();
  await page.locator("#sync-merge").click();
  const resolved = await page.waitForFunction(() => window.__mockNative.resolved, null, { timeout: 5000 }).then((h) => h.jsonValue(), () => null);
  check("merging sends the side chosen for each file", JSON.stringify(resolved?.resolutions) === JSON.stringify([
    { path: "notes/Plan.md", resolved: { kind: "ours" }, copyTheirsTo: "notes/Plan (remote copy).md" }, { path: "notes/Ideas.md", resolved: { kind: "ours" } },
  ]), JSON.stringify(resolved));
  await page.evaluate(() => document.documentElement.classList.add("dark"));
  await page.evaluate(() => window.__mockNative.emit("universe:autocommit", { kind: "syncConflict", rootPath: "/home/ana/Research Library", upstream: "c".repeat(40), files: ["notes/Plan.md"] }));
  await page.locator("#sync-reset").click();
  await page.locator("#sync-reset-confirm").waitFor();
  if (shots) await page.screenshot({ path: join(shots, "sync-reset-dark.png") });
  await page.keyboard.press("Escape");

  // Selecting in a PDF: a drag follows the pointer line by line, wherever on the
  // line it starts or ends, and Highlight takes those lines only.
  await openPdf(page, prosePdf(PDF_LINES));
  await page.locator(".textLayer span").nth(39).waitFor({ timeout: 30000 });
  const lineBox = async (n) => page.locator(".textLayer > span").nth(n - 1).boundingBox();
  const [l4, l6] = [await lineBox(4), await lineBox(6)];
  const mid = (b) => b.y + b.height / 2;
  const drag = async (from, to) => {
    await page.evaluate(() => document.getSelection().removeAllRanges());
    await page.mouse.move(from[0], from[1]);
    await page.mouse.down();
    await page.mouse.move(to[0], to[1], { steps: 12 });
    await page.mouse.up();
    return page.evaluate(() => document.getSelection().toString().replace(/\s+/g, " ").trim());
  };
  const lines = (a, b) => PDF_LINES.slice(a - 1, b).join(" ").trim();
  const selections = [
    ["from left of line 4's first glyph to the middle of line 6", [l4.x - 20, mid(l4)], [l6.x + 60, mid(l6)], (t) => t.startsWith(lines(4, 5)) && t.length > lines(4, 5).length && lines(4, 6).startsWith(t)],
    ["from inside line 4 to past the end of line 6", [l4.x + 40, mid(l4)], [l6.x + l6.width + 60, mid(l6)], (t) => lines(4, 6).endsWith(t) && t.length < lines(4, 6).length && t.includes(lines(5, 6))],
    ["from inside line 4 to left of line 6's first glyph", [l4.x + 40, mid(l4)], [l6.x - 30, mid(l6)], (t) => lines(4, 5).endsWith(t) && t.includes(lines(5, 5))],
    ["from left of line 4 to past the end of line 6", [l4.x - 30, mid(l4)], [l6.x + l6.width + 60, mid(l6)], (t) => t === lines(4, 6)],
    ["upwards, from past the end of line 6 to left of line 4", [l6.x + l6.width + 60, mid(l6)], [l4.x - 30, mid(l4)], (t) => t === lines(4, 6)],
    ["between lines, from the left margin to the right one", [l4.x - 30, l4.y - 2], [l6.x + l6.width + 80, l6.y + l6.height + 2], (t) => lines(4, 7).includes(t) && t.includes(lines(4, 6))],
  ];
  for (const [name, from, to, ok] of selections) {
    const got = await drag(from, to);
    check(`a PDF drag selects line by line: ${name}`, ok(got), JSON.stringify(got.slice(0, 300)));
  }
  await drag([l4.x - 30, mid(l4)], [l6.x + l6.width + 60, mid(l6)]);
  await page.locator(".pdf-highlight").click();
  await page.waitForFunction(() => document.querySelectorAll(".pl-hl").length > 0, null, { timeout: 5000 }).catch(() => {});
  const marks = await page.evaluate(() => [...document.querySelectorAll(".pl-hl")].map((el) => el.getBoundingClientRect().top));
  check("Highlight takes the three selected lines, each as one mark", marks.length === 3 && marks.every((t, i) => i === 0 || t > marks[i - 1]),
    `${marks.length} marks`);
  if (shots) await page.screenshot({ path: join(shots, "pdf-highlight.png") });
  const docTab = await page.evaluate(() => document.querySelector(".tab.active")?.className ?? "");
  check("a highlight keeps the Document tab instead of leaving it a preview", docTab !== "" && !/\bpreview\b/.test(docTab), docTab);

  // The page preview: resting on a link shows the page it leads to, scrolled to
  // its place, drawn once and stored in the preview cache; the keyboard opens,
  // enters, resizes and closes it; a typed page number shows that page; a cache
  // that fails still shows the page with a calm word; the dark scheme darkens it.
  {
    const pp = await browser.newPage({ viewport: { width: 1280, height: 860 } });
    pp.on("pageerror", (e) => errors.push(`page preview: ${e}`));
    await openPdf(pp, linkedPdf());
    const link = pp.locator(".annotationLayer [data-internal-link] > a").first();
    const peek = pp.locator(".pdf-peek");
    const previews = () => pp.evaluate(() => JSON.parse(JSON.stringify({ gets: window.__mockNative.previews.gets, puts: window.__mockNative.previews.puts })));
    const step = async (name, run) => {
      try { await run(); } catch (err) { check(name, false, String(err).split("\n")[0]); }
    };
    await step("resting on an internal link shows the page it leads to, drawn and stored in the cache", async () => {
      await link.waitFor({ timeout: 30000 });
      await link.hover();
      const shown = await came(pp.locator('.pdf-peek[data-state="shown"][data-page="3"] img').waitFor({ timeout: 15000 }));
      await pp.waitForFunction(() => window.__mockNative.previews.puts.length > 0, null, { timeout: 5000 }).catch(() => {});
      const got = await previews();
      const scrolled = await pp.locator(".pdf-peek-body").evaluate((b) => b.scrollTop);
      const box = await peek.boundingBox();
      check("resting on an internal link shows the page it leads to, drawn and stored in the cache",
        shown && got.gets.length === 1 && got.gets[0].sourcePath.endsWith("/p0/paper.pdf") && /p3$/.test(got.gets[0].variant) && !got.gets[0].hit
          && got.puts.length === 1 && got.puts[0].png && got.puts[0].size > 1000,
        JSON.stringify(got));
      check("the preview is 380 by 210 and scrolled to the place the link points at", !!box && Math.round(box.width) === 380 && Math.round(box.height) === 210 && scrolled > 100,
        `${JSON.stringify(box)}, scrolled ${scrolled}`);
      if (shots) await pp.screenshot({ path: join(shots, "pdf-peek.png") });
    });
    await step("the preview goes when the pointer leaves", async () => {
      await pp.mouse.move(1200, 840);
      check("the preview goes when the pointer leaves", await came(peek.waitFor({ state: "detached", timeout: 5000 })));
    });
    await step("the keyboard opens the preview on a link, enters it, resizes it and closes it", async () => {
      // From the pages to their first link, as the keyboard goes.
      await pp.locator(".pdf-container").focus();
      // The page's text layer takes the keyboard first, then its links.
      for (let i = 0; i < 4 && !(await pp.evaluate(() => document.activeElement?.matches("[data-internal-link] > a"))); i++) await pp.keyboard.press("Tab");
      const opened = await came(pp.locator('.pdf-peek[data-state="shown"] img').waitFor({ timeout: 5000 }));
      await pp.keyboard.press("Alt+ArrowDown");
      const inside = await pp.evaluate(() => document.activeElement?.classList.contains("pdf-peek-body"));
      await pp.keyboard.press("Tab");
      await pp.keyboard.press("Shift+ArrowRight");
      await pp.keyboard.press("Shift+ArrowRight");
      await pp.keyboard.press("ArrowDown");
      const stored = await pp.evaluate(() => localStorage.getItem("pl.pdfPagePeek.size"));
      const box = await peek.boundingBox();
      await pp.keyboard.press("Escape");
      const closed = await came(peek.waitFor({ state: "detached", timeout: 3000 }));
      const back = await pp.evaluate(() => document.activeElement?.matches("[data-internal-link] > a") ?? false);
      const got = await previews();
      check("the keyboard opens the preview on a link, enters it, resizes it and closes it",
        opened && inside && stored === '{"w":508,"h":226}' && !!box && Math.round(box.width) === 508 && closed && back,
        JSON.stringify({ opened, inside, stored, box, closed, back }));
      check("a page shown again is not drawn or stored again", got.puts.length === 1, JSON.stringify(got));
    });
    await step("with a cache that fails, a typed page number still shows its page, with a calm word", async () => {
      await pp.evaluate(() => {
        const h = window.__mockNative.handlers;
        h.saved_preview_cache_get = h.preview_cache_get;
        h.preview_cache_get = () => { throw "no cache dir: the platform has no cache folder"; };
      });
      await pp.locator(".pdf-page-input").click();
      await pp.keyboard.type("2");
      const shown = await came(pp.locator('.pdf-peek[data-state="shown"][data-page="2"] img').waitFor({ timeout: 10000 }));
      const notice = shown ? await pp.locator(".pdf-peek-notice").textContent() : null;
      if (shots) await pp.screenshot({ path: join(shots, "pdf-peek-page-box.png") });
      await pp.keyboard.press("Enter");
      const went = await came(pp.waitForFunction(() => document.querySelector(".pdf-view")?.getAttribute("data-page") === "2", null, { timeout: 5000 }));
      const gone = (await peek.count()) === 0;
      check("with a cache that fails, a typed page number still shows its page, with a calm word",
        shown && notice === "The saved previews couldn't be read, so this page was drawn afresh." && went && gone, JSON.stringify({ shown, notice, went, gone }));
      await pp.evaluate(() => { const h = window.__mockNative.handlers; h.preview_cache_get = h.saved_preview_cache_get; });
    });
    await step("the preview is darkened with the pages in the dark scheme", async () => {
      await pp.evaluate(() => document.documentElement.classList.add("dark"));
      await link.scrollIntoViewIfNeeded();
      await link.hover();
      await pp.locator('.pdf-peek[data-state="shown"] img').waitFor({ timeout: 5000 });
      const filter = await pp.locator(".pdf-peek-body img").evaluate((img) => getComputedStyle(img).filter);
      const bg = await peek.evaluate((el) => getComputedStyle(el).backgroundColor);
      check("the preview is darkened with the pages in the dark scheme", /invert/.test(filter) && bg !== "rgb(255, 255, 255)", `${filter}; ${bg}`);
      if (shots) await pp.screenshot({ path: join(shots, "pdf-peek-dark.png") });
    });
    await step("clicking an internal link goes where it leads and leaves the side panel as it was", async () => {
      await link.click();
      const went = await came(pp.waitForFunction(() => document.querySelector(".pdf-view")?.getAttribute("data-page") === "3", null, { timeout: 5000 }));
      const side = await pp.locator('.doc-side-tab[aria-selected="true"]').getAttribute("data-side");
      const gone = await came(peek.waitFor({ state: "detached", timeout: 3000 }));
      check("clicking an internal link goes where it leads and leaves the side panel as it was", went && side === "details" && gone, JSON.stringify({ went, side, gone }));
    });
    await step("the preview's Go to page goes where the link leads", async () => {
      await pp.locator(".pdf-page-input").fill("1");
      await pp.locator(".pdf-page-input").press("Enter");
      await pp.waitForFunction(() => document.querySelector(".pdf-view")?.getAttribute("data-page") === "1", null, { timeout: 5000 });
      await link.hover();
      await pp.getByRole("button", { name: "Go to page 3" }).click();
      const went = await came(pp.waitForFunction(() => document.querySelector(".pdf-view")?.getAttribute("data-page") === "3", null, { timeout: 5000 }));
      const gone = (await peek.count()) === 0;
      const keys = await pp.evaluate(() => document.activeElement?.classList.contains("pdf-container"));
      check("the preview's Go to page goes where the link leads", went && gone && keys, JSON.stringify({ went, gone, keys }));
    });
    await pp.close();
  }

  // The quick-entry bar in its own 640 × 580 window, opened over a library
  // window: hits from the target, importing offered for identifiers, Enter
  // handing the action over, and the plain answer when no library is open.
  const qe = await browser.newPage({ viewport: { width: 640, height: 580 } });
  // Pictures are taken once the entrance animation has ended.
  const settled = () => qe.locator(".qe-panel").evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished))).catch(() => {});
  qe.on("pageerror", (e) => errors.push(`quick entry: ${e}`));
  await qe.goto(`http://127.0.0.1:${port}/quick-entry.html?papers=40`);
  check("the bar reports that it is ready",
    await came(qe.waitForFunction(() => window.__mockNative?.quickEntry.some((c) => c.cmd === "quick_entry_ready"), null, { timeout: 10000 })));
  await qe.evaluate(() => window.__mockNative.emit("quick-entry:open", { target: "main", softwareRendered: true }));
  await qe.locator(".qe-input").waitFor();
  check("opening the bar puts the keyboard in its input", await qe.evaluate(() => document.activeElement?.classList.contains("qe-input")));
  await qe.keyboard.type("graph");
  await qe.locator('.qe-item[data-kind="hit"]').first().waitFor();
  const qeKinds = await qe.locator(".qe-item").evaluateAll((els) => els.map((el) => el.getAttribute("data-kind")));
  check("a word searches the library and lists the target's hits, without offering an import", qeKinds[0] === "search" && qeKinds.length > 1 && !qeKinds.includes("import"), qeKinds.join(","));
  const panel = await qe.locator(".qe-panel").boundingBox();
  check("the panel sits inside the window at its bottom edge", !!panel && panel.y >= 0 && panel.y + panel.height <= 580 && 580 - (panel.y + panel.height) < 40, JSON.stringify(panel));
  if (shots) { await settled(); await qe.screenshot({ path: join(shots, "quick-entry.png") }); }
  await qe.keyboard.press("Control+a");
  await qe.keyboard.type("2401.01234 10.48550/arXiv.2312.00001");
  await qe.locator('.qe-item[data-kind="import"]').waitFor();
  await qe.evaluate(() => document.documentElement.classList.add("dark"));
  if (shots) { await settled(); await qe.screenshot({ path: join(shots, "quick-entry-dark.png") }); }
  await qe.keyboard.press("Enter");
  const handed = await qe.waitForFunction(() => window.__mockNative.quickEntry.find((c) => c.cmd === "quick_entry_run"), null, { timeout: 5000 })
    .then((h) => h.jsonValue(), () => null);
  check("Enter hands the import of both identifiers to the native side", JSON.stringify(handed?.args) === JSON.stringify({ action: { kind: "import", text: "2401.01234\n10.48550/arXiv.2312.00001" } }), JSON.stringify(handed));
  await qe.evaluate(() => window.__mockNative.emit("quick-entry:open", { target: null, softwareRendered: true }));
  await qe.getByRole("button", { name: "Open Orvanta" }).waitFor();
  check("with no library open the bar says so and offers Open Orvanta", await qe.getByText("No library is open.").isVisible());
  if (shots) { await settled(); await qe.screenshot({ path: join(shots, "quick-entry-no-library-dark.png") }); }
  await qe.keyboard.press("Enter");
  check("Open Orvanta asks the native side to show the app",
    await came(qe.waitForFunction(() => window.__mockNative.quickEntry.some((c) => c.cmd === "quick_entry_open_app"), null, { timeout: 5000 })));
  await qe.close();
  // A note with a long name at 1400 px: the header shows the whole name, and the
  // path only in what room is left.
  {
    const np = await browser.newPage({ viewport: { width: 1400, height: 860 } });
    np.on("pageerror", (e) => errors.push(String(e)));
    await np.goto(`${base}?signedIn=1&lib=1&papers=20`);
    await np.locator(".paper-row").first().waitFor();
    const name = "Reading notes on attention mechanisms in long-context transformers";
    await np.evaluate((n) => {
      const path = "/home/ana/Research Library/notes/" + n + ".md";
      window.__mockNative.files[path] = "# " + n + "\n\ntext\n";
      const h = window.__mockNative.handlers, listed = h.fs_list_dir_tree;
      h.fs_list_dir_tree = (a) => { const t = listed(a); t.children.push({ name: n + ".md", path, isDirectory: false }); return t; };
    }, name);
    await np.locator("#notes-more").click();
    await np.getByRole("menuitem", { name: "Refresh" }).click();
    await np.getByText(name, { exact: true }).click();
    await np.locator(".note-header .note-title").waitFor();
    const fit = await np.evaluate(() => {
      const t = document.querySelector(".note-header .note-title");
      const text = document.createRange();
      text.selectNodeContents(t);
      return { shown: t.getBoundingClientRect().width, whole: text.getBoundingClientRect().width, tip: t.getAttribute("title") };
    });
    check("a long note name fits its header at 1400 px, the path in its tooltip",
      fit.shown >= fit.whole - 1 && fit.tip?.endsWith(`${name}.md`), JSON.stringify(fit));
    if (shots) await np.screenshot({ path: join(shots, "note-long-name.png") });
    // A keychain that refuses the sign-in: its notice is read to the last sentence.
    await np.evaluate(() => {
      window.__mockNative.handlers.secret_store_set = () => { throw "The keyring is locked"; };
      window.localStorage.setItem("paperloom.session.v1", JSON.stringify({ token: `t${Date.now()}` }));
    });
    const toast = np.locator("#toasts .notice", { hasText: "system keychain" });
    const shown = await came(toast.waitFor({ timeout: 8000 }));
    const body = shown ? await toast.locator(".notice-body").evaluate((b) => ({ client: b.clientHeight, scroll: b.scrollHeight })) : null;
    check("the keychain notice shows its whole text", !!body && body.scroll <= body.client + 1, JSON.stringify(body));
    await np.close();
  }
  check("no uncaught page errors", errors.length === 0, errors.join("; "));
  await pdfDarkCheck(check);
} catch (err) {
  failed += 1;
  console.error(err);
} finally {
  await browser.close();
  server.kill();
  rmSync(dir, { recursive: true, force: true });
}
console.log(failed ? `${failed} failed` : "all passed");
process.exit(failed ? 1 : 0);
