// Hand-made graphs (".graph" files in the notes tree): the items a researcher put
// on a concept map and where they stand. The edges are not kept here; they are
// the library's manual links between the items.
import { uuid } from "../lib/ids";
import { FileFormatError, jsonText, mergeById, pick, readHeader, readObject, stemOf, type FileFormat } from "./fileFormat";
import { movedRef, parseItemRef, refId, writeRef, type ItemRef } from "./itemRef";

export const GRAPH_TYPE = "paperloom/graph";

export interface GraphNode {
  id: string;
  ref: ItemRef;
  // Both or neither: a node without a place is put by the layout.
  x?: number;
  y?: number;
  addedAt: number;
}

export interface GraphDoc {
  id: string;
  name: string;
  nodes: GraphNode[];
  createdAt: number;
  // In memory only; never written.
  updatedAt: number;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export type { ItemRef };

// The node of an item is named by the item, so the same item is in a graph once.
export const nodeIdOf = refId;

export function newGraph(path: string, opts: { now?: number; newId?: () => string } = {}): GraphDoc {
  const now = opts.now ?? Date.now();
  return { id: (opts.newId ?? uuid)(), name: stemOf(path), nodes: [], createdAt: now, updatedAt: now };
}

export interface ParseOptions {
  now?: number;
  newId?: () => string;
}

// Reads a graph file. An empty file is a new graph, named by the file; any other
// text that is not a graph is refused, so that it is never overwritten.
export function parseGraph(text: string, path: string, opts: ParseOptions = {}): GraphDoc {
  if (text.trim() === "") return newGraph(path, opts);
  const v = readObject(text, path, GRAPH_TYPE);
  // A later version may hold what this one does not know; writing it back would lose that.
  if (v.version !== undefined && v.version !== 1) throw new FileFormatError(path, `graph version ${JSON.stringify(v.version)} is not supported`);
  if (v.nodes !== undefined && !Array.isArray(v.nodes)) throw new FileFormatError(path, "not a graph: nodes is not a list");
  const { id, createdAt } = readHeader(v, opts.newId);
  const nodes: GraphNode[] = [];
  const seen = new Set<string>();
  for (const raw of (v.nodes as unknown[] | undefined) ?? []) {
    if (!isObject(raw)) continue;
    const ref = parseItemRef(raw.ref);
    if (!ref) continue;
    const nid = nodeIdOf(ref);
    if (seen.has(nid)) continue;
    seen.add(nid);
    const node: GraphNode = { id: nid, ref, addedAt: finite(raw.addedAt) ? raw.addedAt : createdAt };
    if (finite(raw.x) && finite(raw.y)) {
      node.x = raw.x;
      node.y = raw.y;
    }
    nodes.push(node);
  }
  return { id, name: typeof v.name === "string" && v.name ? v.name : stemOf(path), nodes, createdAt, updatedAt: createdAt };
}

export function serializeGraph(doc: GraphDoc): string {
  const nodes = doc.nodes.map((n) => {
    const out: Record<string, unknown> = { id: n.id, ref: writeRef(n.ref) };
    if (hasPosition(n)) {
      out.x = n.x;
      out.y = n.y;
    }
    out.addedAt = n.addedAt;
    return out;
  });
  return jsonText({ type: GRAPH_TYPE, version: 1, id: doc.id, name: doc.name, nodes, createdAt: doc.createdAt });
}

export const hasPosition = (n: GraphNode): n is GraphNode & { x: number; y: number } => finite(n.x) && finite(n.y);

// ---- edits ----

const touched = (doc: GraphDoc, nodes: GraphNode[], now: number): GraphDoc => ({ ...doc, nodes, updatedAt: now });

// Adds an item; an item already in the graph stays where it is.
export function addNode(doc: GraphDoc, ref: ItemRef, at?: { x: number; y: number }, now = Date.now()): GraphDoc {
  const id = nodeIdOf(ref);
  if (doc.nodes.some((n) => n.id === id)) return doc;
  const node: GraphNode = { id, ref, addedAt: now };
  if (at && finite(at.x) && finite(at.y)) {
    node.x = at.x;
    node.y = at.y;
  }
  return touched(doc, [...doc.nodes, node], now);
}

export function removeNode(doc: GraphDoc, id: string, now = Date.now()): GraphDoc {
  if (!doc.nodes.some((n) => n.id === id)) return doc;
  return touched(doc, doc.nodes.filter((n) => n.id !== id), now);
}

export function moveNode(doc: GraphDoc, id: string, x: number, y: number, now = Date.now()): GraphDoc {
  if (!finite(x) || !finite(y)) return doc;
  const node = doc.nodes.find((n) => n.id === id);
  if (!node || (node.x === x && node.y === y)) return doc;
  return touched(doc, doc.nodes.map((n) => (n.id === id ? { ...n, x, y } : n)), now);
}

const unplaced = (n: GraphNode): GraphNode => {
  const { x: _x, y: _y, ...rest } = n;
  return rest;
};

export function clearPositions(doc: GraphDoc, now = Date.now()): GraphDoc {
  if (!doc.nodes.some(hasPosition)) return doc;
  return touched(doc, doc.nodes.map(unplaced), now);
}

// Places many nodes at once, as a layout does; ids not in the graph are ignored.
export function setPositions(doc: GraphDoc, positions: Record<string, { x: number; y: number }> | Map<string, { x: number; y: number }>, now = Date.now()): GraphDoc {
  const get = (id: string) => (positions instanceof Map ? positions.get(id) : Object.prototype.hasOwnProperty.call(positions, id) ? positions[id] : undefined);
  let changed = false;
  const nodes = doc.nodes.map((n) => {
    const p = get(n.id);
    if (!p || !finite(p.x) || !finite(p.y) || (n.x === p.x && n.y === p.y)) return n;
    changed = true;
    return { ...n, x: p.x, y: p.y };
  });
  return changed ? touched(doc, nodes, now) : doc;
}

export function rename(doc: GraphDoc, name: string, now = Date.now()): GraphDoc {
  const clean = name.trim();
  if (!clean || clean === doc.name) return doc;
  return { ...doc, name: clean, updatedAt: now };
}

// An item of the tree moved or renamed from `from` to `to`: the references to it,
// and to everything below it, follow. Papers, lists and web pages are not in the
// tree and keep their references. A node that lands on an item already in the
// graph joins it.
export function rewritePaths(doc: GraphDoc, from: string, to: string, now = Date.now()): GraphDoc {
  const src = from.replace(/\/+$/, "");
  const dst = to.replace(/\/+$/, "");
  if (!src || src === dst) return doc;
  let changed = false;
  const nodes: GraphNode[] = [];
  const seen = new Set<string>();
  for (const n of doc.nodes) {
    const ref = movedRef(n.ref, src, dst);
    const node = ref === n.ref ? n : { ...n, ref, id: nodeIdOf(ref) };
    changed ||= node !== n;
    if (seen.has(node.id)) {
      changed = true;
      continue;
    }
    seen.add(node.id);
    nodes.push(node);
  }
  return changed ? touched(doc, nodes, now) : doc;
}

// ---- merging ----

type Pos = { x: number; y: number } | null;
const posOf = (n: GraphNode): Pos => (hasPosition(n) ? { x: n.x, y: n.y } : null);

// Graphs merge node by node and field by field (the reference with its label,
// the place, the time it was added); where both sides changed the same field,
// this window's side is kept and the merge says so. A node removed on one side
// and left alone on the other goes; one changed on the other side meanwhile stays.
export function mergeGraph(base: GraphDoc, local: GraphDoc, disk: GraphDoc): { doc: GraphDoc; conflict: boolean } {
  const nodes = mergeById(base.nodes, local.nodes, disk.nodes, (b, l, d) => {
    const ref = pick(b?.ref, l.ref, d.ref);
    const pos = pick(b ? posOf(b) : undefined, posOf(l), posOf(d));
    // Added on both sides: it has been in the graph since the earlier time.
    const addedAt = b ? pick(b.addedAt, l.addedAt, d.addedAt) : { value: Math.min(l.addedAt, d.addedAt), conflict: false };
    const node: GraphNode = { id: l.id, ref: ref.value, addedAt: addedAt.value };
    if (pos.value) {
      node.x = pos.value.x;
      node.y = pos.value.y;
    }
    return { value: [node], conflict: ref.conflict || pos.conflict || addedAt.conflict };
  });
  const name = pick(base.name, local.name, disk.name);
  return {
    doc: { ...local, name: name.value, nodes: nodes.value, updatedAt: Math.max(local.updatedAt, disk.updatedAt) },
    conflict: nodes.conflict || name.conflict,
  };
}

export const graphFormat: FileFormat<GraphDoc> = {
  name: "graph",
  parse: (text, path) => parseGraph(text, path),
  serialize: (doc) => serializeGraph(doc),
  merge: mergeGraph,
};
