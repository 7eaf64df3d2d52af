// A web widget: an outside page in a child web view that the native side lays
// over this pane's box. The page is not part of this document, so the box is
// only a placeholder: the view follows it (resize, scroll, window size), hides
// when the tab is not shown and goes away with the pane.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../bridge/api";
import { useServices } from "../../app/services";
import { Icon } from "../../components/Icon";

const KBD_MARKER = "__pl_kbd_v1:";
export const MIN_ZOOM_LEVEL = -3;
export const MAX_ZOOM_LEVEL = 3;

// Labels carry letters, digits and "-", "/", ":", "_" only; one per window and widget.
// The child view each window last made the target of the menu's content zoom.
const activeLabels = new Map<string, string>();
// A pane that went away before its view was made.
const GONE = Symbol("gone");

export function webviewLabel(windowLabel: string, widgetId: string): string {
  return `web-${windowLabel}-${widgetId}`.replace(/[^A-Za-z0-9/:_-]/g, "_");
}

// What the address bar's text means: an address as typed, or https:// before a bare host.
export function addressOf(typed: string): string {
  const t = typed.trim();
  // "host:port" is no scheme; an address with "//" or a scheme without one is.
  if (/^[a-z][a-z0-9+.-]*:\/\//i.test(t) || /^(about|blob|data|file|javascript|mailto):/i.test(t)) return t;
  return `https://${t}`;
}

// Dialogs, the palette and the lock screen are drawn by the page, under a native
// view: while one is up, the views step aside.
const COVERS = ".modal-backdrop, .palette-backdrop, .lock-screen, .privacy-cover";
function useCovered(): boolean {
  const [covered, setCovered] = useState(() => document.querySelector(COVERS) !== null);
  useEffect(() => {
    let frame = 0;
    const check = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => setCovered(document.querySelector(COVERS) !== null));
    };
    const mo = new MutationObserver(check);
    mo.observe(document.body, { childList: true, subtree: true });
    return () => { cancelAnimationFrame(frame); mo.disconnect(); };
  }, []);
  return covered;
}

interface ForwardedKey { key: string; code: string; ctrl: boolean; meta: boolean; shift: boolean; alt: boolean }

// What the page's find agent answers to each call.
export interface FindState { query: string; total: number; current: number; capped: boolean }
export const FIND_POLL_MS = 800;
const FIND_DEBOUNCE_MS = 120;

// The script that calls the page's find agent, answering null where the page
// has none (a document the widget script did not reach).
export function findCall(call: "search", query: string): string;
export function findCall(call: "move", step: 1 | -1): string;
export function findCall(call: "poll" | "clear"): string;
export function findCall(call: string, arg?: unknown): string {
  const args = call === "search" ? `${JSON.stringify(arg)}, { caseSensitive: false }` : call === "move" ? String(arg) : "";
  return `(window.__plFind ? window.__plFind.${call}(${args}) : null)`;
}

export function readFindState(answer: string): FindState | null {
  try {
    const v = JSON.parse(answer) as Partial<FindState> | null;
    if (!v || typeof v.total !== "number" || typeof v.current !== "number") return null;
    return { query: typeof v.query === "string" ? v.query : "", total: v.total, current: v.current, capped: v.capped === true };
  } catch {
    return null;
  }
}

export function findCountText(r: FindState | null): string {
  if (!r || !r.query) return "";
  if (r.total === 0) return "No matches";
  return `${r.current} of ${r.total}${r.capped ? "+" : ""}`;
}

const BLANK = "about:blank";

