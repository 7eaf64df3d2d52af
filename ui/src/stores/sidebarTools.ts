// The assistant's way around the sidebar: items of the notes tree (folders,
// notes, canvases, boards, graphs, spaces, document links) found by name and
// opened as a click on them would.
import type { McpTool } from "./mcpServer";
import { displayName, type EntryKind, type NoteEntry } from "./notes";

export interface SidebarDeps {
  tree: () => readonly NoteEntry[] | null;
  root: () => string | null;
  openEntry: (e: Pick<NoteEntry, "path" | "kind">) => Promise<void>;
}

const KIND_NAMES: Record<EntryKind, string> = {
  folder: "folder", note: "note", canvas: "drawing", board: "board", graph: "graph", space: "space", paperlink: "document link", file: "file", latex: "LaTeX project",
};

function walk(entries: readonly NoteEntry[], out: NoteEntry[] = []): NoteEntry[] {
  for (const e of entries) {
    out.push(e);
    if (e.children) walk(e.children, out);
  }
  return out;
}

export function sidebarTools(d: SidebarDeps): McpTool[] {
  const all = () => {
    const tree = d.tree();
    if (!d.root() || !tree) throw new Error("No library is open in Orvanta.");
    return walk(tree).filter((e) => e.kind !== "file");
  };
  const rel = (p: string) => {
    const root = d.root() ?? "";
    return p.startsWith(`${root}/`) ? p.slice(root.length + 1) : p;
  };
  return [
    {
      name: "search_sidebar",
      title: "Search the sidebar",
      description: "Finds items of the sidebar by name: folders and projects, notes, spaces, boards, drawings, graphs and document links. Answers each match's kind, name and path.",
      inputSchema: { type: "object", properties: { query: { type: "string" }, kind: { type: "string", enum: Object.values(KIND_NAMES) } }, required: ["query"] },
      write: false,
      async run(args) {
        const q = typeof args.query === "string" ? args.query.trim().toLowerCase() : "";
        if (!q) throw new Error('The argument "query" must be a non-empty text.');
        const kind = typeof args.kind === "string" ? args.kind : null;
        const words = q.split(/\s+/);
        const hits = all()
          .filter((e) => (!kind || KIND_NAMES[e.kind] === kind) && words.every((w) => `${displayName(e)} ${rel(e.path)}`.toLowerCase().includes(w)))
          // Names that start with the query first, then the shorter paths.
          .sort((a, b) => Number(!displayName(a).toLowerCase().startsWith(q)) - Number(!displayName(b).toLowerCase().startsWith(q)) || a.path.length - b.path.length)
          .slice(0, 30);
        return hits.map((e) => ({ kind: KIND_NAMES[e.kind], name: displayName(e), path: rel(e.path) }));
      },
    },
    {
      name: "open_item",
      title: "Open sidebar item",
      description: "Opens an item of the sidebar (by the path search_sidebar answers) as a click on it would.",
      inputSchema: { type: "object", properties: { path: { type: "string" } }, required: ["path"] },
      write: false,
      async run(args) {
        const p = typeof args.path === "string" ? args.path.trim().replace(/^\/+/, "") : "";
        const root = d.root() ?? "";
        const e = all().find((x) => rel(x.path) === p || x.path === `${root}/${p}`);
        if (!e) throw new Error(`No sidebar item at ${p}. search_sidebar finds items by name.`);
        await d.openEntry(e);
        return `Opened ${KIND_NAMES[e.kind]} ${displayName(e)}.`;
      },
    },
  ];
}
