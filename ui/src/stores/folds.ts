// What the user folded in a document's side panel, kept for every document:
// - "paperDetails.collapsedSections": a section's label to whether that section
//   of the details is folded; a section without an entry starts folded.
// - "paperNotes.annotationsExpanded": "false" while the list of annotations is
//   folded, else "true" (the default).
import { safeGet, type KV } from "../formats/prefs";

export const DETAILS_KEY = "paperDetails.collapsedSections";
export const ANNOTATIONS_KEY = "paperNotes.annotationsExpanded";

function readSections(kv: KV): Record<string, boolean> {
  try {
    const v = JSON.parse(safeGet(kv, DETAILS_KEY) ?? "null") as unknown;
    const out: Record<string, boolean> = {};
    if (v && typeof v === "object" && !Array.isArray(v))
      for (const [k, b] of Object.entries(v as Record<string, unknown>)) if (typeof b === "boolean") out[k] = b;
    return out;
  } catch {
    return {};
  }
}

export function sectionFolded(kv: KV, label: string): boolean {
  return readSections(kv)[label] ?? true;
}

export function setSectionFolded(kv: KV, label: string, folded: boolean): void {
  try {
    kv.setItem(DETAILS_KEY, JSON.stringify({ ...readSections(kv), [label]: folded }));
  } catch {
    // No storage: folded for this view only.
  }
}

export function annotationsExpanded(kv: KV): boolean {
  return safeGet(kv, ANNOTATIONS_KEY) !== "false";
}

export function setAnnotationsExpanded(kv: KV, open: boolean): void {
  try {
    kv.setItem(ANNOTATIONS_KEY, open ? "true" : "false");
  } catch {
    // No storage: for this view only.
  }
}