export function WebPane({ widgetId, config, active: tabActive, onConfig }: {
  widgetId: string;
  config: Record<string, unknown>;
  active: boolean;
  onConfig?: (patch: Record<string, unknown>) => void;
}) {
  const { host, webFind } = useServices();
  const covered = useCovered();
  const active = tabActive && !covered;
  const label = webviewLabel(host.meta.label, widgetId);
  const box = useRef<HTMLDivElement>(null);
  // A new widget opens a blank page and waits for an address: no site is
  // contacted before the user names one.
  const startUrl = typeof config.url === "string" && config.url ? config.url : BLANK;
  const [address, setAddress] = useState(startUrl === BLANK ? "" : startUrl);
  const addressInput = useRef<HTMLInputElement>(null);
  useEffect(() => { if (startUrl === BLANK) addressInput.current?.focus(); }, [startUrl]);
  const [title, setTitle] = useState("");
  const [zoom, setZoom] = useState(typeof config.zoomLevel === "number" ? config.zoomLevel : 0);
  const [problem, setProblem] = useState<string | null>(null);
  const [loadProblem, setLoadProblem] = useState<string | null>(null);
  const [created, setCreated] = useState(false);
  const configRef = useRef({ onConfig, startUrl, zoom });
  configRef.current = { onConfig, startUrl, zoom };
  const activeRef = useRef(active);
  activeRef.current = active;

  const fail = useCallback((what: string) => (err: unknown) => setProblem(`${what}: ${errorText(err)}`), []);

  // Find in page: the bar above the view drives the page's own find agent.
  const [finding, setFinding] = useState(false);
  const [findQuery, setFindQuery] = useState("");
  const [found, setFound] = useState<FindState | null>(null);
  const [findProblem, setFindProblem] = useState<string | null>(null);
  const findInput = useRef<HTMLInputElement>(null);
  const findQueryRef = useRef(findQuery);
  findQueryRef.current = findQuery;
  const openFind = useCallback(() => {
    setFinding(true);
    // Focused once the bar is drawn; a second press selects the text again.
    requestAnimationFrame(() => { findInput.current?.focus(); findInput.current?.select(); });
  }, []);
  const callFind = useCallback(async (js: string): Promise<FindState | null | "failed"> => {
    try {
      const answer = await host.invoke<string>("webview_eval_with_result", { label, js, timeoutMs: 4000 });
      const state = readFindState(answer);
      setFindProblem(state ? null : "This page can't be searched.");
      return state;
    } catch (err) {
      setFindProblem(`The page didn't answer: ${errorText(err)}`);
      return "failed";
    }
  }, [host, label]);
  const search = useCallback(async (q: string) => {
    const r = await callFind(findCall("search", q));
    if (r !== "failed" && findQueryRef.current === q) setFound(r);
  }, [callFind]);
  const step = async (by: 1 | -1) => {
    if (!findQuery) return;
    // A page that moved on searches afresh before stepping.
    if (!found || found.query !== findQuery) return void search(findQuery);
    const r = await callFind(findCall("move", by));
    if (r !== "failed") setFound(r);
  };
  const closeFind = () => {
    setFinding(false);
    setFound(null);
    setFindProblem(null);
    if (created) void callFind(findCall("clear"));
  };
  useEffect(() => {
    if (!finding || !created) return;
    const t = window.setTimeout(() => void search(findQuery), FIND_DEBOUNCE_MS);
    return () => window.clearTimeout(t);
  }, [finding, created, findQuery, search]);
  // The page can change under the search, or load another document: the count
  // follows, and a new document is searched again.
  useEffect(() => {
    if (!finding || !created || !active || !findQuery) return;
    let live = true;
    const t = window.setInterval(() => {
      void callFind(findCall("poll")).then((r) => {
        if (!live || r === "failed" || findQueryRef.current !== findQuery) return;
        if (r && r.query !== findQuery) void search(findQuery);
        else setFound(r);
      });
    }, FIND_POLL_MS);
    return () => { live = false; window.clearInterval(t); };
  }, [finding, created, active, findQuery, callFind, search]);
  useEffect(() => webFind.register(label, { open: openFind, shown: () => activeRef.current }), [webFind, label, openFind]);

  // The box in CSS pixels of the window; the native side scales by the app zoom.
  const rect = useCallback(() => {
    const r = box.current?.getBoundingClientRect();
    return r ? { x: r.left, y: r.top, width: Math.max(1, r.width), height: Math.max(1, r.height) } : null;
  }, []);

  // Create once per pane; destroy with it.
  useEffect(() => {
    let live = true;
    const r = rect();
    if (!r) return;
    // A view this window's earlier page left under the label (the page was
    // reloaded) shows what that page last had: it goes before the pane makes its own.
    host.invoke<string[]>("webview_list_native_labels", {})
      .then((labels) => (Array.isArray(labels) && labels.includes(label) ? host.invoke("webview_destroy", { label }) : null))
      .catch(() => null)
      .then(() => (live ? host.invoke("webview_create", { opts: { label, url: configRef.current.startUrl, ...r } }) : Promise.reject(GONE)))
      .then(async () => {
        if (!live) return;
        setCreated(true);
        if (configRef.current.zoom !== 0) await host.invoke("webview_zoom_set", { label, level: configRef.current.zoom });
        if (!activeRef.current) await host.invoke("webview_set_visible", { label, visible: false });
      })
      .catch((err) => { if (err !== GONE) fail("The page couldn't be opened")(err); });
    const offTitle = host.listen<string>(`webview:title:${label}`, (t) => {
      if (t.startsWith(KBD_MARKER)) {
        // A shortcut the page would have swallowed: the app's own handlers get it.
        try {
          const k = JSON.parse(t.slice(KBD_MARKER.length)) as ForwardedKey;
          webFind.focus(label);
          window.dispatchEvent(new KeyboardEvent("keydown", { key: k.key, code: k.code, ctrlKey: k.ctrl, metaKey: k.meta, shiftKey: k.shift, altKey: k.alt, bubbles: true }));
        } catch { /* not a message of ours */ }
        return;
      }
      setTitle(t);
    });
    const offNav = host.listen<string>(`webview:navigated:${label}`, (u) => {
      if (u === BLANK) return;
      setLoadProblem(null);
      setAddress(u);
      configRef.current.onConfig?.({ url: u });
    });
    // A page the view could not load leaves it blank: the notice says why.
    const offFailed = host.listen<{ url: string; message: string }>(`webview:load-failed:${label}`, (f) => {
      setLoadProblem(f.message);
      if (f.url && f.url !== BLANK) setAddress(f.url);
    });
    const offOpen = host.listen<{ url: string; disposition: string }>(`webview:open-request:${label}`, (req) => {
      // Links that want a window of their own open in the application's browser
      // (the desktop's, where the platform has no browser of the application's).
      if (/^https?:/i.test(req.url)) void host.commands.shellOpenInAppBrowser<null>({ url: req.url }).catch(fail("The link couldn't be opened"));
    });
    return () => {
      live = false;
      offTitle();
      offNav();
      offFailed();
      offOpen();
      void host.invoke("webview_destroy", { label }).catch(() => {});
    };
  }, [host, label, rect, fail, webFind]);

  // The view's own address and zoom, as the native side has them now.
  const refresh = useCallback(async () => {
    const [url, level] = await Promise.all([
      host.invoke<{ url: string }>("webview_get_url", { label }).then((a) => a?.url ?? "", () => ""),
      host.invoke<number>("webview_zoom_get", { label }).catch(() => null),
    ]);
    if (url && url !== BLANK) setAddress(url);
    if (typeof level === "number" && Number.isFinite(level)) setZoom(level);
  }, [host, label]);

  // Follow the box, and hide with the tab.
  useEffect(() => {
    if (!created) return;
    if (!active) {
      void host.invoke("webview_set_visible", { label, visible: false }).catch(() => {});
      return;
    }
    let frame = 0;
    const place = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const r = rect();
        if (r) void host.invoke("webview_set_bounds", { opts: { label, ...r } }).catch(() => {});
      });
    };
    void host.invoke("webview_set_visible", { label, visible: true }).catch(() => {});
    // The shown view takes the menu's content zoom; what the view did while
    // hidden (a zoom from the menu, a navigation) shows in the bar again.
    void host.invoke("webview_set_active", { label }).catch(() => {});
    activeLabels.set(host.meta.label, label);
    void refresh();
    window.addEventListener("focus", refresh);
    place();
    const ro = new ResizeObserver(place);
    if (box.current) ro.observe(box.current);
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, true);
    return () => {
      window.removeEventListener("focus", refresh);
      if (activeLabels.get(host.meta.label) === label) {
        activeLabels.delete(host.meta.label);
        void host.invoke("webview_set_active", {}).catch(() => {});
      }
      cancelAnimationFrame(frame);
      ro.disconnect();
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, true);
    };
  }, [host, label, active, created, rect, refresh]);

  const navigate = (typed: string) => {
    const url = addressOf(typed);
    setProblem(null);
    host.invoke("webview_navigate", { label, url }).then(() => onConfig?.({ url }), fail("The address couldn't be opened"));
  };
  const history = (cmd: "webview_back" | "webview_forward" | "webview_reload") =>
    void host.invoke(cmd, { label }).catch(fail("The page didn't respond"));
  const zoomTo = (level: number) => {
    const next = Math.min(MAX_ZOOM_LEVEL, Math.max(MIN_ZOOM_LEVEL, level));
    host.invoke<number>("webview_zoom_set", { label, level: next }).then((applied) => {
      setZoom(applied);
      onConfig?.({ zoomLevel: applied });
    }, fail("The page couldn't be zoomed"));
  };

  // A picture copied in another program reaches the page as the image file a
  // chat page takes from a paste; text goes through the engine's own Paste.
  const paste = async () => {
    const text = await host.invoke<string | null>("clipboard_read_text", {}).catch(() => null);
    const image = text ? null : await host.invoke<number[] | null>("clipboard_read_image_png", {}).catch(() => null);
    if (image?.length) await host.invoke("clipboard_write_image_png", { bytes: image });
    await host.invoke("webview_paste_to_label", { label });
  };
  // A file of this computer, handed to the page as a pasted file (a PDF to an
  // assistant's chat, say).
  const pasteFile = async () => {
    const path = await host.invoke<string | null>("dialog_select_file", { filters: null });
    if (!path) return;
    await host.invoke("clipboard_write_file_url", { path });
    await host.invoke("webview_paste_to_label", { label });
  };

  // The focus in this pane's own controls counts as the view's; anywhere else in
  // the window it does not.
  const paneRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onFocusIn = (e: FocusEvent) => {
      if (paneRef.current && e.target instanceof Node && paneRef.current.contains(e.target)) {
        webFind.focus(label);
        if (activeLabels.get(host.meta.label) !== label) {
          activeLabels.set(host.meta.label, label);
          void host.invoke("webview_set_active", { label }).catch(() => {});
        }
      }
      else webFind.blur(label);
    };
    document.addEventListener("focusin", onFocusIn);
    return () => document.removeEventListener("focusin", onFocusIn);
  }, [webFind, label, host]);

  return (
    <div className="web-pane" ref={paneRef}>
      <form className="web-bar row" onSubmit={(e) => { e.preventDefault(); navigate(address); }}>
        <button type="button" className="icon-btn" title="Back" aria-label="Back" disabled={!created} onClick={() => history("webview_back")}>←</button>
        <button type="button" className="icon-btn" title="Forward" aria-label="Forward" disabled={!created} onClick={() => history("webview_forward")}>→</button>
        <button type="button" className="icon-btn" title="Reload" aria-label="Reload" disabled={!created} onClick={() => history("webview_reload")}><Icon name="refresh" size={14} /></button>
        <input ref={addressInput} className="input small web-address" aria-label="Address" value={address} spellCheck={false} placeholder="Type an address, e.g. example.org"
          onChange={(e) => setAddress(e.target.value)} onFocus={(e) => e.target.select()} />
        <button type="button" className="btn small" title="Zoom out" aria-label="Zoom out" disabled={!created || zoom <= MIN_ZOOM_LEVEL} onClick={() => zoomTo(zoom - 1)}>−</button>
        <span className="muted small web-zoom" aria-label="Zoom">{Math.round(Math.pow(1.2, zoom) * 100)}%</span>
        <button type="button" className="btn small" title="Zoom in" aria-label="Zoom in" disabled={!created || zoom >= MAX_ZOOM_LEVEL} onClick={() => zoomTo(zoom + 1)}>+</button>
        <button type="button" className="btn small" title="Paste the clipboard into the page" disabled={!created}
          onClick={() => void paste().catch(fail("Couldn't paste"))}>Paste</button>
        <button type="button" className="btn small" title="Choose a file and paste it into the page" disabled={!created}
          onClick={() => void pasteFile().catch(fail("Couldn't paste the file"))}>Paste file…</button>
        <button type="button" className="icon-btn" title="Find in page (Ctrl+F)" aria-label="Find in page" aria-pressed={finding} disabled={!created}
          onClick={() => (finding ? closeFind() : openFind())}><Icon name="search" size={14} /></button>
      </form>
      {finding && (
        <div className="web-find row" role="search" aria-label="Find in page">
          <input ref={findInput} className="input small web-find-input" aria-label="Find in page" placeholder="Find in page" value={findQuery} spellCheck={false}
            onChange={(e) => setFindQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") { e.preventDefault(); void step(e.shiftKey ? -1 : 1); }
              else if (e.key === "Escape") { e.preventDefault(); closeFind(); }
            }} />
          <span className="muted small web-find-count" aria-live="polite">{findProblem ?? findCountText(found)}</span>
          <button type="button" className="icon-btn" title="Previous match (Shift+Enter)" aria-label="Previous match" disabled={!found?.total} onClick={() => void step(-1)}>↑</button>
          <button type="button" className="icon-btn" title="Next match (Enter)" aria-label="Next match" disabled={!found?.total} onClick={() => void step(1)}>↓</button>
          <button type="button" className="icon-btn" title="Close (Escape)" aria-label="Close find" onClick={closeFind}><Icon name="close" size={12} /></button>
        </div>
      )}
      {title && <div className="muted small ellipsis web-title" title={title}>{title}</div>}
      {problem && <p className="error-text small" role="alert">{problem}</p>}
      {loadProblem && (
        <p className="error-text small row web-load-problem" role="alert">
          <span>{loadProblem}</span>
          <button type="button" className="btn small" onClick={() => { setLoadProblem(null); history("webview_reload"); }}>Try again</button>
        </p>
      )}
      <div ref={box} className="web-box" data-webview-label={label} />
    </div>
  );
}
