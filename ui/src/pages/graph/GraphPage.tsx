// A hand-made graph: a concept map of library items the researcher placed
// themselves, joined by the library's manual links between them.
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { useServices } from "../../app/services";
import { Icon } from "../../components/Icon";
import { errorText } from "../../bridge/api";
import { layoutInput, MAP_LAYOUT, spiral } from "../../features/graph/layout";
import { boundsOf, fit, panBy, toWorld, zoomAt, type View } from "../../features/graph/view";
import "../../features/graph/graph.css";
import {
  addNode, clearPositions, graphFormat, hasPosition, moveNode, nodeIdOf, removeNode, rename, setPositions, type GraphDoc, type ItemRef,
} from "../../formats/graph";
import { addLink, hasLink, linksFormat, removeLink } from "../../formats/links";
import { useStore } from "../../lib/store";
import { useFileDocument } from "../../stores/fileDocuments";
import { libraryFiles } from "../../stores/libraryFiles";
import { linksPath, researchGraphs } from "../../stores/researchGraph";
import type { PageProps } from "../registry";
import { ItemPicker } from "./ItemPicker";
import { itemLabel, KIND_LABELS, tabOf, titlesOf } from "./items";

const NODE_H = 30;
const LABEL_CHARS = 30;
const shortLabel = (label: string) => (label.length > LABEL_CHARS ? `${label.slice(0, LABEL_CHARS - 1)}…` : label);
const nodeWidth = (label: string) => Math.max(84, 34 + shortLabel(label).length * 7.4);
const NUDGE = 10;
const KIND_COLOURS: Record<string, string> = {
  paper: "#60a5fa", note: "#fbbf24", canvas: "#f97316", board: "#34d399", graph: "#a78bfa", space: "#22d3ee", list: "#f472b6", url: "#94a3b8",
};

interface Shown {
  id: string;
  ref: ItemRef;
  x: number;
  y: number;
  w: number;
  label: string;
  placed: boolean;
}

