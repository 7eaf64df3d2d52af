// How a board is shown on this device, by the board's id:
// - "pl.kanban.activeView." and the id: the view last chosen.
// - "pl.kanban.columnWidths.v1." and the id: column id to width, as a fraction of
//   the board's inner width (above 0, at most 1). A column without one takes the
//   default, clamp(18rem, 100% / the visible columns, 36rem).
import { safeGet, type KV } from "../formats/prefs";

export const viewKey = (boardId: string): string => `pl.kanban.activeView.${boardId}`;
export const widthsKey = (boardId: string): string => `pl.kanban.columnWidths.v1.${boardId}`;

// Dragging holds a column between these; the arrow keys move by 16 px (64 with Shift).
export const MIN_COLUMN_PX = 160;
export const MAX_COLUMN_PX = 960;
export const KEY_STEP_PX = 16;
export const KEY_STEP_SHIFT_PX = 64;

function set(kv: KV, k: string, v: string | null): void {
  try {
    if (v === null) kv.removeItem(k);
    else kv.setItem(k, v);
  } catch {
    // No storage: for this view only.
  }
}

export function readActiveView(kv: KV, boardId: string): string | null {
  return safeGet(kv, viewKey(boardId)) || null;
}

export function writeActiveView(kv: KV, boardId: string, viewId: string): void {
  set(kv, viewKey(boardId), viewId === "all" ? null : viewId);
}

export function readColumnWidths(kv: KV, boardId: string): Record<string, number> {
  try {
    const v = JSON.parse(safeGet(kv, widthsKey(boardId)) ?? "null") as unknown;
    const out: Record<string, number> = {};
    if (v && typeof v === "object" && !Array.isArray(v))
      for (const [id, f] of Object.entries(v as Record<string, unknown>)) if (typeof f === "number" && f > 0 && f <= 1) out[id] = f;
    return out;
  } catch {
    return {};
  }
}

// The fraction for a width in pixels, the pixels held in the drag range.
export function widthFraction(px: number, innerWidth: number): number {
  const held = Math.min(MAX_COLUMN_PX, Math.max(MIN_COLUMN_PX, px));
  return Math.min(1, held / Math.max(1, innerWidth));
}

// null returns the column to the default width.
export function writeColumnWidth(kv: KV, boardId: string, columnId: string, fraction: number | null): Record<string, number> {
  const widths = readColumnWidths(kv, boardId);
  if (fraction === null) delete widths[columnId];
  else widths[columnId] = fraction;
  set(kv, widthsKey(boardId), Object.keys(widths).length ? JSON.stringify(widths) : null);
  return widths;
}

// The key's step in pixels, or "reset", or null for a key that does nothing here.
export function resizeKey(key: string, shift: boolean): number | "reset" | null {
  const step = shift ? KEY_STEP_SHIFT_PX : KEY_STEP_PX;
  if (key === "ArrowLeft") return -step;
  if (key === "ArrowRight") return step;
  if (key === "Home" || key === "Delete" || key === "Backspace") return "reset";
  return null;
}
