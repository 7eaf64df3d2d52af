// The library's research graph (papers, notes and the outside works several of
// them cite), built natively, cached in the browser database for as long as the
// native fingerprint of its inputs stays the same, and laid out natively. Also
// the calls that the hand-made graphs make: the links between items and a layout.
import { errorText, type PaperRow, type TreeNode } from "../bridge/api";
import { layoutInput, NETWORK_LAYOUT, type LayoutEdge, type LayoutNode, type LayoutParams, type Position } from "../features/graph/layout";
import type { ItemRef } from "../formats/itemRef";
import { LINKS_FILE, parseLinks } from "../formats/links";
import type { BuildResearchGraphArgs } from "../bridge/generated/nativeCommands";
import type { Host } from "../host";
import { cachedGraph, graphScope, type BrowserDb } from "../lib/browserDb";
import { Store } from "../lib/store";

export type ForceKind = "paper" | "note" | "latex" | "ghost";

export interface ForceNode {
  id: string;
  kind: ForceKind;
  label: string;
  fill?: string;
  ring: string | null;
  ringColor?: string;
  isRoot: boolean;
}

export interface ForceEdge {
  source: string;
  target: string;
  dashed: boolean;
}

export interface GraphMeta {
  paperCount: number;
  noteCount: number;
  ghostCount: number;
  minYear: number | null;
  maxYear: number | null;
  fingerprint: string;
}

export interface ResearchGraphData {
  nodes: ForceNode[];
  edges: ForceEdge[];
  meta: GraphMeta;
}

// What the native graph is built from (`build_research_graph` and `graph_fingerprint` read the same).
export type GraphInput = BuildResearchGraphArgs["args"];
export type PaperBrief = GraphInput["papers"][number];
export type ManualLinkSeed = NonNullable<GraphInput["manualLinks"]>[number];

export const PAPER_NODE_PREFIX = "pl://paper/";

export const notesDir = (root: string) => `${root.replace(/\/+$/, "")}/notes`;
export const linksPath = (root: string) => `${notesDir(root)}/${LINKS_FILE}`;

// The pairs of the library's manual links; a text that is not a links file gives none.
export function linkPairs(text: string | null, path = ".universe-links.json"): [ItemRef, ItemRef][] {
  if (!text) return [];
  try {
    return parseLinks(text, path).links.map((l) => [l.a, l.b]);
  } catch {
    return [];
  }
}

// The ends of a manual link as the research graph names them: a paper by its
// node id and a note by its path. Links of other items have no place there.
export function manualLinkSeeds(pairs: [ItemRef, ItemRef][]): ManualLinkSeed[] {
  const end = (r: ItemRef): string | null => {
    if (r.kind === "paper") return PAPER_NODE_PREFIX + r.paperId;
    if (r.kind === "note") return r.absPath;
    return null;
  };
  const out: ManualLinkSeed[] = [];
  for (const [x, y] of pairs) {
    const a = end(x);
    const b = end(y);
    if (a && b && a !== b) out.push({ a, b });
  }
  return out;
}

// Paper folders go to the native side absolute: it reads each paper's own note
// only inside the library.
export function paperBriefs(root: string, rows: PaperRow[]): PaperBrief[] {
  const base = root.replace(/\/+$/, "");
  return rows.map((r) => ({
    id: r.id,
    folderPath: r.folderPath.startsWith("/") ? r.folderPath : `${base}/${r.folderPath.replace(/^\.\//, "")}`,
    title: r.title,
    published: r.published ?? (r.year ? String(r.year) : null),
  }));
}

export interface PlacedGraph {
  graph: ResearchGraphData;
  positions: Map<string, { x: number; y: number }>;
}

interface StoredPositions {
  fingerprint: string;
  at: [string, number, number][];
}

export interface NetworkState {
  root: string | null;
  status: "idle" | "loading" | "ready" | "error";
  phase: "building" | "laying out" | null;
  error: string | null;
  placed: PlacedGraph | null;
  // When the graph on show was made, in milliseconds.
  builtAt: number;
}

export const positionsGraphKey = (root: string) => `${root}::${graphScope.library()}`;

export class ResearchGraphStore {
  readonly store = new Store<NetworkState>({ root: null, status: "idle", phase: null, error: null, placed: null, builtAt: 0 });
  private generation = 0;

