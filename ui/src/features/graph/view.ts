// The pan and zoom of a graph view: a screen point is the world point times `k`
// plus (`x`, `y`).
export interface View {
  x: number;
  y: number;
  k: number;
}

export const MIN_ZOOM = 0.05;
export const MAX_ZOOM = 8;

export const IDENTITY: View = { x: 0, y: 0, k: 1 };

const clampZoom = (k: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, k));

export const toScreen = (v: View, p: { x: number; y: number }) => ({ x: p.x * v.k + v.x, y: p.y * v.k + v.y });
export const toWorld = (v: View, p: { x: number; y: number }) => ({ x: (p.x - v.x) / v.k, y: (p.y - v.y) / v.k });

// Zooms by `factor` about a screen point, which stays where it is.
export function zoomAt(v: View, sx: number, sy: number, factor: number): View {
  const k = clampZoom(v.k * factor);
  if (k === v.k) return v;
  const w = toWorld(v, { x: sx, y: sy });
  return { k, x: sx - w.x * k, y: sy - w.y * k };
}

export const panBy = (v: View, dx: number, dy: number): View => ({ ...v, x: v.x + dx, y: v.y + dy });

export interface Bounds {
  minX: number;
  minY: number;
  maxX: number;
  maxY: number;
}

export function boundsOf(points: Iterable<{ x: number; y: number }>): Bounds | null {
  let b: Bounds | null = null;
  for (const p of points) {
    if (!Number.isFinite(p.x) || !Number.isFinite(p.y)) continue;
    if (!b) b = { minX: p.x, minY: p.y, maxX: p.x, maxY: p.y };
    else {
      b.minX = Math.min(b.minX, p.x);
      b.minY = Math.min(b.minY, p.y);
      b.maxX = Math.max(b.maxX, p.x);
      b.maxY = Math.max(b.maxY, p.y);
    }
  }
  return b;
}

// The view that shows all of `b` inside a `width` by `height` screen with a margin,
// never zoomed in further than `maxK` so that a lone node does not fill the screen.
export function fit(b: Bounds | null, width: number, height: number, margin = 40, maxK = 1.5): View {
  if (!b || width <= 0 || height <= 0) return { x: width / 2, y: height / 2, k: 1 };
  const w = Math.max(1, b.maxX - b.minX);
  const h = Math.max(1, b.maxY - b.minY);
  const k = clampZoom(Math.min(maxK, (width - 2 * margin) / w, (height - 2 * margin) / h));
  const cx = (b.minX + b.maxX) / 2;
  const cy = (b.minY + b.maxY) / 2;
  return { k, x: width / 2 - cx * k, y: height / 2 - cy * k };
}

// Centres the view on a world point, zoomed in at least to `minK`.
export function centreOn(v: View, p: { x: number; y: number }, width: number, height: number, minK = 1): View {
  const k = clampZoom(Math.max(v.k, minK));
  return { k, x: width / 2 - p.x * k, y: height / 2 - p.y * k };
}

// The index of the node under a screen point: the nearest one whose disc, drawn
// at least `slop` pixels wide, holds the point; -1 for none.
export function hitTest(v: View, nodes: ArrayLike<{ x: number; y: number; r: number }>, sx: number, sy: number, slop = 4, skip?: (i: number) => boolean): number {
  const w = toWorld(v, { x: sx, y: sy });
  let best = -1;
  let bestD = Infinity;
  for (let i = 0; i < nodes.length; i++) {
    if (skip?.(i)) continue;
    const n = nodes[i];
    const reach = Math.max(n.r, slop / v.k);
    const dx = n.x - w.x;
    const dy = n.y - w.y;
    const d = dx * dx + dy * dy;
    if (d <= reach * reach && d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

// Screen space taken by labels, in cells: a label is drawn only where it does
// not cover one drawn before it, so a dense graph stays readable.
export class LabelSpace {
  private readonly taken = new Set<number>();
  constructor(private readonly cellW = 24, private readonly cellH = 14) {}

  // Takes the box when it is free and answers whether it was.
  claim(x: number, y: number, w: number, h: number): boolean {
    const x0 = Math.floor(x / this.cellW);
    const x1 = Math.floor((x + w) / this.cellW);
    const y0 = Math.floor(y / this.cellH);
    const y1 = Math.floor((y + h) / this.cellH);
    const key = (cx: number, cy: number) => (cy + 4096) * 16384 + (cx + 8192);
    for (let cy = y0; cy <= y1; cy++) for (let cx = x0; cx <= x1; cx++) if (this.taken.has(key(cx, cy))) return false;
    for (let cy = y0; cy <= y1; cy++) for (let cx = x0; cx <= x1; cx++) this.taken.add(key(cx, cy));
    return true;
  }
}
