// `command-palette-history.v1`: whether the command palette was ever opened on
// this device, so that the palette's step of the setup guidance stays done.
import { key, safeGet, type KV } from "../formats/prefs";

const KEY = key("command-palette-history.v1");

export function paletteOpened(kv: KV): boolean {
  try {
    const v = JSON.parse(safeGet(kv, KEY) ?? "null") as { opened?: unknown } | null;
    return !!v && v.opened === true;
  } catch {
    return false;
  }
}

export function notePaletteOpened(kv: KV): void {
  if (paletteOpened(kv)) return;
  try {
    kv.setItem(KEY, JSON.stringify({ opened: true }));
  } catch {
    // No storage: not remembered.
  }
}
