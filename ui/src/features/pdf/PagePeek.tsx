// The floating preview of a page of the open PDF: the page's image at the
// place a link points to, beside the link (or the page box) it belongs to.
// Its size is the reader's, kept in "pl.pdfPagePeek.size"; the grip in its
// corner resizes it with the pointer or the arrow keys.
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import type { KV } from "../../formats/prefs";
import { toBase64 } from "../../bridge/transport";
import {
  NOTICE_TEXT, placePeek, readPeekSize, resizeByKey, clampPeekSize, writePeekSize,
  type PeekImage, type PeekImages, type PeekSize, type PeekTarget, type Rect,
} from "./pagePeek";

export interface PagePeekProps {
  target: PeekTarget;
  images: PeekImages;
  kv: KV;
  // What it belongs to, the area it stays in (its positioned parent) and the
  // scrolling pages whose movement moves the anchor.
  anchor: HTMLElement;
  bounds: HTMLElement;
  scroller?: HTMLElement | null;
  onGo(): void;
  onClose(): void;
  // The keyboard left the preview, for this element (null: for none).
  onFocusLeft?(to: Element | null): void;
  onPointerEnter?(): void;
  onPointerLeave?(): void;
}

export interface PagePeekHandle {
  focus(): void;
  contains(node: Node | null): boolean;
}

type Shown = { state: "loading" } | { state: "shown"; url: string; notice: PeekImage["notice"] } | { state: "failed"; message: string };

function rectOf(el: HTMLElement, origin: DOMRect): Rect {
  const r = el.getBoundingClientRect();
  return { left: r.left - origin.left, top: r.top - origin.top, width: r.width, height: r.height };
}

// A blob URL where the engine has them, else the bytes inline.
function imageUrl(bytes: Uint8Array): { url: string; release(): void } {
  if (typeof URL.createObjectURL === "function") {
    const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" }));
    return { url, release: () => URL.revokeObjectURL(url) };
  }
  return { url: `data:image/png;base64,${toBase64(bytes)}`, release: () => {} };
}

