// A handle on a panel's edge that changes its width by dragging or from the
// keyboard (the arrows by 16 px, 64 with Shift; Home returns the default), and
// the width kept under a local-storage key, held in its range on reading.
import { useState, type KeyboardEvent, type PointerEvent } from "react";
import { safeGet, type KV } from "../formats/prefs";

export interface KeptWidth {
  key: string;
  defaultPx: number;
  min: number;
  max: number;
}

export function readKeptWidth(kv: KV, w: KeptWidth): number {
  const raw = safeGet(kv, w.key);
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  return Number.isFinite(n) ? Math.min(w.max, Math.max(w.min, n)) : w.defaultPx;
}

export function writeKeptWidth(kv: KV, w: KeptWidth, px: number): number {
  const held = Math.round(Math.min(w.max, Math.max(w.min, px)));
  try {
    if (held === w.defaultPx) kv.removeItem(w.key);
    else kv.setItem(w.key, String(held));
  } catch {
    // No storage: for this view only.
  }
  return held;
}

export function useKeptWidth(kv: KV, w: KeptWidth): [number, (px: number) => void] {
  const [width, setWidth] = useState(() => readKeptWidth(kv, w));
  return [width, (px) => setWidth(writeKeptWidth(kv, w, px))];
}

// `edge` is the side of the panel the handle sits on: dragging away from the
// panel makes it wider.
export function ResizeHandle({ label, width, defaultPx, onResize, edge }: {
  label: string; width: number; defaultPx: number; onResize: (px: number) => void; edge: "left" | "right";
}) {
  const sign = edge === "left" ? -1 : 1;
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const x0 = e.clientX;
    const w0 = width;
    const move = (ev: globalThis.PointerEvent) => onResize(w0 + sign * (ev.clientX - x0));
    const up = () => { window.removeEventListener("pointermove", move); window.removeEventListener("pointerup", up); };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = e.shiftKey ? 64 : 16;
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") onResize(width + (e.key === "ArrowRight" ? step : -step) * sign);
    else if (e.key === "Home") onResize(defaultPx);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };
  return (
    <div className={`resize-handle resize-${edge}`} role="separator" aria-orientation="vertical" aria-label={label} aria-valuenow={width}
      tabIndex={0} title="Drag to resize; arrows resize, Home resets" onPointerDown={onPointerDown} onKeyDown={onKeyDown} onDoubleClick={() => onResize(defaultPx)} />
  );
}
