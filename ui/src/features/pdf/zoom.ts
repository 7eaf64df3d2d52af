// The zoom of the PDF view: named fits or a scale, stepped through fixed levels.
export const MIN_SCALE = 0.25;
export const MAX_SCALE = 5;
export const ZOOM_LEVELS = [0.25, 0.33, 0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4, 5];

export type ZoomValue = "page-width" | "page-fit" | number;

export const clampScale = (s: number) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, s));

// The next level up or down from a scale that may lie between levels.
export function stepZoom(scale: number, dir: 1 | -1): number {
  const eps = 1e-3;
  if (dir > 0) return ZOOM_LEVELS.find((l) => l > scale + eps) ?? MAX_SCALE;
  return [...ZOOM_LEVELS].reverse().find((l) => l < scale - eps) ?? MIN_SCALE;
}

// Ctrl and the wheel: smooth, at the speed the preferences set.
export function wheelZoom(scale: number, deltaY: number, sensitivity: number): number {
  return clampScale(scale * Math.exp((-deltaY * sensitivity) / 500));
}

export type ZoomKey = "in" | "out" | "reset";

// Ctrl (or Cmd) with =, + or -, and 0.
export function zoomKey(e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean }): ZoomKey | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  if (e.key === "=" || e.key === "+") return "in";
  if (e.key === "-" || e.key === "_") return "out";
  if (e.key === "0") return "reset";
  return null;
}

export const zoomLabel = (v: ZoomValue, scale: number) =>
  v === "page-width" ? "Fit width" : v === "page-fit" ? "Fit page" : `${Math.round(scale * 100)} %`;
