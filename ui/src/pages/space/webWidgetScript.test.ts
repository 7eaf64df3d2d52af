// The script that the native side runs in every document of a child web view,
// taken from the native source and run in a jsdom document of its own per case.
import { JSDOM } from "jsdom";
import { describe, expect, it } from "vitest";
import SOURCE from "../../../../app/webviews/widget_script.h?raw";

const SCRIPT = SOURCE.slice(SOURCE.indexOf('R"JS(') + 5, SOURCE.indexOf(')JS"'));

type Win = JSDOM["window"] & { __plInitDone?: boolean };

function page(url = "https://example.org/start", html = "<!doctype html><html><head><title>Real</title></head><body><a id=\"l\" href=\"/next\">n</a><a id=\"b\" href=\"/blank\" target=\"_blank\">b</a></body></html>") {
  const dom = new JSDOM(html, { url, runScripts: "outside-only" });
  const win = dom.window as unknown as Win;
  const opened: string[] = [];
  win.open = (u?: string | URL, target?: string) => { opened.push(`${String(u)} ${target}`); return null; };
  win.eval(SCRIPT);
  const run = (js: string) => win.eval(js) as unknown;
  return { win, doc: win.document, opened, run, dom };
}

const nav = (u: string) => `pl://nav?u=${encodeURIComponent(u)} _blank`;

