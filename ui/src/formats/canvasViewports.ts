// The last viewport of each canvas, kept per device in local storage
// (`paperloom.canvas-viewports.v1`): canvas path to scroll, zoom and when it was
// left. Past 200 canvases the ones left longest ago are dropped.

export const CANVAS_VIEWPORTS_KEY = "paperloom.canvas-viewports.v1";
export const MAX_CANVAS_VIEWPORTS = 200;

export interface Viewport {
  scrollX: number;
  scrollY: number;
  zoom: number;
  at: number;
}

export type Viewports = Record<string, Viewport>;

const finite = (x: unknown): x is number => typeof x === "number" && Number.isFinite(x);

export function parseViewports(raw: string | null): Viewports {
  let v: unknown;
  try {
    v = JSON.parse(raw ?? "{}");
  } catch {
    return {};
  }
  if (!v || typeof v !== "object" || Array.isArray(v)) return {};
  const out: Viewports = {};
  for (const [path, r] of Object.entries(v as Record<string, unknown>)) {
    const p = r as Partial<Viewport> | null;
    if (p && finite(p.scrollX) && finite(p.scrollY) && finite(p.zoom) && p.zoom > 0 && finite(p.at)) {
      out[path] = { scrollX: p.scrollX, scrollY: p.scrollY, zoom: p.zoom, at: p.at };
    }
  }
  return out;
}

export function recordViewport(all: Viewports, path: string, v: Viewport): Viewports {
  const next: Viewports = { ...all, [path]: v };
  const paths = Object.keys(next);
  if (paths.length <= MAX_CANVAS_VIEWPORTS) return next;
  paths.sort((a, b) => next[a].at - next[b].at);
  for (const p of paths.slice(0, paths.length - MAX_CANVAS_VIEWPORTS)) delete next[p];
  return next;
}
