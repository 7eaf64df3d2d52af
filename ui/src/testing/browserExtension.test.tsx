// The browser extension's scripts (built into the app, written to the managed
// folder) against a small fake of the browser's extension interfaces.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const PREFIX = "../../../app/browser_extension/extension/";
const FILES = import.meta.glob("../../../app/browser_extension/extension/**/*.{js,html}", { query: "?raw", import: "default", eager: true }) as Record<string, string>;

type Listener = (...args: unknown[]) => void;
function fakeChrome(opts: { version?: string; installType?: string } = {}) {
  const local: Record<string, unknown> = {};
  const sync: Record<string, unknown> = {};
  const calls: { name: string; args: unknown[] }[] = [];
  const note = (name: string) => (...args: unknown[]) => { calls.push({ name, args }); };
  const event = () => ({ addListener: vi.fn() as (l: Listener) => void });
  const chrome = {
    runtime: { id: "ext", getManifest: () => ({ version: opts.version ?? "0.3.0" }), getURL: (p: string) => `chrome-extension://ext/${p}`,
      reload: note("reload"), lastError: undefined, onMessage: event(), onInstalled: event(), onStartup: event(), sendMessage: note("sendMessage") },
    management: { getSelf: (cb: (i: { installType: string }) => void) => cb({ installType: opts.installType ?? "development" }), uninstallSelf: note("uninstallSelf") },
    storage: {
      local: { get: (_k: unknown, cb: (v: Record<string, unknown>) => void) => cb({ ...local }), set: (v: Record<string, unknown>, cb?: () => void) => { Object.assign(local, v); cb?.(); }, remove: (k: string) => { delete local[k]; } },
      sync: { get: (_k: unknown, cb: (v: Record<string, unknown>) => void) => cb({ ...sync }), set: (v: Record<string, unknown>, cb?: () => void) => { Object.assign(sync, v); cb?.(); } },
      onChanged: event(),
    },
    notifications: { create: note("notify") },
    tabs: { create: note("tabs.create"), query: (_q: unknown, cb: (t: unknown[]) => void) => cb([{ id: 1, url: "https://arxiv.org/abs/1" }]), sendMessage: () => Promise.resolve(null) },
    action: { setIcon: note("setIcon"), setTitle: note("setTitle"), onClicked: event(), setBadgeText: note("badge") },
    alarms: { get: (_n: string, cb: (a: unknown) => void) => cb(null), create: note("alarm"), onAlarm: event() },
    permissions: { contains: (_p: unknown, cb: (ok: boolean) => void) => cb(false), request: vi.fn((_p: unknown, cb: (ok: boolean) => void) => cb(true)), onAdded: event(), onRemoved: event() },
    scripting: { executeScript: vi.fn(() => Promise.resolve()) },
    commands: { getAll: (cb: (l: unknown[]) => void) => cb([{ name: "pdf-dark-toggle-site", shortcut: "Alt+Shift+D" }]) },
  };
  return { chrome, calls, local, sync };
}

// The scripts' own timers (the popup refreshes itself a moment later) end with
// the test: run after it, in the next test file, they would find no `chrome`.
const timers = new Set<ReturnType<typeof setTimeout>>();
const scriptTimeout = ((fn: () => void, ms?: number) => {
  const id = setTimeout(() => { timers.delete(id); fn(); }, ms);
  timers.add(id);
  return id;
}) as typeof setTimeout;