describe("the web-widget script", () => {
  it("reports the URL at start, on route changes and fragment changes, once each", () => {
    const { win, opened, run } = page();
    expect(opened).toEqual([nav("https://example.org/start")]);
    run("history.pushState({}, '', '/route')");
    run("history.replaceState({}, '', '/route')");
    expect(opened).toEqual([nav("https://example.org/start"), nav("https://example.org/route")]);
    win.location.hash = "#part";
    win.dispatchEvent(new win.HashChangeEvent("hashchange"));
    expect(opened.at(-1)).toBe(nav("https://example.org/route#part"));
    expect(opened).toHaveLength(3);
    expect(run("history.pushState.call(history, {}, '', '/x') === undefined")).toBe(true) // the wrapper answers what the original does
  });

  it("reports nothing for about: documents and runs once per document", () => {
    const blank = page("about:blank");
    expect(blank.opened).toEqual([]);
    const { win, opened } = page();
    win.eval(SCRIPT);
    expect(opened).toHaveLength(1);
    expect(win.__plInitDone).toBe(true);
  });

  it("sends at most one activation per 500 ms", () => {
    const { win, doc, opened } = page();
    let now = 10_000;
    win.Date.now = () => now;  // the page's own clock
    opened.length = 0;
    const press = () => doc.body.dispatchEvent(new win.MouseEvent("mousedown", { bubbles: true }));
    press();
    now = 10_200;
    press();
    expect(opened).toEqual(["pl://activate _blank"]);
    now = 10_800;
    press();
    expect(opened).toEqual(["pl://activate _blank", "pl://activate _blank"]);
  });

  it("turns modifier and middle clicks into new-tab requests and _blank links into windows", () => {
    const { win, doc, opened } = page();
    opened.length = 0;
    const click = (id: string, init: MouseEventInit) => {
      const ev = new win.MouseEvent("click", { bubbles: true, cancelable: true, ...init });
      doc.getElementById(id)!.dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    expect(click("l", { ctrlKey: true })).toBe(true);
    expect(click("l", { metaKey: true })).toBe(true);
    expect(click("l", { button: 1 })).toBe(true);
    expect(click("b", {})).toBe(true);
    const tab = `pl://open?d=tab&u=${encodeURIComponent("https://example.org/next")} _blank`;
    expect(opened).toEqual([tab, tab, tab, "https://example.org/blank _blank"]);
    // A plain click on an ordinary link is the page's own.
    let reached = false;
    doc.addEventListener("click", (e: Event) => { reached = true; e.preventDefault(); });
    expect(click("l", {})).toBe(true);
    expect(reached).toBe(true);
    expect(opened).toHaveLength(4);
  });

  it("keeps URL reports and new tabs on the window.open it found, whatever the page does to it", () => {
    const { win, doc, opened, run } = page();
    run("window.open = function () { throw new Error('page replaced it'); }");
    doc.getElementById("l")!.dispatchEvent(new win.MouseEvent("click", { bubbles: true, cancelable: true, ctrlKey: true }));
    run("history.pushState({}, '', '/after')");
    expect(opened.slice(1)).toEqual([`pl://open?d=tab&u=${encodeURIComponent("https://example.org/next")} _blank`, nav("https://example.org/after")]);
    // The page's throwing replacement is used for activation, and its error stays inside.
    expect(() => doc.body.dispatchEvent(new win.MouseEvent("mousedown", { bubbles: true }))).not.toThrow();
  });

  it("forwards the app's shortcuts through short-lived titles and restores the page's own", async () => {
    const { win, doc } = page();
    const titles: string[] = [];
    const key = (init: KeyboardEventInit) => {
      const ev = new win.KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
      win.dispatchEvent(ev);
      if (doc.title.startsWith("__pl_kbd_v1:")) titles.push(doc.title);
      return ev.defaultPrevented;
    };
    const cases: [KeyboardEventInit, boolean][] = [
      [{ key: "c", code: "KeyC", ctrlKey: true }, false],
      [{ key: "v", code: "KeyV", ctrlKey: true }, false],
      [{ key: "a", code: "KeyA", metaKey: true }, false],
      [{ key: "f", code: "KeyF", ctrlKey: true, altKey: true }, false],
      [{ key: "Shift", code: "ShiftLeft", ctrlKey: true, shiftKey: true }, false],
      [{ key: "I", code: "KeyI", ctrlKey: true, shiftKey: true }, true],
      [{ key: "P", code: "KeyP", metaKey: true, shiftKey: true }, true],
      [{ key: "f", code: "KeyF", ctrlKey: true }, true],
      [{ key: "f", code: "KeyF", metaKey: true }, true],
      [{ key: "Tab", code: "Tab", ctrlKey: true }, true],
    ];
    for (const [init, forwarded] of cases) expect([init.key, key(init)]).toEqual([init.key, forwarded]);
    expect(titles.map((t) => JSON.parse(t.slice("__pl_kbd_v1:".length)).n)).toEqual([1, 2, 3, 4, 5]);
    expect(JSON.parse(titles[2].slice("__pl_kbd_v1:".length))).toEqual({ key: "f", code: "KeyF", ctrl: true, meta: false, shift: false, alt: false, n: 3 });
    await new Promise((r) => win.setTimeout(r, 5));
    expect(doc.title).toBe("Real");
  });

  it("hides the share buttons on the chat sites only, once, also when the head comes late", () => {
    const style = (url: string) => page(url).doc.querySelectorAll("#__pl_hide_share").length;
    expect(style("https://claude.ai/chat/1")).toBe(1);
    expect(style("https://chatgpt.com/c/1")).toBe(1);
    expect(style("https://eu.gemini.google.com/app")).toBe(1);
    expect(style("https://notclaude.ai/")).toBe(0);
    expect(style("https://example.org/")).toBe(0);
    const { doc, win } = page("https://claude.ai/");
    win.eval(SCRIPT);
    expect(doc.querySelectorAll("#__pl_hide_share")).toHaveLength(1);
    expect(doc.getElementById("__pl_hide_share")!.textContent).toContain('button[aria-label="Share" i]');
    expect(doc.getElementById("__pl_hide_share")!.textContent).toMatch(/\{display:none !important;\}$/);

    // No head yet when the script runs: added at DOMContentLoaded.
    const dom = new JSDOM("", { url: "https://chatgpt.com/", runScripts: "outside-only" });
    const w = dom.window as unknown as Win;
    w.open = () => null;
    w.document.documentElement.innerHTML = "";
    w.document.documentElement.remove();
    w.eval(SCRIPT);
    expect(w.document.getElementById("__pl_hide_share")).toBeNull();
    w.document.appendChild(w.document.createElement("html")).appendChild(w.document.createElement("head"));
    w.document.dispatchEvent(new w.Event("DOMContentLoaded"));
    expect(w.document.querySelectorAll("#__pl_hide_share")).toHaveLength(1);
  });

  describe("find in page", () => {
    type State = { query: string; total: number; current: number; capped: boolean };
    const html = `<!doctype html><html><head><title>T</title><style>.x{}</style></head><body>
      <p id="a">Graph kernels and graph <b>neural</b> networks.</p>
      <script>var graph = 1;</script><textarea>graph</textarea>
      <p id="b">GRAPH theory, İstanbul</p></body></html>`;
    const agent = (w: Win) => (w as unknown as { __plFind: { search(q: string, o?: { caseSensitive?: boolean }): State; move(step: number): State; poll(): State; clear(): State } }).__plFind;
    const selected = (w: Win) => String(w.getSelection()?.toString() ?? "");

    it("counts the shown matches, case-folded or exact, and steps through them both ways with wrap-around", () => {
      const { win } = page("https://example.org/", html);
      const f = agent(win);
      expect(f.search("graph")).toEqual({ query: "graph", total: 3, current: 1, capped: false });
      expect(selected(win)).toBe("Graph");
      expect(f.move(1)).toMatchObject({ current: 2 });
      expect(f.move(1)).toMatchObject({ current: 3 });
      expect(selected(win)).toBe("GRAPH");
      expect(f.move(1)).toMatchObject({ current: 1 });
      expect(f.move(-1)).toMatchObject({ current: 3 });
      expect(f.search("graph", { caseSensitive: true })).toMatchObject({ total: 1, current: 1 });
      // Letters whose lower case is longer keep their places.
      expect(f.search("istanbul")).toMatchObject({ total: 0, current: 0 });
      expect(f.search("İstanbul")).toMatchObject({ total: 1 });
      expect(selected(win)).toBe("İstanbul");
      // Pattern characters are matched as typed.
      expect(f.search("kernels and g.aph")).toMatchObject({ total: 0 });
      expect(f.search("(")).toMatchObject({ total: 0 });
      expect(f.search("")).toEqual({ query: "", total: 0, current: 0, capped: false });
      expect(f.move(1)).toMatchObject({ total: 0, current: 0 });
    });

    it("finds again on poll once the page changed, keeping the current match's place, and clears without touching the page", async () => {
      const { win, doc } = page("https://example.org/", html);
      const f = agent(win);
      const before = doc.body.innerHTML;
      f.search("graph");
      f.move(1);
      expect(f.poll()).toMatchObject({ total: 3, current: 2 });
      doc.getElementById("b")!.append(doc.createTextNode(" graph graph"));
      await new Promise((r) => win.setTimeout(r, 0));
      expect(f.poll()).toMatchObject({ query: "graph", total: 5, current: 2 });
      doc.getElementById("a")!.remove();
      await new Promise((r) => win.setTimeout(r, 0));
      expect(f.poll()).toMatchObject({ total: 3, current: 2 });
      expect(f.clear()).toEqual({ query: "", total: 0, current: 0, capped: false });
      expect(selected(win)).toBe("");
      doc.body.append(doc.createTextNode("graph"));
      await new Promise((r) => win.setTimeout(r, 0));
      expect(f.poll()).toMatchObject({ total: 0 });
      expect(doc.body.innerHTML).toBe(before.replace(/<p id="a">.*?<\/p>/s, "").replace("GRAPH theory, İstanbul", "GRAPH theory, İstanbul graph graph") + "graph");
    });

    it("stops counting at a thousand matches and says so", () => {
      const { win } = page("https://example.org/", `<body><p>${"ab ".repeat(1200)}</p></body>`);
      expect(agent(win).search("ab")).toEqual({ query: "ab", total: 1000, current: 1, capped: true });
    });
  });
});
