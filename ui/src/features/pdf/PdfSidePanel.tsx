// The PDF viewer's side panel: the pages to jump to above, and below them a
// larger look at the page under the pointer (or the current one). Its width
// ("pdf.sidePanel.width.v1": 224 px, held in 180 to 560) and the lower pane's
// height ("pdf.sidePanel.peekHeight.v1": at first 80 % of the panel's height,
// always between 200 px and that height less 8) are kept on this device.
import { useEffect, useRef, useState, type KeyboardEvent, type PointerEvent } from "react";
import { ResizeHandle, useKeptWidth, type KeptWidth } from "../../components/ResizeHandle";
import { safeGet, type KV } from "../../formats/prefs";
import type { PeekImages } from "./pagePeek";

export const SIDE_PANEL_WIDTH: KeptWidth = { key: "pdf.sidePanel.width.v1", defaultPx: 224, min: 180, max: 560 };
export const PEEK_HEIGHT_KEY = "pdf.sidePanel.peekHeight.v1";
const MIN_PEEK = 200;

export function holdPeekHeight(h: number, available: number): number {
  return Math.max(0, Math.min(available - 8, Math.max(MIN_PEEK, h)));
}

// The kept height held in the panel's room, or 80 % of it at first.
export function peekHeightOf(kv: KV, available: number): number {
  const raw = safeGet(kv, PEEK_HEIGHT_KEY);
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  return holdPeekHeight(Number.isFinite(n) ? n : 0.8 * available, available);
}

export function PdfSidePanel({ kv, page, pageCount, images, onGo }: {
  kv: KV; page: number; pageCount: number; images: PeekImages | null; onGo: (page: number) => void;
}) {
  const [width, setWidth] = useKeptWidth(kv, SIDE_PANEL_WIDTH);
  const panel = useRef<HTMLElement>(null);
  const [available, setAvailable] = useState(0);
  useEffect(() => {
    const el = panel.current;
    if (!el) return;
    const measure = () => setAvailable(el.clientHeight);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const [chosen, setChosen] = useState<number | null>(null);
  const [height, setHeightOnly] = useState<number | null>(null);
  const shownHeight = height ?? peekHeightOf(kv, available);
  const setHeight = (h: number) => {
    const held = Math.round(holdPeekHeight(h, available));
    setHeightOnly(held);
    try {
      kv.setItem(PEEK_HEIGHT_KEY, String(held));
    } catch {
      // No storage: for this view only.
    }
  };
  const shown = chosen ?? page;
  const [url, setUrl] = useState<string | null>(null);
  useEffect(() => {
    if (!images || shown < 1) return;
    let live = true;
    let made: string | null = null;
    images.image(shown - 1).then((p) => {
      if (!live || typeof URL.createObjectURL !== "function") return;
      made = URL.createObjectURL(new Blob([p.image as BlobPart], { type: "image/png" }));
      setUrl(made);
    }, () => { if (live) setUrl(null); });
    return () => { live = false; if (made) URL.revokeObjectURL(made); };
  }, [images, shown]);

  const onDividerDown = (e: PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const y0 = e.clientY;
    const h0 = shownHeight;
    const move = (ev: globalThis.PointerEvent) => setHeight(h0 - (ev.clientY - y0));
    const up = () => { window.removeEventListener("pointermove", move); window.removeEventListener("pointerup", up); };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const onDividerKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = e.shiftKey ? 64 : 16;
    if (e.key === "ArrowUp") setHeight(shownHeight + step);
    else if (e.key === "ArrowDown") setHeight(shownHeight - step);
    else if (e.key === "Home") setHeight(0.8 * available);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <aside ref={panel} className="pdf-side" aria-label="Pages" style={{ width }}>
      <ResizeHandle label="Resize the pages panel" width={width} defaultPx={SIDE_PANEL_WIDTH.defaultPx} onResize={setWidth} edge="right" />
      <ol className="pdf-side-pages" onPointerLeave={() => setChosen(null)}>
        {Array.from({ length: pageCount }, (_, i) => i + 1).map((n) => (
          <li key={n}>
            <button className={`pdf-side-page${n === page ? " current" : ""}`} aria-current={n === page ? "page" : undefined}
              onPointerEnter={() => setChosen(n)} onFocus={() => setChosen(n)} onClick={() => onGo(n)}>Page {n}</button>
          </li>
        ))}
      </ol>
      <div className="pdf-side-divider" role="separator" aria-orientation="horizontal" aria-label="Resize the page preview" tabIndex={0}
        aria-valuenow={shownHeight} onPointerDown={onDividerDown} onKeyDown={onDividerKey} />
      <div className="pdf-side-peek" style={{ height: shownHeight }} data-page={shown}>
        {url ? <img src={url} alt={`Page ${shown}`} /> : <p className="muted small">{images ? `Page ${shown}` : "No preview of this document."}</p>}
      </div>
    </aside>
  );
}
