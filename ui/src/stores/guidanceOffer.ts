// The setup guidance is offered once per library: after a start that found no
// alive stamp, or one at least 5 minutes old (the program was away), while the
// guidance is switched on and it was not yet shown for that library.
// "paperloom.setup-guidance.shown." and the root (as it stands) is "1" once it was.
import { readPref, safeGet, type KV } from "../formats/prefs";
import type { NoticeInput } from "./notices";

const AWAY_MS = 5 * 60_000;

export const guidanceShownKey = (root: string): string => `paperloom.setup-guidance.shown.${root}`;

// Read at start, before the page stamps itself alive.
export function cameBack(kv: KV, now: number): boolean {
  const t = Number(safeGet(kv, "paperloom.last-alive-at.v1"));
  return !Number.isFinite(t) || t <= 0 || now - t >= AWAY_MS;
}

export function markGuidanceShown(kv: KV, root: string): void {
  try {
    kv.setItem(guidanceShownKey(root), "1");
  } catch {
    // No storage: offered again next time.
  }
}

export const GUIDANCE_NOTICE: NoticeInput = {
  level: "info", source: "Orvanta", key: "setup-guidance", title: "New here? Take the tour",
  body: "Orvanta Zero to Hero shows the first steps in this universe, one at a time.", action: { type: "open-setup-guidance" },
};

// The notice to give when a library opens, or null.
export function guidanceOffer(kv: KV, root: string, back: boolean): NoticeInput | null {
  if (!back || !readPref(kv, "showSetupGuidance") || safeGet(kv, guidanceShownKey(root)) === "1") return null;
  markGuidanceShown(kv, root);
  return GUIDANCE_NOTICE;
}
