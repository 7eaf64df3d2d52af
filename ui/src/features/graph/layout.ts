// What the native force layout is given for a graph view: every node with a
// start place (its last one, or a spot on a sunflower spiral near the centre),
// its charge and its collision disc, and every link with its rest length.
import type { LayoutGraphArgs } from "../../bridge/generated/nativeCommands";

export type LayoutParams = LayoutGraphArgs["params"];

export interface LayoutNode {
  id: string;
  x: number;
  y: number;
  charge: number;
  collideR: number;
  fx?: number | null;
  fy?: number | null;
}

export interface LayoutEdge {
  source: string;
  target: string;
  distance: number;
}

export interface Position {
  id: string;
  x: number;
  y: number;
}

// The library's whole graph: a few hundred iterations, cooling as d3-force does
// by default (alpha from 1 to 0.001 in 300 steps).
export const NETWORK_LAYOUT: LayoutParams = {
  maxIters: 300, alphaDecay: 1 - Math.pow(0.001, 1 / 300), alphaMin: 0.001, velocityDecay: 0.6,
  linkStrength: 0.4, chargeDistanceMax: 800, collideIterations: 1, collideStrength: 0.7, centerStrength: 0.02,
};

// A hand-made map: fewer nodes, more room between them.
export const MAP_LAYOUT: LayoutParams = { ...NETWORK_LAYOUT, linkStrength: 0.3, chargeDistanceMax: 1200, collideStrength: 0.9 };

// A place on a sunflower spiral: evenly spread, without overlaps, the same every time.
export function spiral(i: number, spacing = 14): { x: number; y: number } {
  const r = spacing * Math.sqrt(0.5 + i);
  const a = i * Math.PI * (3 - Math.sqrt(5));
  return { x: r * Math.cos(a), y: r * Math.sin(a) };
}

export interface LayoutInputOptions {
  // Places a node had; the layout starts from them.
  seeds?: Map<string, { x: number; y: number }>;
  // Nodes that stay where they are.
  pinned?: Set<string>;
  radius?: (id: string, degree: number) => number;
  charge?: (id: string, degree: number) => number;
  distance?: number;
}

export function degrees(ids: Iterable<string>, edges: { source: string; target: string }[]): Map<string, number> {
  const deg = new Map<string, number>();
  for (const id of ids) deg.set(id, 0);
  for (const e of edges) {
    if (e.source === e.target || !deg.has(e.source) || !deg.has(e.target)) continue;
    deg.set(e.source, deg.get(e.source)! + 1);
    deg.set(e.target, deg.get(e.target)! + 1);
  }
  return deg;
}

export const defaultRadius = (_id: string, degree: number) => 5 + Math.min(7, 1.6 * Math.sqrt(degree));

// A node without a place of its own starts next to a neighbour that has one, so a
// paper added to a laid-out graph settles near what it cites instead of flying in.
export function layoutInput(ids: string[], edges: { source: string; target: string }[], opts: LayoutInputOptions = {}): { nodes: LayoutNode[]; edges: LayoutEdge[] } {
  const known = new Set(ids);
  const kept = edges.filter((e) => e.source !== e.target && known.has(e.source) && known.has(e.target));
  const deg = degrees(ids, kept);
  const radius = opts.radius ?? defaultRadius;
  const charge = opts.charge ?? ((_id: string, d: number) => -40 - 12 * Math.sqrt(d));
  const seeds = opts.seeds ?? new Map<string, { x: number; y: number }>();
  const neighbours = new Map<string, string[]>();
  for (const e of kept) {
    (neighbours.get(e.source) ?? neighbours.set(e.source, []).get(e.source)!).push(e.target);
    (neighbours.get(e.target) ?? neighbours.set(e.target, []).get(e.target)!).push(e.source);
  }
  let fresh = 0;
  const nodes = ids.map((id, i): LayoutNode => {
    const d = deg.get(id) ?? 0;
    let at = seeds.get(id);
    if (!at) {
      const placed = (neighbours.get(id) ?? []).map((n) => seeds.get(n)).find((p) => p !== undefined);
      const off = spiral(fresh++, 6);
      at = placed ? { x: placed.x + off.x + 8, y: placed.y + off.y } : spiral(seeds.size ? ids.length + i : i);
    }
    const node: LayoutNode = { id, x: at.x, y: at.y, charge: charge(id, d), collideR: radius(id, d) + 2 };
    if (opts.pinned?.has(id)) {
      node.fx = at.x;
      node.fy = at.y;
    }
    return node;
  });
  return { nodes, edges: kept.map((e) => ({ source: e.source, target: e.target, distance: opts.distance ?? 48 })) };
}
