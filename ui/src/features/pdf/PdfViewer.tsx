// A PDF on canvas, through pdf.js's viewer: only the pages in sight (and the
// next one) are drawn, each with a text layer for selection and search hits.
// Highlights and notes are drawn over the pages from the document's
// annotations; the view itself never writes anything.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { colorName, type Annotations, type Rect } from "../../formats/annotations";
import type { KV } from "../../formats/prefs";
import { PagePeek, type PagePeekHandle } from "./PagePeek";
import { PdfSidePanel } from "./PdfSidePanel";
import { destFromHref, drawPage, PeekImages, resolveDest, type Dest, type PeekTarget, type PreviewCache } from "./pagePeek";
import { mergeLineRects, pointOnPage, toPageRects } from "./geometry";
import { DOCUMENT_OPTIONS, loadPdfjs, pdfWorker, type PdfViewerLib } from "./pdfjs";
import "./pdf.css";
import { followTextDrags } from "./textSelection";
import { stepZoom, wheelZoom, zoomKey, zoomLabel, type ZoomValue } from "./zoom";

export interface ViewerPrefs {
  scrollMode: number; // vertical, horizontal, wrapped, page by page
  spreadMode: number; // single pages, spreads from odd pages, spreads from even pages
  pageTheme: "auto" | "dark" | "light";
  zoomSensitivity: number;
}

export interface PdfViewerProps {
  data: Uint8Array;
  initialPage: number; // from 0
  annotations: Annotations;
  prefs: ViewerPrefs;
  active: boolean;
  onPrefs(change: Partial<ViewerPrefs>): void;
  onPageChange(page: number): void;
  // Without these the viewer offers no highlighting or notes (a built LaTeX PDF
  // is replaced at every build, so nothing could keep them).
  onHighlight?(h: { page: number; rects: Rect[]; text: string }): void;
  onNote?(n: { page: number; x: number; y: number }): void;
  onSelectAnnotation?(id: string): void;
  onFirstPaint?(): void;
  // A page to show, asked from outside (the annotations list); a new nonce asks again.
  jump?: { page: number; nonce: number } | null;
  // A plain click on a page (not placing a note): where, as fractions of the page,
  // with the page's size in PDF points (SyncTeX's reverse search).
  onPoint?(p: { page: number; x: number; y: number; width: number; height: number }): void;
  // The floating page preview over internal links and the page box, its images
  // kept in the preview cache under the file's path; without it, no previews.
  peek?: { sourcePath: string | null; cache: PreviewCache | null; kv: KV };
}

interface OpenPeek {
  target: PeekTarget;
  anchor: HTMLElement;
  from: "link" | "page-box";
  dest: Dest | null;
  // Opened by the pointer resting on a link: it goes when the pointer does.
  hover: boolean;
}

// A link that leads within the document, as pdf.js draws it.
const internalLink = (t: EventTarget | null) =>
  (t instanceof Element ? t.closest<HTMLAnchorElement>("[data-internal-link] > a[href^='#']") : null);
const HOVER_OPEN_MS = 350, HOVER_CLOSE_MS = 300, TYPED_PAGE_MS = 200;

type Viewer = InstanceType<PdfViewerLib["PDFViewer"]>;
type Bus = InstanceType<PdfViewerLib["EventBus"]>;

const SCROLL_MODES = ["Vertical", "Horizontal", "Wrapped", "Single page"];
const SPREAD_MODES = ["No spreads", "Odd spreads", "Even spreads"];
const ZOOM_CHOICES: ZoomValue[] = ["page-width", "page-fit", 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4];
const FIND_FOUND = 0, FIND_NOT_FOUND = 1, FIND_WRAPPED = 2;

function paintPage(pageDiv: HTMLElement, page: number, annotations: Annotations): void {
  let layer = pageDiv.querySelector<HTMLElement>(":scope > .pl-annotations");
  if (!layer) {
    layer = document.createElement("div");
    layer.className = "pl-annotations";
    pageDiv.append(layer);
  }
  layer.replaceChildren();
  for (const h of annotations.highlights) {
    if (h.page !== page) continue;
    for (const r of h.rects) {
      const el = document.createElement("div");
      el.className = `pl-hl pl-color-${colorName(h.color)}`;
      el.dataset.annotationId = h.id;
      Object.assign(el.style, { left: `${r.x * 100}%`, top: `${r.y * 100}%`, width: `${r.w * 100}%`, height: `${r.h * 100}%` });
      layer.append(el);
    }
  }
  for (const n of annotations.freeText) {
    if (n.page !== page) continue;
    const el = document.createElement("div");
    el.className = `pl-note pl-color-${colorName(n.color)}`;
    el.dataset.annotationId = n.id;
    el.textContent = n.text || "Note";
    el.title = n.text;
    Object.assign(el.style, { left: `${n.x * 100}%`, top: `${n.y * 100}%` });
    layer.append(el);
  }
}

