// References to items of the library, as links, graph nodes, board cards and
// calendar events store them: a kind and one key, and perhaps a label. Two
// references name the same item when their kinds and keys are equal; the label
// is only what the item was called when the reference was made.

export const PATH_KINDS = ["note", "canvas", "space", "board", "graph", "project"] as const;
export type PathKind = (typeof PATH_KINDS)[number];
export const ITEM_KINDS = ["paper", ...PATH_KINDS, "list", "url"] as const;
export type ItemKind = (typeof ITEM_KINDS)[number];

export type ItemRef =
  | { kind: "paper"; paperId: string; label?: string }
  | { kind: PathKind; absPath: string; label?: string }
  | { kind: "list"; listId: string; label?: string }
  | { kind: "url"; url: string; label?: string };

const isPathKind = (k: string): k is PathKind => (PATH_KINDS as readonly string[]).includes(k);

export function keyMember(kind: ItemKind): "paperId" | "absPath" | "listId" | "url" {
  if (kind === "paper") return "paperId";
  if (kind === "list") return "listId";
  if (kind === "url") return "url";
  return "absPath";
}

export function refKey(ref: ItemRef): string {
  switch (ref.kind) {
    case "paper": return ref.paperId;
    case "list": return ref.listId;
    case "url": return ref.url;
    default: return ref.absPath;
  }
}

// One text per item, for maps and sets.
export const refId = (ref: ItemRef): string => `${ref.kind}:${refKey(ref)}`;

export const sameItem = (a: ItemRef, b: ItemRef): boolean => a.kind === b.kind && refKey(a) === refKey(b);

export function makeRef(kind: ItemKind, key: string, label?: string): ItemRef {
  const ref = { kind, [keyMember(kind)]: key } as unknown as ItemRef;
  if (label) ref.label = label;
  return ref;
}

// Reads a stored reference; anything that is not one (an unknown or refused
// kind, a missing or empty key) is null.
export function parseItemRef(v: unknown, allowed: readonly ItemKind[] = ITEM_KINDS): ItemRef | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  if (typeof r.kind !== "string" || !(allowed as readonly string[]).includes(r.kind)) return null;
  const kind = r.kind as ItemKind;
  const key = r[keyMember(kind)];
  if (typeof key !== "string" || !key) return null;
  return makeRef(kind, key, typeof r.label === "string" ? r.label : undefined);
}

// The written form: kind, key, then the label when there is one.
export function writeRef(ref: ItemRef): Record<string, string> {
  const out: Record<string, string> = { kind: ref.kind, [keyMember(ref.kind)]: refKey(ref) };
  if (ref.label) out.label = ref.label;
  return out;
}

// Keeps the first reference to each item.
export function uniqueRefs(refs: readonly ItemRef[]): ItemRef[] {
  const seen = new Set<string>();
  return refs.filter((r) => {
    const id = refId(r);
    if (seen.has(id)) return false;
    seen.add(id);
    return true;
  });
}

export function parseRefList(v: unknown, allowed?: readonly ItemKind[]): ItemRef[] {
  return uniqueRefs((Array.isArray(v) ? v : []).map((x) => parseItemRef(x, allowed)).filter((x): x is ItemRef => !!x));
}

// After a file or folder of the tree moved from `from` to `to`, a reference to
// it or to anything below it follows. Documents, lists and web links don't move.
export function movedRef(ref: ItemRef, from: string, to: string): ItemRef {
  if (!isPathKind(ref.kind) || !("absPath" in ref)) return ref;
  const p = ref.absPath;
  if (p === from) return { ...ref, absPath: to };
  if (p.startsWith(`${from}/`)) return { ...ref, absPath: `${to}${p.slice(from.length)}` };
  return ref;
}

// The kind a file of the notes tree is referred to by, from its name.
export function pathKindOf(path: string): PathKind {
  const name = path.toLowerCase();
  if (name.endsWith(".excalidraw")) return "canvas";
  if (name.endsWith(".space")) return "space";
  if (name.endsWith(".kanban")) return "board";
  if (name.endsWith(".graph")) return "graph";
  return "note";
}
