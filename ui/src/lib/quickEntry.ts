// The quick-entry bar and the main window it hands its work to talk through
// these events and records. The bar asks the window it targets for hits as the
// user types, and the window answers from what it holds in memory; both sides
// live in this module's types so that neither can drift from the other.
import { classifyInput, offersImport } from "./importClassify";
import { matchScore } from "./match";

// Native side to the bar.
export const QE_OPEN = "quick-entry:open";
export const QE_DISMISS = "quick-entry:dismiss";
// Between the bar and its target window.
export const QE_SEARCH = "quick-entry:search";
export const QE_RESULTS = "quick-entry:results";
// Native side to the target window, carrying the bar's action.
export const QE_RUN = "quick-entry:run";
// The bar's own window.
export const QE_WINDOW = "quick-entry";

export interface OpenPayload {
  target: string | null;
  softwareRendered: boolean;
}

// The kinds in their tie-break order: when two hits score the same, the one
// the user most likely means (a paper) comes first.
export const HIT_KINDS = ["paper", "note", "repo", "latex", "space", "board", "canvas", "graph", "paperlink", "card", "chat"] as const;
export type HitKind = (typeof HIT_KINDS)[number];
export const isHitKind = (k: unknown): k is HitKind => typeof k === "string" && (HIT_KINDS as readonly string[]).includes(k);

export interface Hit {
  kind: HitKind;
  title: string;
  // A short second line: authors, the folder, the board and column.
  detail: string;
  // What opens it: a paper's id, a file's absolute path, a card's board path
  // and card id.
  target: string;
}

// Something the target window holds that a query may find.
export interface Candidate extends Hit {
  search: string;
}

export interface SearchRequest {
  query: string;
  seq: number;
}

export interface ResultsPayload {
  seq: number;
  hits: Hit[];
}

export type QuickEntryAction =
  | { kind: "search"; query: string }
  | { kind: "ask"; text: string }
  | { kind: "import"; text: string }
  | { kind: "openItem"; itemKind: string; target: string };

export const MAX_HITS = 5;
// Hits of the native note search rank above a match in some item's search
// text and below a match in a title.
export const NOTE_SEARCH_SCORE = 2500;
export const NOTE_SEARCH_LIMIT = 5;
// The quiet time before the target asks the native note search.
export const NOTE_SEARCH_QUIET_MS = 150;

export interface NoteSearchHit {
  absPath: string;
  path: string;
  title: string;
}

const KIND_RANK = new Map<string, number>(HIT_KINDS.map((k, i) => [k, i]));
const keyOf = (h: Pick<Hit, "kind" | "target">) => `${h.kind}\u0000${h.target}`;
const baseName = (p: string) => p.replace(/\/+$/, "").split("/").pop() ?? p;

// The best hits for a query: each candidate by its match score, the native
// note search's hits at a fixed score, an item found twice at its better
// score; by score, then kind, then title, at most five. An empty query finds
// nothing (the match gives every item the same score then).
export function rankHits(query: string, candidates: readonly Candidate[], noteHits: readonly NoteSearchHit[] = []): Hit[] {
  if (!query.trim()) return [];
  const best = new Map<string, { hit: Hit; score: number }>();
  const put = (hit: Hit, score: number) => {
    if (score <= 0) return;
    const k = keyOf(hit);
    const had = best.get(k);
    if (!had || score > had.score) best.set(k, { hit, score });
  };
  for (const c of candidates) {
    const { search: _search, ...hit } = c;
    put(hit, matchScore(query, c.title, c.search));
  }
  for (const n of noteHits) {
    const title = n.title || baseName(n.path).replace(/\.(md|markdown)$/i, "");
    const folder = n.path.includes("/") ? n.path.replace(/\/[^/]*$/, "") : "";
    put({ kind: "note", title, detail: folder, target: n.absPath }, NOTE_SEARCH_SCORE);
  }
  return [...best.values()]
    .sort((a, b) => b.score - a.score || (KIND_RANK.get(a.hit.kind) ?? 99) - (KIND_RANK.get(b.hit.kind) ?? 99) || a.hit.title.localeCompare(b.hit.title))
    .slice(0, MAX_HITS)
    .map((x) => x.hit);
}

// The hits as they came over the bridge: anything malformed is left out.
export function readHits(raw: unknown): Hit[] {
  if (!Array.isArray(raw)) return [];
  const out: Hit[] = [];
  for (const h of raw) {
    const v = h as Partial<Hit> | null;
    if (!v || !isHitKind(v.kind) || typeof v.title !== "string" || typeof v.target !== "string") continue;
    out.push({ kind: v.kind, title: v.title, detail: typeof v.detail === "string" ? v.detail : "", target: v.target });
  }
  return out.slice(0, MAX_HITS);
}

export interface BarEntry {
  id: string;
  kind: "import" | "search" | "ask" | "hit";
  label: string;
  detail: string;
  hitKind?: HitKind;
  action: QuickEntryAction;
}

// What the bar offers for its input: importing it, when every token is
// something the import recognises; searching the library for it; asking the
// research assistant; and the target's hits. An empty input offers nothing.
export function barEntries(input: string, hits: readonly Hit[]): BarEntry[] {
  const text = input.trim();
  if (!text) return [];
  const out: BarEntry[] = [];
  if (offersImport(input)) {
    const tokens = classifyInput(input).map((t) => t.text);
    out.push({
      id: "import", kind: "import", label: tokens.length === 1 ? `Import ${tokens[0]}` : `Import ${tokens.length} items`,
      detail: "Into the library", action: { kind: "import", text: tokens.join("\n") },
    });
  }
  out.push({ id: "search", kind: "search", label: `Search the library for “${text}”`, detail: "Library", action: { kind: "search", query: text } });
  out.push({ id: "ask", kind: "ask", label: `Ask the assistant “${text}”`, detail: "Research assistant", action: { kind: "ask", text } });
  for (const h of hits) {
    out.push({ id: `hit:${keyOf(h)}`, kind: "hit", label: h.title, detail: h.detail, hitKind: h.kind, action: { kind: "openItem", itemKind: h.kind, target: h.target } });
  }
  return out;
}

// The action as the native side reads it: "kind" first, then its own keys.
export function readAction(raw: unknown): QuickEntryAction | null {
  const v = raw as Record<string, unknown> | null;
  if (!v || typeof v !== "object") return null;
  const str = (k: string) => (typeof v[k] === "string" ? (v[k] as string) : null);
  switch (v.kind) {
    case "search": { const query = str("query"); return query === null ? null : { kind: "search", query }; }
    case "ask": { const text = str("text"); return text === null ? null : { kind: "ask", text }; }
    case "import": { const text = str("text"); return text === null ? null : { kind: "import", text }; }
    case "openItem": {
      const itemKind = str("itemKind"), target = str("target");
      return itemKind === null || target === null ? null : { kind: "openItem", itemKind, target };
    }
    default: return null;
  }
}
