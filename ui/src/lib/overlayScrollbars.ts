// Overlay scroll bars: the native bars are hidden (style.css) and a thin thumb is
// drawn over an element only while it scrolls or while the pointer is near its
// edge, so dense panes keep their width and still show where the reader is.
// Inputs and anything inside `.no-overlay-scrollbar` keep the native behaviour.

export const HIDE_AFTER_MS = 1000;
export const MIN_THUMB = 24;
export const THICKNESS = 6;
export const MARGIN = 2;
export const POINTER_BAND = 12;

export interface Box { left: number; top: number; width: number; height: number }

export interface Thumb { left: number; top: number; width: number; height: number }

type Axis = "y" | "x";

// Where the thumb of one axis sits, in viewport pixels, or null when the element
// does not scroll on that axis.
export function thumbGeometry(axis: Axis, box: Box, scrollPos: number, client: number, total: number): Thumb | null {
  if (total <= client + 1 || client <= 0) return null;
  const trackLen = (axis === "y" ? box.height : box.width) - 2 * MARGIN;
  if (trackLen <= MIN_THUMB) return null;
  const len = Math.max(MIN_THUMB, Math.round((trackLen * client) / total));
  const range = total - client;
  const at = MARGIN + Math.round(((trackLen - len) * Math.min(Math.max(scrollPos, 0), range)) / range);
  if (axis === "y") {
    return { left: box.left + box.width - MARGIN - THICKNESS, top: box.top + at, width: THICKNESS, height: len };
  }
  return { left: box.left + at, top: box.top + box.height - MARGIN - THICKNESS, width: len, height: THICKNESS };
}

function skipped(el: Element): boolean {
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  return el.closest(".no-overlay-scrollbar") !== null || (el as HTMLElement).isContentEditable === true;
}

function scrolls(el: Element, axis: Axis, win: Window): boolean {
  const style = win.getComputedStyle(el);
  const overflow = axis === "y" ? style.overflowY : style.overflowX;
  const room = axis === "y" ? el.scrollHeight > el.clientHeight + 1 : el.scrollWidth > el.clientWidth + 1;
  return room && (overflow === "auto" || overflow === "scroll" || el === el.ownerDocument.scrollingElement);
}

interface Bar {
  el: Element;
  y: HTMLDivElement;
  x: HTMLDivElement;
  timer: ReturnType<typeof setTimeout> | null;
  held: boolean;
}