export const PagePeek = forwardRef<PagePeekHandle, PagePeekProps>(function PagePeek(props, ref) {
  const { target, images, kv, anchor, bounds, scroller } = props;
  const rootRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState<PeekSize>(() => readPeekSize(kv));
  const [place, setPlace] = useState<{ left: number; top: number; w: number; h: number; above: boolean } | null>(null);
  const [shown, setShown] = useState<Shown>({ state: "loading" });
  const [attempt, setAttempt] = useState(0);
  const latestClose = useRef(props.onClose);
  latestClose.current = props.onClose;

  useImperativeHandle(ref, () => ({
    focus: () => bodyRef.current?.focus({ preventScroll: true }),
    contains: (node) => !!node && !!rootRef.current?.contains(node),
  }), []);

  const measure = useCallback(() => {
    if (!anchor.isConnected) {
      latestClose.current();
      return;
    }
    const origin = bounds.getBoundingClientRect();
    const a = rectOf(anchor, origin);
    // A link scrolled out of sight takes its preview with it.
    if (origin.height > 0 && (a.top + a.height <= 0 || a.top >= origin.height)) {
      latestClose.current();
      return;
    }
    const area = { left: 0, top: 0, width: origin.width, height: origin.height };
    // Not laid out (nothing measured yet): the size as it is.
    const p = area.width > 0 && area.height > 0 ? placePeek(a, size, area) : { left: a.left, top: a.top + a.height, w: size.w, h: size.h };
    setPlace({ ...p, above: p.top + p.h <= a.top });
    // A new target for the same link is measured again: the pages may have moved meanwhile.
  }, [anchor, bounds, size, target]);

  useLayoutEffect(measure, [measure]);
  useEffect(() => {
    window.addEventListener("resize", measure);
    scroller?.addEventListener("scroll", measure, { passive: true });
    return () => {
      window.removeEventListener("resize", measure);
      scroller?.removeEventListener("scroll", measure);
    };
  }, [measure, scroller]);

  useEffect(() => {
    let live = true;
    let release = () => {};
    setShown({ state: "loading" });
    images.image(target.page).then((got) => {
      if (!live) return;
      const u = imageUrl(got.image);
      release = u.release;
      setShown({ state: "shown", url: u.url, notice: got.notice });
    }, (err: unknown) => {
      if (live) setShown({ state: "failed", message: err instanceof Error ? err.message : String(err) });
    });
    return () => {
      live = false;
      release();
    };
  }, [images, target.page, attempt]);

  // The part of the page pointed at comes to the top, a little of what is above it kept.
  const scrollToTarget = () => {
    const body = bodyRef.current, img = body?.querySelector("img");
    if (body && img) body.scrollTop = Math.max(0, target.y * img.clientHeight - 12);
  };
  useLayoutEffect(scrollToTarget, [target.y, place?.w]);

  const resize = (next: PeekSize, keep: boolean) => {
    setSize(next);
    if (keep) writePeekSize(kv, next);
  };

  const onGripKey = (e: ReactKeyboardEvent) => {
    const next = resizeByKey(size, e.key, e.shiftKey);
    if (!next) return;
    e.preventDefault();
    e.stopPropagation();
    resize(next, true);
  };

  const drag = useRef<{ x: number; y: number; size: PeekSize; above: boolean } | null>(null);
  const onGripDown = (e: ReactPointerEvent<HTMLElement>) => {
    if (e.button !== 0) return;
    e.preventDefault();
    e.currentTarget.setPointerCapture?.(e.pointerId);
    drag.current = { x: e.clientX, y: e.clientY, size, above: !!place?.above };
  };
  const dragged = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d) return null;
    // Above its anchor the grip sits on the top edge, which then moves up as the preview grows.
    const dy = (e.clientY - d.y) * (d.above ? -1 : 1);
    return clampPeekSize({ w: d.size.w + e.clientX - d.x, h: d.size.h + dy });
  };
  const onGripMove = (e: ReactPointerEvent) => {
    const next = dragged(e);
    if (next) resize(next, false);
  };
  const onGripUp = (e: ReactPointerEvent) => {
    const next = dragged(e);
    drag.current = null;
    if (next) resize(next, true);
  };

  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      props.onClose();
    }
  };

  const label = `Preview of page ${target.page}`;
  return (
    <div ref={rootRef} className={`pdf-peek ${place?.above ? "above" : "below"}`} role="dialog" aria-label={label}
      data-page={target.page} data-size={`${size.w}x${size.h}`} data-state={shown.state}
      style={place ? { left: place.left, top: place.top, width: place.w, height: place.h } : { visibility: "hidden" }}
      onKeyDown={onKeyDown}
      onBlur={(e) => { if (!rootRef.current?.contains(e.relatedTarget)) props.onFocusLeft?.(e.relatedTarget); }}
      onPointerEnter={props.onPointerEnter} onPointerLeave={props.onPointerLeave}>
      <div className="pdf-peek-head">
        <b>Page {target.page}</b>
        <span className="grow" />
        <button className="btn small" onClick={props.onGo}>Go to page {target.page}</button>
        <button className="icon-btn" aria-label="Close the preview" title="Close (Esc)" onClick={props.onClose}>×</button>
      </div>
      <div ref={bodyRef} className="pdf-peek-body" tabIndex={0} aria-label={label}>
        {shown.state === "loading" && <div className="pdf-peek-wait muted small">Drawing page {target.page}…</div>}
        {shown.state === "shown" && <img src={shown.url} alt={`Page ${target.page}`} draggable={false} onLoad={scrollToTarget} />}
        {shown.state === "failed" && (
          <div className="pdf-peek-failed" role="status">
            <p className="small">{shown.message}</p>
            <button className="btn small" onClick={() => setAttempt((n) => n + 1)}>Try again</button>
          </div>
        )}
      </div>
      {shown.state === "shown" && shown.notice && <p className="pdf-peek-notice muted small" role="status">{NOTICE_TEXT[shown.notice]}</p>}
      <button type="button" className="pdf-peek-grip" aria-label={`Resize the preview, now ${size.w} by ${size.h} pixels`}
        title="Drag, or use the arrow keys (Shift for bigger steps, Home for the usual size)"
        onKeyDown={onGripKey} onPointerDown={onGripDown} onPointerMove={onGripMove} onPointerUp={onGripUp} onPointerCancel={onGripUp} />
    </div>
  );
});
