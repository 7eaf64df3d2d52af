// The forums for which the user agreed to let the program handle non-public
// reviews: `openreview-ai-notice.v1` (sent to an assistant's provider off this
// computer) and `openreview-notes-notice.v1` (saved to notes). The last 200 of
// each are kept.
import { key, safeGet, type KV } from "../formats/prefs";

export type ReviewConsent = "ai" | "notes";
const KEYS: Record<ReviewConsent, string> = { ai: key("openreview-ai-notice.v1"), notes: key("openreview-notes-notice.v1") };
export const MAX_FORUMS = 200;

export function consentedForums(kv: KV, which: ReviewConsent): string[] {
  try {
    const v = JSON.parse(safeGet(kv, KEYS[which]) ?? "[]") as unknown;
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

export function hasConsent(kv: KV, which: ReviewConsent, forumId: string): boolean {
  return consentedForums(kv, which).includes(forumId);
}

export function giveConsent(kv: KV, which: ReviewConsent, forumId: string): void {
  const list = [...consentedForums(kv, which).filter((f) => f !== forumId), forumId].slice(-MAX_FORUMS);
  try {
    kv.setItem(KEYS[which], JSON.stringify(list));
  } catch {
    // No storage: asked again next time.
  }
}