// Installs the bars on a document; answers the function that removes them.
export function installOverlayScrollbars(doc: Document = document): () => void {
  const win = doc.defaultView!;
  const layer = doc.createElement("div");
  layer.className = "pl-overlay-scrollbars";
  layer.setAttribute("aria-hidden", "true");
  doc.body.appendChild(layer);
  doc.documentElement.classList.add("overlay-scrollbars");
  const bars = new Map<Element, Bar>();

  const boxOf = (el: Element): Box => {
    if (el === doc.scrollingElement) return { left: 0, top: 0, width: win.innerWidth, height: win.innerHeight };
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  };

  const place = (bar: Bar) => {
    const { el } = bar;
    const box = boxOf(el);
    const gy = thumbGeometry("y", box, el.scrollTop, el.clientHeight, el.scrollHeight);
    const gx = thumbGeometry("x", box, el.scrollLeft, el.clientWidth, el.scrollWidth);
    for (const [node, g] of [[bar.y, gy], [bar.x, gx]] as const) {
      node.hidden = g === null;
      if (g) node.style.cssText = `left:${g.left}px;top:${g.top}px;width:${g.width}px;height:${g.height}px`;
    }
  };

  const drop = (bar: Bar) => {
    if (bar.timer) clearTimeout(bar.timer);
    bar.y.remove();
    bar.x.remove();
    bars.delete(bar.el);
  };

  const scheduleHide = (bar: Bar) => {
    if (bar.timer) clearTimeout(bar.timer);
    bar.timer = setTimeout(() => {
      bar.timer = null;
      if (bar.held) return;
      bar.y.classList.remove("visible");
      bar.x.classList.remove("visible");
      if (!bar.el.isConnected) drop(bar);
    }, HIDE_AFTER_MS);
  };

  const thumb = (bar: () => Bar, axis: Axis): HTMLDivElement => {
    const node = doc.createElement("div");
    node.className = `pl-overlay-thumb pl-overlay-thumb-${axis}`;
    node.addEventListener("pointerdown", (event) => {
      const b = bar();
      event.preventDefault();
      const start = axis === "y" ? event.clientY : event.clientX;
      const startScroll = axis === "y" ? b.el.scrollTop : b.el.scrollLeft;
      const box = boxOf(b.el);
      const track = (axis === "y" ? box.height : box.width) - 2 * MARGIN;
      const len = axis === "y" ? node.offsetHeight || parseFloat(node.style.height) : node.offsetWidth || parseFloat(node.style.width);
      const range = axis === "y" ? b.el.scrollHeight - b.el.clientHeight : b.el.scrollWidth - b.el.clientWidth;
      const perPixel = track - len > 0 ? range / (track - len) : 0;
      b.held = true;
      node.classList.add("dragging");
      node.setPointerCapture?.(event.pointerId);
      const move = (e: PointerEvent) => {
        const next = startScroll + ((axis === "y" ? e.clientY : e.clientX) - start) * perPixel;
        if (axis === "y") b.el.scrollTop = next;
        else b.el.scrollLeft = next;
        place(b);
      };
      const up = () => {
        b.held = false;
        node.classList.remove("dragging");
        node.removeEventListener("pointermove", move);
        node.removeEventListener("pointerup", up);
        node.removeEventListener("pointercancel", up);
        scheduleHide(b);
      };
      node.addEventListener("pointermove", move);
      node.addEventListener("pointerup", up);
      node.addEventListener("pointercancel", up);
    });
    layer.appendChild(node);
    return node;
  };

  const show = (el: Element) => {
    let bar = bars.get(el);
    if (!bar) {
      const made: Bar = { el, y: null!, x: null!, timer: null, held: false };
      made.y = thumb(() => made, "y");
      made.x = thumb(() => made, "x");
      bars.set(el, made);
      bar = made;
    }
    place(bar);
    bar.y.classList.add("visible");
    bar.x.classList.add("visible");
    scheduleHide(bar);
  };

  const onScroll = (event: Event) => {
    const target = event.target;
    const el = target === doc || target === doc.documentElement ? doc.scrollingElement : (target as Element | null);
    if (!el || !(el instanceof win.Element) || skipped(el)) return;
    show(el);
  };

  // Near an element's right or bottom edge its thumb shows, so it can be grabbed.
  const onPointerMove = (event: PointerEvent) => {
    if (event.buttons !== 0 || (event.target as Element | null)?.classList?.contains("pl-overlay-thumb")) return;
    for (let el = event.target instanceof win.Element ? event.target : null; el; el = el.parentElement) {
      if (skipped(el)) return;
      const y = scrolls(el, "y", win);
      const x = scrolls(el, "x", win);
      if (!y && !x) continue;
      const box = boxOf(el);
      const nearY = y && event.clientX >= box.left + box.width - POINTER_BAND && event.clientX <= box.left + box.width;
      const nearX = x && event.clientY >= box.top + box.height - POINTER_BAND && event.clientY <= box.top + box.height;
      if (nearY || nearX) show(el);
      return;
    }
  };

  doc.addEventListener("scroll", onScroll, { capture: true, passive: true });
  doc.addEventListener("pointermove", onPointerMove, { passive: true });
  return () => {
    doc.removeEventListener("scroll", onScroll, { capture: true });
    doc.removeEventListener("pointermove", onPointerMove);
    for (const bar of [...bars.values()]) drop(bar);
    layer.remove();
    doc.documentElement.classList.remove("overlay-scrollbars");
  };
}
