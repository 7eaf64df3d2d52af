// The Network graph: the library's papers, notes and the outside works that
// several papers cite, with their citations and links, on one canvas.
import { useEffect, useMemo, useRef, useState } from "react";
import { useServices } from "../../app/services";
import { Icon } from "../../components/Icon";
import { GraphCanvas, type CanvasEdge, type CanvasNode, type GraphCanvasHandle } from "../../features/graph/GraphCanvas";
import { defaultRadius, degrees } from "../../features/graph/layout";
import "../../features/graph/graph.css";
import { readPref, writePref, type GraphPreferences } from "../../formats/prefs";
import { useStore } from "../../lib/store";
import { useVirtualizer } from "@tanstack/react-virtual";
import { PAPER_NODE_PREFIX, researchGraphs, type ForceKind } from "../../stores/researchGraph";
import type { PageProps } from "../registry";

const KINDS: { kind: ForceKind; label: string; swatch: string }[] = [
  { kind: "paper", label: "Documents", swatch: "#60a5fa" },
  { kind: "note", label: "Notes", swatch: "#fbbf24" },
  { kind: "ghost", label: "Cited works", swatch: "#64748b" },
  { kind: "latex", label: "LaTeX", swatch: "#a78bfa" },
];

// Changes on disk come in bursts (a pull, an import); the graph is asked again once they settle.
const REFRESH_MS = 1500;

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export default function NetworkGraphPage(_props: PageProps) {
  const { host, browserDb, library, papers, tabs, notes, kv } = useServices();
  const noteTree = useStore(notes.store).tree;
  const graphs = useMemo(() => researchGraphs(host, browserDb), [host, browserDb]);
  const state = useStore(graphs.store);
  const root = useStore(library.store).root;
  const paperState = useStore(papers.store);
  // The kinds shown, the cited works' switch and the list panel are kept for the next visit.
  const [prefs, setPrefsState] = useState<GraphPreferences>(() => readPref(kv, "graphPreferences"));
  const setPrefs = (change: (p: GraphPreferences) => GraphPreferences) => setPrefsState((p) => {
    const next = change(p);
    writePref(kv, "graphPreferences", next);
    return next;
  });
  const off = useMemo(() => {
    const s = new Set<ForceKind>();
    for (const k of ["paper", "note", "latex"] as const) if (prefs.kindFilter[k] === false) s.add(k);
    if (!prefs.showGhosts) s.add("ghost");
    return s;
  }, [prefs]);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [hi, setHi] = useState(0);
  // The matches close once one is chosen, until the search changes.
  const [listOpen, setListOpen] = useState(true);
  const canvas = useRef<GraphCanvasHandle>(null);
  const ready = paperState.root === root && paperState.complete;

  // Built again when the library's documents were read anew, and after changes on disk.
  useEffect(() => {
    if (!root || !ready) return;
    void graphs.load(root, papers.store.get().rows);
  }, [graphs, root, ready, paperState.loadedAt, papers]);
  useEffect(() => {
    if (!root) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = host.listen<{ rootPath?: string; root?: string }>("workspace:changed", (p) => {
      const r = p?.rootPath ?? p?.root;
      if (r && r !== root) return;
      clearTimeout(timer);
      timer = setTimeout(() => {
        if (papers.store.get().root === root) void graphs.load(root, papers.store.get().rows);
      }, REFRESH_MS);
    });
    return () => {
      clearTimeout(timer);
      off();
    };
  }, [host, graphs, root, papers]);

  const placed = state.root === root ? state.placed : null;
  const { nodes, edges, kinds } = useMemo(() => {
    if (!placed) return { nodes: [] as CanvasNode[], edges: [] as CanvasEdge[], kinds: [] as ForceKind[] };
    const g = placed.graph;
    const deg = degrees(g.nodes.map((n) => n.id), g.edges);
    const index = new Map<string, number>();
    const nodes: CanvasNode[] = [];
    const kinds: ForceKind[] = [];
    for (const n of g.nodes) {
      const p = placed.positions.get(n.id);
      if (!p || index.has(n.id)) continue;
      index.set(n.id, nodes.length);
      kinds.push(n.kind);
      nodes.push({ id: n.id, x: p.x, y: p.y, r: defaultRadius(n.id, deg.get(n.id) ?? 0), fill: n.fill ?? "#94a3b8", label: n.label, ringColor: n.ringColor });
    }
    const edges: CanvasEdge[] = [];
    for (const e of g.edges) {
      const a = index.get(e.source);
      const b = index.get(e.target);
      if (a !== undefined && b !== undefined) edges.push({ a, b, dashed: e.dashed });
    }
    return { nodes, edges, kinds };
  }, [placed]);

  const hidden = useMemo(() => {
    if (off.size === 0) return undefined;
    const h = new Set<number>();
    kinds.forEach((k, i) => { if (off.has(k)) h.add(i); });
    return h;
  }, [kinds, off]);

  const counts = useMemo(() => {
    const c: Record<ForceKind, number> = { paper: 0, note: 0, ghost: 0, latex: 0 };
    for (const k of kinds) c[k] += 1;
    return c;
  }, [kinds]);

  const matches = useMemo(() => {
    const q = query.trim().toLowerCase();
    if (!q) return [];
    const out: number[] = [];
    for (let i = 0; i < nodes.length && out.length < 12; i++) {
      if (!hidden?.has(i) && nodes[i].label.toLowerCase().includes(q)) out.push(i);
    }
    return out;
  }, [query, nodes, hidden]);

  const open = (id: string) => {
    if (id.startsWith(PAPER_NODE_PREFIX)) tabs.open("paper", id.slice(PAPER_NODE_PREFIX.length));
    else if (id.startsWith("/")) tabs.open("note", id);
  };
  const focusOn = (i: number | undefined) => {
    if (i === undefined || !nodes[i]) return;
    setSelected(nodes[i].id);
    setListOpen(false);
    canvas.current?.focus(nodes[i].id);
  };

  const toggle = (k: ForceKind) => setPrefs((p) => {
    if (k === "ghost") return { ...p, showGhosts: !p.showGhosts };
    const kindFilter = { ...p.kindFilter };
    if (kindFilter[k] === false) delete kindFilter[k];
    else kindFilter[k] = false;
    return { ...p, kindFilter };
  });
  const panelOpen = !prefs.panelCollapsed;
  const setPanelOpen = (open: boolean) => setPrefs((p) => ({ ...p, panelCollapsed: !open }));
  // The list panel: every node shown, by kind, in the order of their labels.
  const listed = useMemo(() => {
    const out: Record<ForceKind, number[]> = { paper: [], note: [], ghost: [], latex: [] };
    kinds.forEach((k, i) => { if (!off.has(k)) out[k].push(i); });
    for (const k of Object.keys(out) as ForceKind[]) out[k].sort((a, b) => nodes[a].label.localeCompare(nodes[b].label));
    return out;
  }, [kinds, off, nodes]);

  // The graph holds the linked items only; the counts are of every item of the
  // library, so that unlinked papers and notes are not taken for missing.
  const totals = useMemo(() => {
    const t: Record<ForceKind, number> = { ...counts };
    t.paper = Math.max(counts.paper, paperState.rows.length);
    if (noteTree) {
      let n = 0;
      const walk = (list: typeof noteTree) => { for (const e of list) { if (e.kind === "note") n++; if (e.children) walk(e.children); } };
      walk(noteTree);
      t.note = Math.max(counts.note, n);
    }
    return t;
  }, [counts, paperState.rows.length, noteTree]);
  const linked = (k: ForceKind) => (totals[k] > counts[k] ? ` (${counts[k]} linked)` : "");

  const shownEdges = hidden ? edges.filter((e) => !hidden.has(e.a) && !hidden.has(e.b)).length : edges.length;
  const summary = `${plural(totals.paper, "document", "documents")}${linked("paper")}, ${plural(totals.note, "note", "notes")}${linked("note")}, ${plural(counts.ghost, "cited work", "cited works")}, ${plural(edges.length, "link", "links")}`;

  return (
    <div className="page graph-page" id="network-graph" data-status={state.status} data-node-count={nodes.length} data-edge-count={edges.length}>
      <div className="graph-toolbar">
        <h2>Network graph</h2>
        <div className="graph-search">
          <Icon name="search" size={14} />
          <input id="network-graph-search" className="input bare small" placeholder="Find a node…" value={query} aria-label="Find a node"
            role="combobox" aria-expanded={listOpen && matches.length > 0} aria-controls="network-graph-matches"
            onChange={(e) => { setQuery(e.target.value); setHi(0); setListOpen(true); }}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown") { e.preventDefault(); setHi((h) => Math.min(matches.length - 1, h + 1)); }
              else if (e.key === "ArrowUp") { e.preventDefault(); setHi((h) => Math.max(0, h - 1)); }
              else if (e.key === "Enter") { e.preventDefault(); focusOn(matches[hi]); }
              else if (e.key === "Escape") { e.preventDefault(); setQuery(""); setListOpen(true); }
            }} />
          {listOpen && matches.length > 0 && (
            <ul id="network-graph-matches" className="graph-matches" role="listbox" aria-label="Matching nodes">
              {matches.map((i, n) => (
                <li key={nodes[i].id} role="option" aria-selected={n === hi} className={n === hi ? "hi" : ""}
                  onMouseDown={(e) => { e.preventDefault(); focusOn(i); }} onMouseMove={() => setHi(n)}>
                  <span className="swatch" style={{ background: nodes[i].fill }} />
                  <span className="ellipsis">{nodes[i].label}</span>
                </li>
              ))}
            </ul>
          )}
        </div>
        <div className="graph-filters" role="group" aria-label="Show kinds">
          {KINDS.filter((k) => k.kind !== "latex" || counts.latex > 0).map((k) => (
            <button key={k.kind} className={`chip ${off.has(k.kind) ? "" : "on"}`} aria-pressed={!off.has(k.kind)} data-kind={k.kind} onClick={() => toggle(k.kind)}
              title={totals[k.kind] > counts[k.kind] ? `${counts[k.kind]} of ${totals[k.kind]} are linked and shown` : undefined}>
              <span className="swatch" style={{ background: k.swatch }} /> {k.label} <span className="muted count">{totals[k.kind]}</span>
            </button>
          ))}
        </div>
        <span className="graph-status muted small" aria-live="polite">
          {state.phase && <><span className="spinner" /> {state.phase === "building" ? "Building the graph…" : "Laying it out…"}</>}
          {!state.phase && placed && `${shownEdges} of ${plural(edges.length, "link", "links")} shown`}
        </span>
        <button className="btn small ghost" id="network-graph-panel-toggle" aria-pressed={panelOpen} aria-controls="network-graph-list"
          onClick={() => setPanelOpen(!panelOpen)}>{panelOpen ? "Hide list" : "Show list"}</button>
        <button className="icon-btn" title="Build again" aria-label="Build the graph again" disabled={!root || !!state.phase}
          onClick={() => root && void graphs.load(root, papers.store.get().rows)}><Icon name="refresh" size={14} /></button>
      </div>
      {state.status === "error" && (
        <div className="page-error" role="alert">
          <p className="error-text">The network graph could not be built: {state.error}</p>
          <button className="btn small" onClick={() => root && void graphs.load(root, papers.store.get().rows)}>Try again</button>
        </div>
      )}
      {state.status !== "error" && placed && nodes.length === 0 && (
        <div className="empty">
          <h2>No connections yet</h2>
          <p className="muted">Documents show here once they cite one another, and notes once they link to documents or to other notes.</p>
        </div>
      )}
      {!placed && state.status !== "error" && <div className="page loading"><span className="spinner" /></div>}
      {nodes.length > 0 && (
        <div className="graph-body">
          <GraphCanvas ref={canvas} nodes={nodes} edges={edges} hidden={hidden} selected={selected} label={`Network graph: ${summary}`}
            onSelect={setSelected} onOpen={open} />
          {panelOpen && <NodeList listed={listed} nodes={nodes} selected={selected} onFocus={focusOn} onOpen={(i) => open(nodes[i].id)} />}
        </div>
      )}
    </div>
  );
}

