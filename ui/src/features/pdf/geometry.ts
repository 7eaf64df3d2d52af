// Where on a page a selection or a click lies, as fractions of the page box.
import type { Rect } from "../../formats/annotations";

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

// Rectangles of the screen inside a page box, clipped to it; slivers (the
// empty ends of a line that a selection reports) are dropped.
export function toPageRects(rects: Box[], page: Box, minPx = 1): Rect[] {
  const out: Rect[] = [];
  if (page.width <= 0 || page.height <= 0) return out;
  for (const r of rects) {
    const l = Math.max(r.left, page.left), t = Math.max(r.top, page.top);
    const rr = Math.min(r.left + r.width, page.left + page.width), b = Math.min(r.top + r.height, page.top + page.height);
    if (rr - l < minPx || b - t < minPx) continue;
    out.push({ x: clamp01((l - page.left) / page.width), y: clamp01((t - page.top) / page.height), w: clamp01((rr - l) / page.width), h: clamp01((b - t) / page.height) });
  }
  return out;
}

// The pieces of one line of text (most of their heights shared, touching or
// nearly so) become one rectangle; lines stay apart.
export function mergeLineRects(rects: Rect[], gap = 0.01): Rect[] {
  const sorted = [...rects].sort((a, b) => a.y - b.y || a.x - b.x);
  const out: Rect[] = [];
  for (const r of sorted) {
    const last = out[out.length - 1];
    if (last) {
      const overlap = Math.min(last.y + last.h, r.y + r.h) - Math.max(last.y, r.y);
      const sameLine = overlap > 0.5 * Math.min(last.h, r.h);
      const touching = r.x <= last.x + last.w + gap && r.x + r.w >= last.x - gap;
      if (sameLine && touching) {
        const x = Math.min(last.x, r.x), y = Math.min(last.y, r.y);
        last.w = Math.max(last.x + last.w, r.x + r.w) - x;
        last.h = Math.max(last.y + last.h, r.y + r.h) - y;
        last.x = x;
        last.y = y;
        continue;
      }
    }
    out.push({ ...r });
  }
  return out;
}

export function pointOnPage(x: number, y: number, page: Box): { x: number; y: number } | null {
  if (x < page.left || y < page.top || x > page.left + page.width || y > page.top + page.height) return null;
  return { x: clamp01((x - page.left) / page.width), y: clamp01((y - page.top) / page.height) };
}
