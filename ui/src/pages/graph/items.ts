// The items a hand-made graph can hold: what each is called, which tab opens it,
// and the references of the library's files.
import type { PaperRow } from "../../bridge/api";
import { stemOf } from "../../formats/fileFormat";
import { refKey, type ItemRef, type PathKind } from "../../formats/itemRef";
import type { TabKind } from "../../formats/tabs";

const FILE_KINDS: [RegExp, PathKind][] = [
  [/\.(md|markdown)$/i, "note"],
  [/\.excalidraw$/i, "canvas"],
  [/\.kanban$/i, "board"],
  [/\.graph$/i, "graph"],
  [/\.space$/i, "space"],
];

// The reference of a file of the notes tree, or null for a file no item stands for.
export function fileRef(absPath: string): ItemRef | null {
  const name = absPath.split("/").pop() ?? "";
  if (!name || name.startsWith(".")) return null;
  for (const [re, kind] of FILE_KINDS) if (re.test(name)) return { kind, absPath };
  return null;
}

export const KIND_LABELS: Record<string, string> = {
  paper: "Document", note: "Note", canvas: "Canvas", board: "Board", graph: "Graph", space: "Space", list: "List", url: "Web page",
};

export function urlRef(text: string): ItemRef | null {
  const t = text.trim();
  if (!t) return null;
  const withScheme = /^[a-z][a-z0-9+.-]*:/i.test(t) ? t : `https://${t}`;
  try {
    const u = new URL(withScheme);
    if (u.protocol !== "http:" && u.protocol !== "https:") return null;
    if (!u.hostname) return null;
    return { kind: "url", url: u.href };
  } catch {
    return null;
  }
}

export interface Titles {
  papers: Map<string, string | null>;
  lists: Map<string, string>;
}

export function titlesOf(rows: PaperRow[], lists: { id: string; name: string }[]): Titles {
  return { papers: new Map(rows.map((r) => [r.id, r.title])), lists: new Map(lists.map((l) => [l.id, l.name])) };
}

// What a node shows: the item's own name as the library knows it now, else the
// label stored with the reference, else something made from its key.
export function itemLabel(ref: ItemRef, titles: Titles): string {
  const key = refKey(ref);
  switch (ref.kind) {
    case "paper":
      return titles.papers.get(key) || ref.label || "Untitled document";
    case "list":
      return titles.lists.get(key) || ref.label || "List";
    case "url": {
      if (ref.label) return ref.label;
      try {
        const u = new URL(key);
        return `${u.hostname}${u.pathname === "/" ? "" : u.pathname}`;
      } catch {
        return key;
      }
    }
    default:
      return ref.label || stemOf(key) || key;
  }
}

// The tab that shows an item; web pages open outside the library.
export function tabOf(ref: ItemRef): { kind: TabKind; entityKey: string } | null {
  const key = refKey(ref);
  switch (ref.kind) {
    case "paper":
      return { kind: "paper", entityKey: key };
    case "note":
    case "canvas":
      return { kind: "note", entityKey: key };
    case "board":
      return { kind: "kanban", entityKey: key };
    case "graph":
      return { kind: "graph", entityKey: key };
    case "space":
      return { kind: "space", entityKey: key };
    case "list":
      return { kind: "list", entityKey: key };
    default:
      return null;
  }
}