// Runs one script as the browser would, with `module` to hand back what it defines.
function load<T>(file: string): T {
  const text = FILES[PREFIX + file];
  if (text === undefined) throw new Error(`no extension file ${file}`);
  const module = { exports: {} as unknown };
  const dir = file.includes("/") ? file.slice(0, file.lastIndexOf("/") + 1) : "";
  const req = (p: string) => load(dir + p.replace(/^\.\//, ""));
  new Function("module", "require", "setTimeout", text)(module, req, scriptTimeout);
  return module.exports as T;
}

type Fetch = (url: string, init?: RequestInit) => Promise<Response>;
const json = (v: unknown, status = 200) => Promise.resolve(new Response(JSON.stringify(v), { status }));

let env: ReturnType<typeof fakeChrome>;
beforeEach(() => {
  env = fakeChrome();
  vi.stubGlobal("chrome", env.chrome);
});
afterEach(() => {
  for (const id of timers) clearTimeout(id);
  timers.clear();
  vi.unstubAllGlobals();
});

describe("the import client", () => {
  it("classifies pages as the bridge expects", () => {
    const imp = load<{ classify(u: string): string | null }>("background.js");
    expect(imp.classify("https://export.arxiv.org/abs/2401.1")).toBe("arxiv");
    expect(imp.classify("https://openreview.net/forum?id=x")).toBe("openreview");
    expect(imp.classify("https://proceedings.mlr.press/v202/")).toBeNull();
    expect(imp.classify("https://proceedings.mlr.press/v202/smith23a.html")).toBe("pmlr");
    expect(imp.classify("not a link")).toBeNull();
  });

  it("hands a page to the bridge, and opens the launcher when the app is not running", async () => {
    const imp = load<{ runImport(u: string): Promise<Record<string, unknown>> }>("background.js");
    const seen: { url: string; init?: RequestInit }[] = [];
    vi.stubGlobal("fetch", ((url, init) => { seen.push({ url, init }); return json({ ok: true, code: "queued", kind: "arxiv" }); }) as Fetch);
    expect(await imp.runImport("https://arxiv.org/abs/2401.1")).toMatchObject({ ok: true });
    expect(seen[0].url).toBe("http://127.0.0.1:53117/import");
    expect(JSON.parse(String(seen[0].init?.body))).toEqual({ url: "https://arxiv.org/abs/2401.1" });
    expect(env.calls.find((c) => c.name === "notify")?.args[1]).toMatchObject({ title: "Confirm import in Orvanta", message: "arxiv.org/abs/2401.1" });

    vi.stubGlobal("fetch", (() => Promise.reject(new TypeError("Failed to fetch"))) as Fetch);
    const launched = await imp.runImport("https://arxiv.org/abs/2401.2");
    expect(launched).toMatchObject({ ok: false, code: "launching" });
    expect(env.calls.find((c) => c.name === "tabs.create")?.args[0]).toEqual({ url: "chrome-extension://ext/launch.html?u=https%3A%2F%2Farxiv.org%2Fabs%2F2401.2" });
    expect(await imp.runImport("https://example.com/")).toMatchObject({ ok: false, error: "unsupported page" });
  });

  it("words the popup's status after a Send", () => {
    const popup = load<{ sendResult(a: unknown): { text: string; again: boolean }; footerText(s: unknown): string }>("popup.js");
    expect(popup.sendResult({ ok: false, code: "launching" }).text).toBe("Launching Orvanta — confirm there once it opens.");
    expect(popup.sendResult(undefined)).toEqual({ text: "No response from extension.", again: true });
    expect(popup.sendResult({ ok: true }).text).toBe("Opened in Orvanta — confirm there.");
    expect(popup.footerText({ ok: true, lastRoot: "/lib" })).toBe("Workspace: /lib");
    expect(popup.footerText({ ok: false })).toBe("Orvanta desktop app not running.");
  });
});

describe("the update check", () => {
  type Updates = { check(force?: boolean): Promise<Record<string, unknown>>; notesBetween(a: string, b: string): unknown[]; isNewer(a: string, b: string): boolean; header(t: string, m: boolean): string };
  it("offers the app's newer version to an unmanaged folder copy", async () => {
    env = fakeChrome({ version: "0.2.0" });
    vi.stubGlobal("chrome", env.chrome);
    const headers: string[] = [];
    vi.stubGlobal("fetch", ((url: string, init?: RequestInit) => {
      if (url.endsWith("/manifest.json")) return json({ version: "0.2.0" });
      if (url.endsWith("/orvanta-managed.json")) return json(null, 404);
      if (url.endsWith("/status")) { headers.push(String((init?.headers as Record<string, string>)["X-Orvanta-Extension"])); return json({ version: "1.0", extension: { version: "0.3.0", managedCopySeen: false } }); }
      if (url.endsWith("/extensions/latest.json")) return json({ chrome: { version: "0.3.0" } });
      return Promise.reject(new Error("no"));
    }) as Fetch);
    const U = load<Updates>("updates.js");
    const state = await U.check(true);
    expect(state).toMatchObject({ current: "0.2.0", managed: false, available: { version: "0.3.0", via: "app" }, duplicate: false });
    expect(headers[0]).toBe("chrome/0.2.0; install=development; managed=0");
    expect(env.calls.find((c) => c.name === "setTitle")?.args[0]).toEqual({ title: "Send to Orvanta (version 0.3.0 is available)" });
    expect(U.notesBetween("0.2.5", "0.3.0")).toHaveLength(1);
    expect(U.notesBetween("0.3.0", "0.3.1")).toHaveLength(0);
    expect(U.isNewer("0.10.0", "0.9.9")).toBe(true);
  });

  it("reloads into a newer folder once, not again for ten minutes", async () => {
    env = fakeChrome({ version: "0.3.0" });
    vi.stubGlobal("chrome", env.chrome);
    vi.stubGlobal("fetch", ((url: string) => {
      if (url.endsWith("/manifest.json")) return json({ version: "0.3.1" });
      if (url.endsWith("/orvanta-managed.json")) return json({});
      return json({ version: "1.0", extension: { version: "0.3.1", managedCopySeen: true } });
    }) as Fetch);
    const U = load<Updates>("updates.js");
    expect(await U.check(false)).toEqual({ updating: "0.3.1" });
    const again = await U.check(false);
    expect(again).toMatchObject({ managed: true, available: null });
    expect(env.calls.filter((c) => c.name === "reload")).toHaveLength(1);
  });
});

describe("PDF dark mode", () => {
  type Common = { normalize(r: unknown): Record<string, unknown>; forwardFilter(s: unknown): string; inverseFilter(s: unknown): string; toolbarShown(w: number, h: number, hash: string): boolean };
  it("reads stored settings by their limits and writes the filters", () => {
    const D = load<Common>("pdf-dark/common.js");
    const s = D.normalize({ brightness: 2, mode: "neon", contrast: Number.NaN, toolbarHeight: 80.6, disabledSites: ["a", 3] });
    expect(s).toMatchObject({ brightness: 1.4, mode: "invert", contrast: 1, toolbarHeight: 81, disabledSites: ["a"], enabled: true, engine: "overlay" });
    expect(D.forwardFilter({ ...s, brightness: 1.2, contrast: 1 })).toBe("invert(1) hue-rotate(180deg) brightness(1.2)");
    expect(D.inverseFilter({ ...s, brightness: 1.25, contrast: 0.8 })).toBe("contrast(1.2500) brightness(0.8000) hue-rotate(-180deg) invert(1)");
    expect(D.toolbarShown(200, 400, "")).toBe(false);
    expect(D.toolbarShown(800, 600, "#page=2&toolbar=0")).toBe(false);
    expect(D.toolbarShown(800, 600, "#page=2")).toBe(true);
  });

  it("switching it on in the popup asks for the access, then stores the switch", async () => {
    const html = FILES[PREFIX + "popup.html"];
    document.body.innerHTML = html.slice(html.indexOf("<body>") + 6, html.indexOf("<script"));
    vi.stubGlobal("OrvantaPdfDark", load("pdf-dark/common.js"));
    const P = load<{ start(d: Document): void; statusText(g: boolean, s: unknown, p: unknown): string }>("pdf-dark/popup.js");
    P.start(document);
    await new Promise((r) => setTimeout(r, 0));
    expect(document.getElementById("pdf-status")!.textContent).toMatch(/^Off\. Switching it on asks Chrome/);
    const on = document.getElementById("pdf-on") as HTMLInputElement;
    on.checked = true;
    on.dispatchEvent(new Event("change"));
    expect(env.chrome.permissions.request).toHaveBeenCalledWith({ origins: ["<all_urls>"] }, expect.any(Function));
    await new Promise((r) => setTimeout(r, 0));
    expect(env.sync["pdfDark.enabled"]).toBe(true);
    expect(P.statusText(true, { enabled: true }, { isPdf: true, active: false })).toBe("PDF found. Switched off for this site.");
  });
});