const LIST_ROW = 24;

// The list panel: the nodes shown, under a heading per kind. A large library
// has thousands, so only the rows in view are made.
function NodeList({ listed, nodes, selected, onFocus, onOpen }: {
  listed: Record<ForceKind, number[]>; nodes: CanvasNode[]; selected: string | null;
  onFocus: (i: number) => void; onOpen: (i: number) => void;
}) {
  const rows = useMemo(() => {
    const out: ({ head: (typeof KINDS)[number]; count: number } | { node: number })[] = [];
    for (const k of KINDS) {
      if (!listed[k.kind].length) continue;
      out.push({ head: k, count: listed[k.kind].length });
      for (const i of listed[k.kind]) out.push({ node: i });
    }
    return out;
  }, [listed]);
  const scroller = useRef<HTMLElement>(null);
  const v = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => LIST_ROW, overscan: 8,
    initialRect: { width: 260, height: 600 } });
  return (
    <aside className="graph-list" id="network-graph-list" aria-label="Nodes shown" ref={scroller}>
      {rows.length === 0 ? <p className="muted small">Every kind is switched off.</p> : (
        <ul style={{ height: v.getTotalSize() }}>
          {v.getVirtualItems().map((item) => {
            const row = rows[item.index];
            const style = { transform: `translateY(${item.start}px)`, height: LIST_ROW };
            if ("head" in row) {
              return (
                <li key={`h-${row.head.kind}`} className="graph-list-head" data-kind={row.head.kind} style={style}>
                  <span className="swatch" style={{ background: row.head.swatch }} /> {row.head.label} <span className="muted count">{row.count}</span>
                </li>
              );
            }
            const n = nodes[row.node];
            return (
              <li key={n.id} style={style}>
                <button className={`ellipsis${selected === n.id ? " selected" : ""}`} title={n.label} onClick={() => onFocus(row.node)} onDoubleClick={() => onOpen(row.node)}>{n.label}</button>
              </li>
            );
          })}
        </ul>
      )}
    </aside>
  );
}