export function PdfViewer(props: PdfViewerProps) {
  const containerRef = useRef<HTMLDivElement>(null);
  const viewerRef = useRef<HTMLDivElement>(null);
  const findRef = useRef<HTMLInputElement>(null);
  const viewer = useRef<Viewer | null>(null);
  const bus = useRef<Bus | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const [status, setStatus] = useState<"loading" | "ready" | "error">("loading");
  const [error, setError] = useState<string | null>(null);
  const [pageCount, setPageCount] = useState(0);
  const [sidePanel, setSidePanel] = useState(false);
  const [page, setPage] = useState(props.initialPage + 1);
  const [pageInput, setPageInput] = useState(String(props.initialPage + 1));
  const [zoom, setZoom] = useState<{ value: ZoomValue; scale: number }>({ value: "page-width", scale: 1 });
  const [query, setQuery] = useState("");
  const [found, setFound] = useState<{ current: number; total: number; state: number | null }>({ current: 0, total: 0, state: null });
  const [placing, setPlacing] = useState(false);
  const [hasSelection, setHasSelection] = useState(false);
  const [viewMenu, setViewMenu] = useState(false);
  const placingRef = useRef(placing);
  placingRef.current = placing;
  const viewRef = useRef<HTMLDivElement>(null);
  const pageInputRef = useRef<HTMLInputElement>(null);
  const peekRef = useRef<PagePeekHandle>(null);
  const docRef = useRef<{ numPages: number; getDestination(n: string): Promise<unknown[] | null>; getPageIndex(r: { num: number; gen: number }): Promise<number>; getPage(n: number): Promise<{ view: number[] }> } | null>(null);
  const linkRef = useRef<{ goToDestination(d: Dest): Promise<void> } | null>(null);
  const [peekImages, setPeekImages] = useState<PeekImages | null>(null);
  const [peek, setPeekState] = useState<OpenPeek | null>(null);
  const peekNow = useRef<OpenPeek | null>(null);
  const setPeek = useCallback((p: OpenPeek | null) => {
    peekNow.current = p;
    setPeekState(p);
  }, []);
  const timers = useRef<{ open?: ReturnType<typeof setTimeout>; close?: ReturnType<typeof setTimeout> }>({});
  // The link focus goes back to as a preview closes: it opens none.
  const refocused = useRef<Element | null>(null);

  useEffect(() => {
    const container = containerRef.current, viewerDiv = viewerRef.current;
    if (!container || !viewerDiv) return;
    let cancelled = false;
    let firstPainted = false;
    let task: { destroy(): Promise<void> } | null = null;
    setStatus("loading");
    (async () => {
      const { lib, viewer: v } = await loadPdfjs();
      if (cancelled) return;
      // Steps of the opening, for the first-page benchmark to break its figure down.
      performance.mark("pdf-library-ready");
      const eventBus = new v.EventBus();
      const linkService = new v.PDFLinkService({ eventBus });
      const findController = new v.PDFFindController({ eventBus, linkService });
      const pdfViewer = new v.PDFViewer({
        container, viewer: viewerDiv, eventBus, linkService, findController,
        textLayerMode: 1, annotationMode: lib.AnnotationMode.ENABLE, removePageBorders: false,
      });
      linkService.setViewer(pdfViewer);
      viewer.current = pdfViewer;
      bus.current = eventBus;
      eventBus.on("pagesinit", () => {
        const p = latest.current;
        pdfViewer.scrollMode = p.prefs.scrollMode;
        pdfViewer.spreadMode = p.prefs.spreadMode;
        pdfViewer.currentScaleValue = "page-width";
        const start = Math.min(p.initialPage + 1, pdfViewer.pagesCount);
        if (start > 1) pdfViewer.currentPageNumber = start;
        performance.mark("pdf-pages-ready");
        setStatus("ready");
      });
      eventBus.on("pagechanging", (e: { pageNumber: number }) => {
        setPage(e.pageNumber);
        setPageInput(String(e.pageNumber));
        latest.current.onPageChange(e.pageNumber - 1);
      });
      eventBus.on("scalechanging", (e: { scale: number; presetValue?: string }) => {
        const preset = e.presetValue === "page-width" || e.presetValue === "page-fit" ? e.presetValue : null;
        setZoom({ value: preset ?? e.scale, scale: e.scale });
      });
      eventBus.on("pagerender", () => {
        if (!firstPainted) performance.mark("pdf-page-started");
      });
      eventBus.on("pagerendered", (e: { pageNumber: number; source: { div: HTMLElement } }) => {
        paintPage(e.source.div, e.pageNumber - 1, latest.current.annotations);
        e.source.div.dataset.rendered = "1";
        if (!firstPainted) {
          firstPainted = true;
          performance.mark("pdf-page-drawn");
          requestAnimationFrame(() => latest.current.onFirstPaint?.());
        }
      });
      eventBus.on("updatefindmatchescount", (e: { matchesCount: { current: number; total: number } }) => {
        setFound((f) => ({ ...f, current: e.matchesCount.current, total: e.matchesCount.total }));
      });
      eventBus.on("updatefindcontrolstate", (e: { state: number; matchesCount: { current: number; total: number } }) => {
        setFound({ state: e.state, current: e.matchesCount?.current ?? 0, total: e.matchesCount?.total ?? 0 });
      });
      // The loader takes the bytes over to its worker; the caller keeps its own.
      const worker = await pdfWorker();
      const loading = lib.getDocument({ data: props.data.slice(), worker, ...DOCUMENT_OPTIONS });
      task = loading;
      const doc = await loading.promise;
      if (cancelled) return;
      performance.mark("pdf-document-ready");
      // "page" when the worker could not start and the page does its work.
      container.dataset.worker = typeof Worker !== "undefined" && worker.port instanceof Worker ? "thread" : "page";
      pdfViewer.setDocument(doc);
      linkService.setDocument(doc, null);
      findController.setDocument(doc);
      setPageCount(doc.numPages);
      docRef.current = doc as unknown as typeof docRef.current;
      linkRef.current = linkService as unknown as typeof linkRef.current;
      const peekWith = latest.current.peek;
      if (peekWith) setPeekImages(new PeekImages((n) => drawPage(doc, n), peekWith.sourcePath, peekWith.cache));
    })().catch((err: unknown) => {
      if (cancelled) return;
      setStatus("error");
      setError(err instanceof Error ? err.message : String(err));
    });
    return () => {
      cancelled = true;
      docRef.current = null;
      linkRef.current = null;
      setPeekImages(null);
      setPeek(null);
      const v = viewer.current;
      viewer.current = null;
      bus.current = null;
      v?.cleanup();
      void task?.destroy();
    };
    // A new document is a new viewer; everything else is applied to the running one.
  }, [props.data]);

  useEffect(() => {
    const v = viewer.current;
    if (!v || status !== "ready" || !props.jump) return;
    v.currentPageNumber = Math.min(Math.max(1, props.jump.page + 1), v.pagesCount);
  }, [props.jump, status]);

  useEffect(() => {
    if (!viewMenu) return;
    const away = (e: MouseEvent) => {
      if (!(e.target as Element | null)?.closest?.(".pdf-view-menu")) setViewMenu(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [viewMenu]);

  // A tab brought to the front takes the keys (zoom, find) at once.
  useEffect(() => {
    if (props.active && status === "ready" && !containerRef.current?.contains(document.activeElement)) containerRef.current?.focus({ preventScroll: true });
  }, [props.active, status]);

  // The modes follow the preferences.
  useEffect(() => {
    const v = viewer.current;
    if (!v || status !== "ready") return;
    if (v.scrollMode !== props.prefs.scrollMode) v.scrollMode = props.prefs.scrollMode;
    if (v.spreadMode !== props.prefs.spreadMode) v.spreadMode = props.prefs.spreadMode;
  }, [props.prefs.scrollMode, props.prefs.spreadMode, status]);

  // Annotations drawn again on every page when they change.
  useEffect(() => {
    const v = viewer.current;
    if (!v || status !== "ready") return;
    for (let i = 0; i < v.pagesCount; i++) {
      const pv = v.getPageView(i) as { div?: HTMLElement } | undefined;
      if (pv?.div) paintPage(pv.div, i, props.annotations);
    }
  }, [props.annotations, status]);

  // A fit follows the size of the pane.
  useEffect(() => {
    const el = containerRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      const v = viewer.current;
      if (!v || !v.pagesCount || el.clientWidth === 0) return;
      const preset = v.currentScaleValue;
      if (preset === "page-width" || preset === "page-fit" || preset === "auto") v.currentScaleValue = preset;
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Ctrl and the wheel zoom; the listener may not be passive to keep the page from scrolling.
  useEffect(() => {
    const el = containerRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const v = viewer.current;
      if (!v || !(e.ctrlKey || e.metaKey)) return;
      e.preventDefault();
      v.currentScale = wheelZoom(v.currentScale, e.deltaY, latest.current.prefs.zoomSensitivity);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  // Drags over the text select line by line; a note being placed takes the clicks.
  useEffect(() => {
    const el = containerRef.current;
    return el ? followTextDrags(el, () => !placingRef.current) : undefined;
  }, []);

  useEffect(() => {
    const onSel = () => {
      const sel = document.getSelection();
      const el = containerRef.current;
      setHasSelection(!!sel && !sel.isCollapsed && !!el && sel.rangeCount > 0 && el.contains(sel.getRangeAt(0).commonAncestorContainer));
    };
    document.addEventListener("selectionchange", onSel);
    return () => document.removeEventListener("selectionchange", onSel);
  }, []);

  // ---- the page preview ----

  const clearTimers = () => {
    clearTimeout(timers.current.open);
    clearTimeout(timers.current.close);
  };

  const closePeek = useCallback((returnFocus: boolean) => {
    const p = peekNow.current;
    clearTimeout(timers.current.open);
    clearTimeout(timers.current.close);
    if (!p) return;
    setPeek(null);
    if (returnFocus && p.anchor.isConnected) {
      refocused.current = p.anchor;
      p.anchor.focus({ preventScroll: true });
    }
  }, [setPeek]);

  // A preview opened by the pointer goes a moment after the pointer has left
  // both the link and the preview, unless the keyboard is in it.
  const closeSoon = useCallback(() => {
    clearTimeout(timers.current.close);
    timers.current.close = setTimeout(() => {
      const p = peekNow.current;
      if (p?.hover && !peekRef.current?.contains(document.activeElement)) setPeek(null);
    }, HOVER_CLOSE_MS);
  }, [setPeek]);

  useEffect(() => {
    const el = containerRef.current;
    if (!el || !peekImages) return;
    let asked = 0;
    const open = async (a: HTMLAnchorElement, hover: boolean) => {
      const dest = destFromHref(a.getAttribute("href"));
      const doc = docRef.current;
      if (!dest || !doc) return;
      const ask = ++asked;
      const target = await resolveDest(doc, dest).catch((err: unknown) => {
        console.warn("[pdf-peek] a link's destination could not be read:", err);
        return null;
      });
      if (ask !== asked || !target || !a.isConnected) return;
      const now = peekNow.current;
      // The keyboard's preview stays one when the pointer passes over its link.
      setPeek({ target, anchor: a, from: "link", dest, hover: hover && !(now?.anchor === a && !now.hover) });
    };
    const over = (e: MouseEvent) => {
      const a = internalLink(e.target);
      if (!a) return;
      clearTimers();
      if (peekNow.current?.anchor === a) return;
      timers.current.open = setTimeout(() => void open(a, true), HOVER_OPEN_MS);
    };
    const out = (e: MouseEvent) => {
      const a = internalLink(e.target);
      if (!a || a.contains(e.relatedTarget as Node | null)) return;
      clearTimeout(timers.current.open);
      if (peekNow.current?.hover) closeSoon();
    };
    const focusIn = (e: FocusEvent) => {
      const a = internalLink(e.target);
      if (!a) return;
      // A click focuses the link too; only the keyboard's focus opens a preview.
      if (refocused.current === a || !a.matches(":focus-visible")) {
        refocused.current = null;
        return;
      }
      clearTimers();
      void open(a, false);
    };
    const focusOut = (e: FocusEvent) => {
      const a = internalLink(e.target);
      const p = peekNow.current;
      if (!a || p?.anchor !== a || p.hover || peekRef.current?.contains(e.relatedTarget as Node | null)) return;
      setPeek(null);
    };
    el.addEventListener("mouseover", over);
    el.addEventListener("mouseout", out);
    el.addEventListener("focusin", focusIn);
    el.addEventListener("focusout", focusOut);
    return () => {
      asked += 1;
      clearTimers();
      el.removeEventListener("mouseover", over);
      el.removeEventListener("mouseout", out);
      el.removeEventListener("focusin", focusIn);
      el.removeEventListener("focusout", focusOut);
    };
  }, [peekImages, closeSoon, setPeek]);

  // A tab sent to the back takes its preview away.
  useEffect(() => {
    if (!props.active) closePeek(false);
  }, [props.active, closePeek]);

  // A page number typed into the page box shows that page before Enter goes there.
  const peekTypedPage = (text: string) => {
    clearTimeout(timers.current.open);
    const n = Number(text);
    const input = pageInputRef.current;
    if (!peekImages || !input || !text || !Number.isInteger(n) || n < 1 || n > pageCount || n === page) {
      if (peekNow.current?.from === "page-box") setPeek(null);
      return;
    }
    timers.current.open = setTimeout(() => setPeek({ target: { page: n, y: 0 }, anchor: input, from: "page-box", dest: null, hover: false }), TYPED_PAGE_MS);
  };

  const goToPeek = () => {
    const p = peekNow.current;
    if (!p) return;
    closePeek(false);
    if (p.dest && linkRef.current) void linkRef.current.goToDestination(p.dest);
    else goTo(p.target.page);
    containerRef.current?.focus({ preventScroll: true });
  };

  const setZoomValue = useCallback((value: ZoomValue) => {
    const v = viewer.current;
    if (!v) return;
    if (typeof value === "number") v.currentScale = value;
    else v.currentScaleValue = value;
  }, []);

  const step = useCallback((dir: 1 | -1) => {
    const v = viewer.current;
    if (v) v.currentScale = stepZoom(v.currentScale, dir);
  }, []);

  const goTo = (n: number) => {
    const v = viewer.current;
    if (!v || !v.pagesCount) return;
    const target = Math.min(Math.max(1, Math.round(n)), v.pagesCount);
    v.currentPageNumber = target;
    setPageInput(String(target));
  };

  const find = (type: "" | "again", previous = false, text = query) => {
    if (!bus.current) return;
    if (!text) {
      bus.current.dispatch("findbarclose", { source: null });
      setFound({ current: 0, total: 0, state: null });
      return;
    }
    bus.current.dispatch("find", {
      source: null, type, query: text, caseSensitive: false, entireWord: false, highlightAll: true,
      findPrevious: previous, matchDiacritics: false,
    });
  };

  const highlightSelection = () => {
    const sel = document.getSelection();
    const viewerDiv = viewerRef.current;
    if (!sel || sel.isCollapsed || !sel.rangeCount || !viewerDiv) return;
    const range = sel.getRangeAt(0);
    if (!viewerDiv.contains(range.commonAncestorContainer)) return;
    const text = sel.toString().replace(/\s+/g, " ").trim();
    if (!text) return;
    const clientRects = [...range.getClientRects()].map((r) => ({ left: r.left, top: r.top, width: r.width, height: r.height }));
    for (const pageEl of viewerDiv.querySelectorAll<HTMLElement>(".page")) {
      const box = (pageEl.querySelector(".canvasWrapper") ?? pageEl).getBoundingClientRect();
      // The text layer's end marker spans the page; a line is never that tall.
      const rects = mergeLineRects(toPageRects(clientRects, box).filter((r) => r.h < 0.1));
      if (rects.length) props.onHighlight?.({ page: Number(pageEl.dataset.pageNumber) - 1, rects, text });
    }
    sel.removeAllRanges();
  };

  const onClick = (e: React.MouseEvent) => {
    const target = e.target as HTMLElement;
    // The library's own marks; pdf.js gives its link areas the same attribute.
    const note = target.closest<HTMLElement>(".pl-annotations [data-annotation-id]");
    if (note && !placing) {
      props.onSelectAnnotation?.(note.dataset.annotationId!);
      return;
    }
    if (!placing && !props.onPoint) return;
    const pageEl = target.closest<HTMLElement>(".page");
    if (!pageEl) return;
    const box = (pageEl.querySelector(".canvasWrapper") ?? pageEl).getBoundingClientRect();
    const at = pointOnPage(e.clientX, e.clientY, box);
    if (!at) return;
    if (!placing) {
      const index = Number(pageEl.dataset.pageNumber) - 1;
      const view = (viewer.current?.getPageView(index) as { pdfPage?: { view?: number[] } } | undefined)?.pdfPage?.view;
      const [x0, y0, x1, y1] = view ?? [0, 0, box.width, box.height];
      props.onPoint?.({ page: index, ...at, width: x1 - x0, height: y1 - y0 });
      return;
    }
    setPlacing(false);
    props.onNote?.({ page: Number(pageEl.dataset.pageNumber) - 1, ...at });
  };

  const onKeyDown = (e: ReactKeyboardEvent) => {
    const k = zoomKey(e);
    if (k) {
      e.preventDefault();
      e.stopPropagation();
      if (k === "reset") setZoomValue("page-width");
      else step(k === "in" ? 1 : -1);
      return;
    }
    if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "f") {
      e.preventDefault();
      e.stopPropagation();
      findRef.current?.focus();
      findRef.current?.select();
    } else if (e.key === "Escape" && peekNow.current) {
      e.preventDefault();
      closePeek(!!peekRef.current?.contains(document.activeElement));
    } else if (e.key === "Escape" && placing) {
      setPlacing(false);
    } else if (e.key === "ArrowDown" && e.altKey && peekNow.current) {
      // Into the preview, to scroll it, resize it or go to its page.
      e.preventDefault();
      peekRef.current?.focus();
    }
  };

  const zoomOptions = ZOOM_CHOICES.some((z) => z === zoom.value) ? ZOOM_CHOICES : [...ZOOM_CHOICES, zoom.value];
  const findStatus = !query || found.state === null ? "" : found.state === FIND_NOT_FOUND ? "Not found"
    : found.total ? `${found.current} of ${found.total}${found.state === FIND_WRAPPED ? " (wrapped)" : ""}` : found.state === FIND_FOUND ? "Found" : "…";

  return (
    <div ref={viewRef} className={`pdf-view pdf-theme-${props.prefs.pageTheme}`} data-status={status} data-page={page} data-page-count={pageCount} onKeyDown={onKeyDown}>
      <div className="pdf-toolbar" role="toolbar" aria-label="Document view">
        <span className="pdf-pages">
          <input ref={pageInputRef} className="pdf-page-input" aria-label="Page" value={pageInput} inputMode="numeric" size={3}
            title={peekImages ? "Type a page number to preview it; Enter goes there" : undefined}
            aria-keyshortcuts={peekImages ? "ArrowDown" : undefined}
            onChange={(e) => {
              const text = e.target.value.replace(/\D/g, "");
              setPageInput(text);
              peekTypedPage(text);
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                closePeek(false);
                goTo(Number(pageInput) || 1);
              } else if (e.key === "Escape" && peekNow.current?.from === "page-box") {
                e.stopPropagation();
                closePeek(false);
                setPageInput(String(page));
              } else if (e.key === "ArrowDown" && peekNow.current?.from === "page-box") {
                e.preventDefault();
                e.stopPropagation();
                peekRef.current?.focus();
              }
            }}
            onFocus={(e) => e.target.select()}
            onBlur={(e) => {
              setPageInput(String(page));
              if (peekNow.current?.from === "page-box" && !peekRef.current?.contains(e.relatedTarget)) closePeek(false);
            }} />
          <span className="muted small">of {pageCount || "…"}</span>
        </span>
        <span className="sep" />
        <button className="icon-btn" title="Zoom out (Ctrl+-)" aria-label="Zoom out" onClick={() => step(-1)}>−</button>
        <select className="pdf-zoom" aria-label="Zoom" value={String(zoom.value)}
          onChange={(e) => setZoomValue(e.target.value === "page-width" || e.target.value === "page-fit" ? e.target.value : Number(e.target.value))}>
          {zoomOptions.map((z) => <option key={String(z)} value={String(z)}>{zoomLabel(z, typeof z === "number" ? z : zoom.scale)}</option>)}
        </select>
        <button className="icon-btn" title="Zoom in (Ctrl+=)" aria-label="Zoom in" onClick={() => step(1)}>+</button>
        <span className="sep" />
        {props.peek && (
          <button className="btn small" id="pdf-side-toggle" aria-pressed={sidePanel} title="Show the pages beside the document"
            onClick={() => setSidePanel(!sidePanel)}>Pages</button>
        )}
        <span className="pdf-view-menu">
          <button className="btn small" aria-expanded={viewMenu} aria-haspopup="true" title="Scrolling, spreads and page colours"
            onClick={() => setViewMenu(!viewMenu)}>View ▾</button>
          {viewMenu && (
            <div className="pdf-view-popover" role="group" aria-label="View"
              onKeyDown={(e) => { if (e.key === "Escape") { e.stopPropagation(); setViewMenu(false); } }}>
              <label>Scrolling
                <select aria-label="Scrolling" value={props.prefs.scrollMode} onChange={(e) => props.onPrefs({ scrollMode: Number(e.target.value) })}>
                  {SCROLL_MODES.map((label, i) => <option key={label} value={i}>{label}</option>)}
                </select>
              </label>
              <label>Spreads
                <select aria-label="Spreads" value={props.prefs.spreadMode} onChange={(e) => props.onPrefs({ spreadMode: Number(e.target.value) })}>
                  {SPREAD_MODES.map((label, i) => <option key={label} value={i}>{label}</option>)}
                </select>
              </label>
              <label>Page colours
                <select aria-label="Page colours" value={props.prefs.pageTheme} onChange={(e) => props.onPrefs({ pageTheme: e.target.value as ViewerPrefs["pageTheme"] })}>
                  <option value="auto">As the app</option>
                  <option value="light">Light</option>
                  <option value="dark">Dark</option>
                </select>
              </label>
            </div>
          )}
        </span>
        {props.onHighlight && <>
          <span className="sep" />
          <button className="btn small pdf-highlight" disabled={!hasSelection} title="Highlight the selected text"
            onMouseDown={(e) => e.preventDefault()} onClick={highlightSelection}>Highlight</button>
        </>}
        {props.onNote && (
          <button className={`btn small pdf-add-note ${placing ? "on" : ""}`} aria-pressed={placing} title="Click on a page to put a note there"
            onClick={() => setPlacing(!placing)}>Note</button>
        )}
        <span className="grow" />
        <span className="pdf-find">
          <input ref={findRef} className="pdf-find-input" type="search" placeholder="Find in document" aria-label="Find in document" value={query}
            onChange={(e) => { setQuery(e.target.value); find("", false, e.target.value); }}
            onKeyDown={(e) => {
              if (e.key === "Enter") { e.preventDefault(); find("again", e.shiftKey); }
              else if (e.key === "Escape") { setQuery(""); find("", false, ""); }
            }} />
          <span className="pdf-find-status muted small" aria-live="polite">{findStatus}</span>
          <button className="icon-btn" title="Previous hit (Shift+Enter)" aria-label="Previous hit" disabled={!query} onClick={() => find("again", true)}>↑</button>
          <button className="icon-btn" title="Next hit (Enter)" aria-label="Next hit" disabled={!query} onClick={() => find("again", false)}>↓</button>
        </span>
      </div>
      <div className="pdf-body">
      {sidePanel && props.peek && (
        <PdfSidePanel kv={props.peek.kv} page={page} pageCount={pageCount} images={peekImages} onGo={goTo} />
      )}
      <div className="pdf-stage">
        <div ref={containerRef} className={`pdf-container ${placing ? "placing" : ""}`} tabIndex={0} onClick={onClick}>
          <div ref={viewerRef} className="pdfViewer" />
        </div>
        {status === "loading" && <div className="pdf-overlay muted">Opening…</div>}
        {status === "error" && <div className="pdf-overlay error" role="alert">This PDF can't be shown: {error}</div>}
      </div>
      </div>
      {peek && peekImages && props.peek && viewRef.current && (
        <PagePeek ref={peekRef} key={`${peek.from}:${peek.target.page}`} target={peek.target} images={peekImages} kv={props.peek.kv}
          anchor={peek.anchor} bounds={viewRef.current} scroller={peek.from === "link" ? containerRef.current : null}
          onGo={goToPeek} onClose={() => closePeek(!!peekRef.current?.contains(document.activeElement))}
          onFocusLeft={(to) => { if (to !== peek.anchor) closePeek(false); }}
          onPointerEnter={() => clearTimeout(timers.current.close)}
          onPointerLeave={() => { if (peekNow.current?.hover) closeSoon(); }} />
      )}
    </div>
  );
}