  constructor(private readonly host: Host, private readonly db: () => Promise<BrowserDb | null>) {}

  readLinks(root: string): Promise<[ItemRef, ItemRef][]> {
    const path = linksPath(root);
    return this.host.commands.fsReadText<string>({ filePath: path }).then((t) => linkPairs(t, path), () => []);
  }

  // Every file of the notes tree, by absolute path, for choosing items.
  async noteFiles(root: string): Promise<string[]> {
    const tree = await this.host.commands.fsListDirTree<TreeNode | null>({ rootPath: notesDir(root), opts: { maxDepth: 12, maxEntries: 20000, includeHidden: false } });
    const out: string[] = [];
    const walk = (n: TreeNode) => {
      if (!n.isDirectory) out.push(n.path);
      for (const c of n.children ?? []) walk(c);
    };
    if (tree) for (const c of tree.children ?? []) walk(c);
    return out.sort((a, b) => a.localeCompare(b));
  }

  layout(nodes: LayoutNode[], edges: LayoutEdge[], params: LayoutParams): Promise<Position[]> {
    if (nodes.length === 0) return Promise.resolve([]);
    return this.host.commands.layoutGraph<Position[]>({ nodes, edges, params });
  }

  // Loads the whole graph of a library; the graph on show stays while a newer one
  // is made, and a load overtaken by a newer one is dropped.
  async load(root: string, rows: PaperRow[]): Promise<void> {
    const gen = ++this.generation;
    const current = () => gen === this.generation;
    this.store.set((s) => ({ ...s, root, status: s.root === root && s.placed ? s.status : "loading", phase: "building", error: null, ...(s.root === root ? {} : { placed: null }) }));
    try {
      const db = await this.db().catch(() => null);
      const args: GraphInput = {
        rootPath: root, papers: paperBriefs(root, rows), root: { kind: "global" }, manualLinks: manualLinkSeeds(await this.readLinks(root)),
      };
      const graph = await cachedGraph<ResearchGraphData>(
        db, root, graphScope.library(),
        () => this.host.commands.graphFingerprint<string>({ args }),
        () => this.host.commands.buildResearchGraph<ResearchGraphData>({ args }),
      );
      if (!current()) return;
      this.store.set((s) => ({ ...s, phase: "laying out" }));
      const positions = await this.place(db, root, graph);
      if (!current()) return;
      this.store.set((s) => ({ ...s, status: "ready", phase: null, placed: { graph, positions }, builtAt: Date.now() }));
    } catch (err) {
      if (!current()) return;
      this.store.set((s) => ({ ...s, status: "error", phase: null, error: errorText(err) }));
    }
  }

  // The places of the graph's nodes: the stored ones when they were laid out for
  // this very graph, else a layout that starts from whatever places are known.
  private async place(db: BrowserDb | null, root: string, graph: ResearchGraphData): Promise<Map<string, { x: number; y: number }>> {
    const key = positionsGraphKey(root);
    const stored = db ? await db.positions<StoredPositions>(key).catch(() => undefined) : undefined;
    const seeds = new Map<string, { x: number; y: number }>();
    for (const [id, x, y] of Array.isArray(stored?.at) ? stored!.at : []) seeds.set(id, { x, y });
    const fp = graph.meta?.fingerprint ?? "";
    if (fp && stored?.fingerprint === fp && graph.nodes.every((n) => seeds.has(n.id))) return seeds;
    const shown = this.store.get().placed;
    if (shown && this.store.get().root === root) for (const [id, p] of shown.positions) if (!seeds.has(id)) seeds.set(id, p);
    const input = layoutInput(graph.nodes.map((n) => n.id), graph.edges, { seeds });
    const out = await this.layout(input.nodes, input.edges, NETWORK_LAYOUT);
    const positions = new Map(out.map((p) => [p.id, { x: p.x, y: p.y }]));
    if (db && fp) await db.putPositions(key, { fingerprint: fp, at: out.map((p) => [p.id, p.x, p.y]) } satisfies StoredPositions).catch(() => {});
    return positions;
  }
}

// One store per window, made when a graph page first asks for it.
const stores = new WeakMap<Host, ResearchGraphStore>();
export function researchGraphs(host: Host, db: () => Promise<BrowserDb | null>): ResearchGraphStore {
  let s = stores.get(host);
  if (!s) stores.set(host, (s = new ResearchGraphStore(host, db)));
  return s;
}