export default function GraphPage({ tabId, entityKey, active }: PageProps) {
  const services = useServices();
  const { host, browserDb, library, papers, tabs, notices } = services;
  const graphs = useMemo(() => researchGraphs(host, browserDb), [host, browserDb]);
  const { doc, error, edit: editDoc, saving, saveError } = useFileDocument(graphFormat, entityKey);
  const edit = (change: (d: GraphDoc) => GraphDoc) => {
    tabs.edited(tabId);
    editDoc(change);
  };
  const lib = useStore(library.store);
  const rows = useStore(papers.store).rows;
  const root = lib.root;
  // The library's manual links: the map's edges, and where the links drawn on it go.
  const linksFile = useFileDocument(linksFormat, linksPath(root ?? ""));
  const links = linksFile.doc?.links ?? [];
  // Set while a link from the chosen item waits for its other end.
  const [linkFrom, setLinkFrom] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  const [laying, setLaying] = useState(false);
  const [refit, setRefit] = useState(false);
  const [view, setView] = useState<View>({ x: 0, y: 0, k: 1 });
  const [drag, setDrag] = useState<{ id: string; x: number; y: number } | null>(null);
  const [name, setName] = useState<string | null>(null);
  const area = useRef<HTMLDivElement>(null);
  const svg = useRef<SVGSVGElement>(null);
  const fitted = useRef(false);
  const gesture = useRef<{ kind: "pan" | "node"; id?: string; sx: number; sy: number; ox: number; oy: number; moved: boolean } | null>(null);

  const titles = useMemo(() => titlesOf(rows, lib.workspace?.lists ?? []), [rows, lib.workspace]);

  // Nodes without a place of their own stand on a spiral until they are laid out or moved.
  const shown = useMemo<Shown[]>(() => {
    if (!doc) return [];
    const placed = doc.nodes.filter(hasPosition);
    const b = boundsOf(placed);
    const cx = b ? (b.minX + b.maxX) / 2 : 0;
    const cy = b ? b.maxY + 80 : 0;
    let free = 0;
    return doc.nodes.map((n) => {
      const label = itemLabel(n.ref, titles);
      const at = drag?.id === n.id ? drag : hasPosition(n) ? n : (() => { const p = spiral(free++, 70); return { x: cx + p.x, y: cy + p.y }; })();
      return { id: n.id, ref: n.ref, x: at.x, y: at.y, w: nodeWidth(label), label, placed: hasPosition(n) };
    });
  }, [doc, titles, drag]);
  const byId = useMemo(() => new Map(shown.map((n) => [n.id, n])), [shown]);

  const edges = useMemo(() => {
    const out: { key: string; a: string; b: string }[] = [];
    const seen = new Set<string>();
    for (const { a: x, b: y } of links) {
      const a = nodeIdOf(x);
      const b = nodeIdOf(y);
      if (a === b || !byId.has(a) || !byId.has(b)) continue;
      const key = a < b ? `${a}~${b}` : `${b}~${a}`;
      if (seen.has(key)) continue;
      seen.add(key);
      out.push({ key, a, b });
    }
    return out;
  }, [links, byId]);

  const size = () => {
    const r = area.current?.getBoundingClientRect();
    return { w: r?.width ?? 0, h: r?.height ?? 0 };
  };
  const fitAll = useCallback(() => {
    const { w, h } = size();
    if (w <= 0) return;
    const pts = shown.flatMap((n) => [{ x: n.x - n.w / 2, y: n.y - NODE_H / 2 }, { x: n.x + n.w / 2, y: n.y + NODE_H / 2 }]);
    setView(fit(boundsOf(pts), w, h, 60, 1));
  }, [shown]);
  // The first time the map is shown with its nodes, all of it is in view.
  useEffect(() => {
    if (fitted.current || !doc || !active) return;
    const { w } = size();
    if (w <= 0) return;
    fitted.current = true;
    fitAll();
  }, [doc, active, fitAll]);

  const centre = () => {
    const { w, h } = size();
    return toWorld(view, { x: w / 2, y: h / 2 });
  };

  const add = (refs: ItemRef[]) => {
    if (!refs.length) return;
    const c = centre();
    const now = Date.now();
    edit((d) => refs.reduce<GraphDoc>((g, ref, i) => {
      const off = spiral(g.nodes.length + i, 40);
      return addNode(g, ref, { x: Math.round(c.x + off.x), y: Math.round(c.y + off.y) }, now);
    }, d));
    setSelected(nodeIdOf(refs[refs.length - 1]));
  };

  const openItem = (ref: ItemRef) => {
    const t = tabOf(ref);
    if (t) tabs.open(t.kind, t.entityKey, { preview: false });
    else if (ref.kind === "url") void libraryFiles(services).openUrl(ref.url).catch((err) => notices.push({ level: "error", source: "Graph", title: "The page could not be opened", body: errorText(err) }));
  };

  // Links another item with the chosen one, or unlinks the two when they are linked.
  const toggleLink = (fromId: string, toId: string) => {
    const a = byId.get(fromId);
    const b = byId.get(toId);
    if (!a || !b || a.id === b.id) return;
    const now = Date.now();
    tabs.edited(tabId);
    linksFile.edit((d) => (hasLink(d, a.ref, b.ref) ? removeLink(d, a.ref, b.ref) : addLink(d, a.ref, b.ref, now)));
  };

  const autoLayout = async () => {
    if (!doc || doc.nodes.length === 0) return;
    setLaying(true);
    try {
      const seeds = new Map(shown.map((n) => [n.id, { x: n.x, y: n.y }]));
      const input = layoutInput(shown.map((n) => n.id), edges.map((e) => ({ source: e.a, target: e.b })), {
        seeds, radius: (id) => (byId.get(id)?.w ?? 100) / 2, charge: () => -420, distance: 170,
      });
      const out = await graphs.layout(input.nodes, input.edges, MAP_LAYOUT);
      const rounded = new Map(out.map((p) => [p.id, { x: Math.round(p.x), y: Math.round(p.y) }]));
      edit((d) => setPositions(d, rounded));
      setRefit(true);
    } catch (err) {
      notices.push({ level: "error", source: "Graph", title: "The layout failed", body: errorText(err) });
    } finally {
      setLaying(false);
    }
  };
  // After a layout the whole map is brought into view.
  useEffect(() => {
    if (!refit) return;
    setRefit(false);
    fitAll();
  }, [refit, fitAll]);

  const local = (e: { clientX: number; clientY: number }) => {
    const r = svg.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };

  const onPointerDown = (e: ReactPointerEvent, id?: string) => {
    if (e.button !== 0) return;
    e.stopPropagation();
    svg.current?.focus();
    svg.current?.setPointerCapture?.(e.pointerId);
    const n = id ? byId.get(id) : undefined;
    const from = linkFrom ?? (e.shiftKey ? selected : null);
    if (n && from && from !== n.id) {
      toggleLink(from, n.id);
      setLinkFrom(null);
      return;
    }
    gesture.current = { kind: n ? "node" : "pan", id, sx: e.clientX, sy: e.clientY, ox: n ? n.x : view.x, oy: n ? n.y : view.y, moved: false };
    if (n) setSelected(n.id);
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    const g = gesture.current;
    if (!g) return;
    const dx = e.clientX - g.sx;
    const dy = e.clientY - g.sy;
    if (!g.moved && Math.abs(dx) + Math.abs(dy) < 3) return;
    g.moved = true;
    if (g.kind === "pan") setView((v) => ({ ...v, x: g.ox + dx, y: g.oy + dy }));
    else setDrag({ id: g.id!, x: g.ox + dx / view.k, y: g.oy + dy / view.k });
  };
  const onPointerUp = () => {
    const g = gesture.current;
    gesture.current = null;
    if (!g) return;
    if (g.kind === "node" && g.moved && drag) {
      const { id, x, y } = drag;
      edit((d) => moveNode(d, id, Math.round(x), Math.round(y)));
    } else if (g.kind === "pan" && !g.moved) setSelected(null);
    setDrag(null);
  };

  const nudge = (id: string, dx: number, dy: number) => {
    const n = byId.get(id);
    if (n) edit((d) => moveNode(d, id, Math.round(n.x + dx), Math.round(n.y + dy)));
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.target !== svg.current) return;
    const step = e.shiftKey ? NUDGE * 5 : NUDGE;
    const arrows: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    if (arrows[e.key]) {
      e.preventDefault();
      if (selected) nudge(selected, ...arrows[e.key]);
      else setView((v) => panBy(v, -arrows[e.key][0] * 4, -arrows[e.key][1] * 4));
    } else if ((e.key === "Delete" || e.key === "Backspace") && selected) {
      e.preventDefault();
      // The choice passes to the item that took its place in the order, so Delete can be pressed again.
      const at = shown.findIndex((n) => n.id === selected);
      const rest = shown.filter((n) => n.id !== selected);
      edit((d) => removeNode(d, selected));
      setSelected(rest[Math.min(at, rest.length - 1)]?.id ?? null);
    } else if (e.key === "Escape") {
      e.preventDefault();
      if (picking) setPicking(false);
      else if (linkFrom) setLinkFrom(null);
      else setSelected(null);
    } else if (e.key === "Enter" && selected) {
      e.preventDefault();
      if (linkFrom && linkFrom !== selected) {
        toggleLink(linkFrom, selected);
        setLinkFrom(null);
        return;
      }
      const n = byId.get(selected);
      if (n) openItem(n.ref);
    } else if (e.key === "l" && selected && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      setLinkFrom(linkFrom ? null : selected);
    } else if (e.key === "Tab" && shown.length && !e.altKey && !e.ctrlKey && !e.metaKey) {
      // Tab walks the nodes; past the last one focus leaves the map.
      const i = shown.findIndex((n) => n.id === selected);
      const j = e.shiftKey ? i - 1 : i + 1;
      if (j >= 0 && j < shown.length) {
        e.preventDefault();
        setSelected(shown[j].id);
      }
    } else if (e.key === "a" && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      setPicking(true);
    } else if (e.key === "+" || e.key === "=" || e.key === "-") {
      e.preventDefault();
      const { w, h } = size();
      setView((v) => zoomAt(v, w / 2, h / 2, e.key === "-" ? 0.8 : 1.25));
    } else if (e.key === "0") {
      e.preventDefault();
      fitAll();
    }
  };

  if (error) {
    return (
      <div className="page page-error" role="alert" id="graph-page" data-status="error">
        <h2>This graph can't be opened</h2>
        <p className="error-text">{error}</p>
        <p className="muted">The file is left as it is.</p>
      </div>
    );
  }
  if (!doc) return <div className="page loading"><span className="spinner" /></div>;

  const sel = selected ? byId.get(selected) : undefined;
  const nearEdges = new Set(sel ? edges.filter((e) => e.a === sel.id || e.b === sel.id).map((e) => e.key) : []);
  return (
    <div className="page graph-page" id="graph-page" data-status="ready" data-node-count={doc.nodes.length} data-edge-count={edges.length}>
      <div className="graph-toolbar">
        <input className="input bare small graph-name" aria-label="Name of the graph" value={name ?? doc.name}
          onChange={(e) => setName(e.target.value)}
          onBlur={() => { if (name !== null) edit((d) => rename(d, name)); setName(null); }}
          onKeyDown={(e) => { if (e.key === "Enter") (e.target as HTMLInputElement).blur(); else if (e.key === "Escape") { setName(null); (e.target as HTMLInputElement).blur(); } }}
          style={{ fontWeight: 600, width: `${Math.max(8, (name ?? doc.name).length + 2)}ch` }} />
        <button id="graph-add" className="btn small primary" onClick={() => setPicking(true)} aria-haspopup="dialog" aria-expanded={picking}>
          <Icon name="plus" size={13} /> Add items
        </button>
        <button id="graph-layout" className="btn small" onClick={() => void autoLayout()} disabled={laying || doc.nodes.length === 0}>
          {laying ? <span className="spinner" /> : <Icon name="graph" size={13} />} Arrange
        </button>
        <button className="btn small ghost" onClick={() => edit((d) => clearPositions(d))} disabled={!doc.nodes.some(hasPosition)} title="Forget every node's place">
          Clear places
        </button>
        <button className="btn small ghost" onClick={fitAll} disabled={doc.nodes.length === 0} title="Show the whole graph (0)">Fit</button>
        {sel && (
          <>
            <span className="muted small ellipsis" style={{ maxWidth: 260 }}>{KIND_LABELS[sel.ref.kind] ?? sel.ref.kind}: {sel.label}</span>
            <button className="btn small ghost" onClick={() => openItem(sel.ref)}>Open</button>
            <button id="graph-link" className={`btn small ${linkFrom ? "primary" : "ghost"}`} aria-pressed={!!linkFrom} onClick={() => setLinkFrom(linkFrom ? null : sel.id)}
              title="Link it with another item (L), or unlink the two">{linkFrom ? "Click the other item…" : "Link"}</button>
            <button className="btn small danger" onClick={() => { edit((d) => removeNode(d, sel.id)); setSelected(null); }}>Remove</button>
          </>
        )}
        <span className="graph-status muted small" aria-live="polite">
          {linksFile.error ? <span className="error-text">Links: {linksFile.error}</span> : saveError ? <span className="error-text">Not saved: {saveError}</span> : saving ? "Saving…" : `${doc.nodes.length} item${doc.nodes.length === 1 ? "" : "s"}, ${edges.length} link${edges.length === 1 ? "" : "s"}`}
        </span>
      </div>
      <div className="map-area" ref={area}>
        <svg ref={svg} tabIndex={0} role="application" aria-label={`Graph ${doc.name}: arrows move the chosen item, Delete removes it, Enter opens it, L links it with the next item chosen, A adds items`}
          aria-activedescendant={selected ? `node-${selected}` : undefined}
          onKeyDown={onKeyDown} onPointerDown={(e) => onPointerDown(e)} onPointerMove={onPointerMove} onPointerUp={onPointerUp}
          onWheel={(e) => { const p = local(e); setView((v) => zoomAt(v, p.x, p.y, Math.exp(-e.deltaY * (e.deltaMode === 1 ? 0.05 : 0.0015)))); }}>
          <g transform={`translate(${view.x} ${view.y}) scale(${view.k})`}>
            {edges.map((e) => {
              const a = byId.get(e.a)!;
              const b = byId.get(e.b)!;
              return <line key={e.key} className={`map-edge ${nearEdges.has(e.key) ? "near" : ""}`} x1={a.x} y1={a.y} x2={b.x} y2={b.y} />;
            })}
            {shown.map((n) => (
              <g key={n.id} id={`node-${n.id}`} className={`map-node ${n.id === selected ? "selected" : ""}`} data-node-id={n.id}
                transform={`translate(${n.x} ${n.y})`} role="button" aria-label={`${KIND_LABELS[n.ref.kind] ?? n.ref.kind}: ${n.label}`}
                onPointerDown={(e) => onPointerDown(e, n.id)} onDoubleClick={(e) => { e.stopPropagation(); openItem(n.ref); }}>
                <title>{n.label}</title>
                <rect x={-n.w / 2} y={-NODE_H / 2} width={n.w} height={NODE_H} rx={7} strokeDasharray={n.placed ? undefined : "4 3"} />
                <circle className="dot" cx={-n.w / 2 + 12} cy={0} r={4} fill={KIND_COLOURS[n.ref.kind] ?? "#94a3b8"} />
                <text x={-n.w / 2 + 22} y={0}>{shortLabel(n.label)}</text>
              </g>
            ))}
          </g>
        </svg>
        {doc.nodes.length === 0 && !picking && (
          <div className="map-empty">
            <div className="empty">
              <h2>An empty graph</h2>
              <p className="muted">Add documents, notes, boards and web pages, then place them by dragging. Shift-click one item after another to link them.</p>
              <button className="btn primary" onClick={() => setPicking(true)}><Icon name="plus" size={13} /> Add items</button>
            </div>
          </div>
        )}
        {picking && root && (
          <ItemPicker root={root} graphs={graphs} rows={rows} lists={lib.workspace?.lists ?? []} present={new Set(doc.nodes.map((n) => n.id))}
            exclude={entityKey} onAdd={add} onClose={() => { setPicking(false); svg.current?.focus(); }} />
        )}
        <span className="map-help muted">Drag to move · Shift-click to link or unlink · wheel to zoom · double-click to open</span>
      </div>
    </div>
  );
}
