// A large graph drawn on one canvas: thousands of nodes cost a redraw, not
// thousands of elements. Edges are stroked in two batches (solid and dashed),
// nodes in one batch per colour, and labels only where they can be read.
import { forwardRef, useCallback, useEffect, useImperativeHandle, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";
import { boundsOf, centreOn, fit, hitTest, LabelSpace, panBy, toScreen, zoomAt, type View } from "./view";

export interface CanvasNode {
  id: string;
  x: number;
  y: number;
  r: number;
  fill: string;
  label: string;
  ringColor?: string;
}

export interface CanvasEdge {
  a: number;
  b: number;
  dashed: boolean;
}

export interface GraphCanvasHandle {
  focus(id: string): void;
  fitAll(): void;
}

interface Props {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  // Nodes left out by a filter: not drawn, not hit.
  hidden?: Set<number>;
  selected?: string | null;
  onSelect?: (id: string | null) => void;
  onOpen?: (id: string) => void;
  label: string;
}

// Labels are drawn from this zoom on, and at most this many of them.
const LABEL_ZOOM = 0.9;
const MAX_LABELS = 400;

function cssVar(el: Element, name: string, fallback: string): string {
  const v = getComputedStyle(el).getPropertyValue(name).trim();
  return v || fallback;
}

export const GraphCanvas = forwardRef<GraphCanvasHandle, Props>(function GraphCanvas({ nodes, edges, hidden, selected, onSelect, onOpen, label }, ref) {
  const wrap = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const view = useRef<View>({ x: 0, y: 0, k: 1 });
  const size = useRef({ w: 0, h: 0 });
  const frame = useRef(0);
  const fitted = useRef(false);
  const [hover, setHover] = useState(-1);
  const drag = useRef<{ sx: number; sy: number; moved: boolean } | null>(null);
  const byId = useRef(new Map<string, number>());

  useEffect(() => {
    byId.current = new Map(nodes.map((n, i) => [n.id, i]));
  }, [nodes]);

  const draw = useCallback(() => {
    frame.current = 0;
    const c = canvas.current;
    if (!c) return;
    const ctx = c.getContext("2d");
    if (!ctx) return;
    const { w, h } = size.current;
    const dpr = window.devicePixelRatio || 1;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, w, h);
    const v = view.current;
    const lineColor = cssVar(c, "--line-strong", "#cfcbc2");
    const fg = cssVar(c, "--fg", "#24262b");
    const bg = cssVar(c, "--bg", "#f7f6f3");
    const accent = cssVar(c, "--accent", "#3f63d8");
    const isHidden = (i: number) => hidden?.has(i) ?? false;
    const sel = selected ? byId.current.get(selected) ?? -1 : -1;
    const near = new Set<number>();
    if (sel >= 0 || hover >= 0) {
      for (const e of edges) {
        if (e.a === sel || e.a === hover) near.add(e.b);
        if (e.b === sel || e.b === hover) near.add(e.a);
      }
    }

    ctx.save();
    ctx.translate(v.x, v.y);
    ctx.scale(v.k, v.k);
    // Edges: solid, then dashed, each in one path.
    ctx.lineWidth = 1 / v.k;
    ctx.strokeStyle = lineColor;
    for (const dashed of [false, true]) {
      ctx.setLineDash(dashed ? [4 / v.k, 3 / v.k] : []);
      ctx.beginPath();
      for (const e of edges) {
        if (e.dashed !== dashed || isHidden(e.a) || isHidden(e.b)) continue;
        const a = nodes[e.a];
        const b = nodes[e.b];
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
      }
      ctx.stroke();
    }
    ctx.setLineDash([]);
    // The edges of the chosen node, over the rest.
    if (sel >= 0 || hover >= 0) {
      ctx.strokeStyle = accent;
      ctx.lineWidth = 1.6 / v.k;
      ctx.beginPath();
      for (const e of edges) {
        if ((e.a === sel || e.b === sel || e.a === hover || e.b === hover) && !isHidden(e.a) && !isHidden(e.b)) {
          ctx.moveTo(nodes[e.a].x, nodes[e.a].y);
          ctx.lineTo(nodes[e.b].x, nodes[e.b].y);
        }
      }
      ctx.stroke();
    }
    // Nodes, one path per colour.
    const byFill = new Map<string, number[]>();
    for (let i = 0; i < nodes.length; i++) {
      if (isHidden(i)) continue;
      const list = byFill.get(nodes[i].fill);
      if (list) list.push(i);
      else byFill.set(nodes[i].fill, [i]);
    }
    for (const [fill, list] of byFill) {
      ctx.fillStyle = fill;
      ctx.beginPath();
      for (const i of list) {
        const n = nodes[i];
        ctx.moveTo(n.x + n.r, n.y);
        ctx.arc(n.x, n.y, n.r, 0, Math.PI * 2);
      }
      ctx.fill();
    }
    // Rings: the root's own colour, and the chosen node.
    for (let i = 0; i < nodes.length; i++) {
      const n = nodes[i];
      if (isHidden(i) || (!n.ringColor && i !== sel && i !== hover)) continue;
      ctx.strokeStyle = i === sel || i === hover ? accent : n.ringColor!;
      ctx.lineWidth = 2.5 / v.k;
      ctx.beginPath();
      ctx.arc(n.x, n.y, n.r + 2 / v.k, 0, Math.PI * 2);
      ctx.stroke();
    }
    ctx.restore();

    // Labels in screen space, so that they keep their size.
    ctx.font = "12px " + cssVar(c, "--font-app", "sans-serif");
    ctx.textBaseline = "middle";
    ctx.lineJoin = "round";
    ctx.lineWidth = 3;
    const space = new LabelSpace();
    const put = (i: number, strong: boolean, always = false) => {
      const n = nodes[i];
      const p = toScreen(v, n);
      if (p.x < -200 || p.y < -20 || p.x > w + 20 || p.y > h + 20) return false;
      const text = n.label.length > 60 ? `${n.label.slice(0, 57)}…` : n.label;
      const x = p.x + n.r * v.k + 4;
      // An estimate of the width: measuring every candidate costs more than drawing.
      if (!space.claim(x, p.y - 7, text.length * 6.4, 14) && !always) return false;
      ctx.strokeStyle = bg;
      ctx.strokeText(text, x, p.y);
      ctx.fillStyle = strong ? fg : cssVar(c, "--fg-soft", fg);
      ctx.fillText(text, x, p.y);
      return true;
    };
    // The chosen and hovered nodes first, then their neighbours, then the rest
    // where there is room.
    let shown = 0;
    if (sel >= 0 && !isHidden(sel)) put(sel, true, true);
    if (hover >= 0 && !isHidden(hover)) put(hover, true, true);
    for (const i of near) if (!isHidden(i) && shown < MAX_LABELS && put(i, true)) shown++;
    if (v.k >= LABEL_ZOOM) {
      for (let i = 0; i < nodes.length && shown < MAX_LABELS; i++) {
        if (isHidden(i) || i === sel || i === hover || near.has(i)) continue;
        if (put(i, false)) shown++;
      }
    }
  }, [nodes, edges, hidden, selected, hover]);

  const redraw = useCallback(() => {
    if (!frame.current) frame.current = requestAnimationFrame(draw);
  }, [draw]);

  const fitAll = useCallback(() => {
    const shown = nodes.filter((_, i) => !hidden?.has(i));
    view.current = fit(boundsOf(shown), size.current.w, size.current.h);
    redraw();
  }, [nodes, hidden, redraw]);

  useImperativeHandle(ref, () => ({
    focus(id: string) {
      const i = byId.current.get(id);
      if (i === undefined) return;
      view.current = centreOn(view.current, nodes[i], size.current.w, size.current.h, 1.2);
      redraw();
    },
    fitAll,
  }), [nodes, redraw, fitAll]);

  // The canvas follows its box; the first size with nodes fits them all.
  useEffect(() => {
    const el = wrap.current;
    const c = canvas.current;
    if (!el || !c) return;
    const resize = () => {
      const r = el.getBoundingClientRect();
      const dpr = window.devicePixelRatio || 1;
      size.current = { w: r.width, h: r.height };
      c.width = Math.max(1, Math.round(r.width * dpr));
      c.height = Math.max(1, Math.round(r.height * dpr));
      c.style.width = `${r.width}px`;
      c.style.height = `${r.height}px`;
      if (!fitted.current && nodes.length && r.width > 0) {
        fitted.current = true;
        view.current = fit(boundsOf(nodes), r.width, r.height);
      }
      draw();
    };
    resize();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(resize);
    ro.observe(el);
    return () => ro.disconnect();
  }, [draw, nodes]);

  useEffect(() => {
    redraw();
    return () => {
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [redraw]);

  const local = (e: { clientX: number; clientY: number }) => {
    const r = canvas.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const hit = (e: { clientX: number; clientY: number }) => {
    const p = local(e);
    return hitTest(view.current, nodes, p.x, p.y, 8, hidden ? (i) => hidden.has(i) : undefined);
  };

  const onKeyDown = (e: ReactKeyboardEvent) => {
    const step = e.shiftKey ? 160 : 48;
    const { w, h } = size.current;
    const moves: Record<string, () => View> = {
      ArrowLeft: () => panBy(view.current, step, 0),
      ArrowRight: () => panBy(view.current, -step, 0),
      ArrowUp: () => panBy(view.current, 0, step),
      ArrowDown: () => panBy(view.current, 0, -step),
      "+": () => zoomAt(view.current, w / 2, h / 2, 1.25),
      "=": () => zoomAt(view.current, w / 2, h / 2, 1.25),
      "-": () => zoomAt(view.current, w / 2, h / 2, 0.8),
    };
    if (moves[e.key]) {
      e.preventDefault();
      view.current = moves[e.key]();
      redraw();
    } else if (e.key === "0") {
      e.preventDefault();
      fitAll();
    } else if (e.key === "Enter" && selected) {
      e.preventDefault();
      onOpen?.(selected);
    } else if (e.key === "Escape" && selected) {
      e.preventDefault();
      onSelect?.(null);
    }
  };

  return (
    <div ref={wrap} className="graph-canvas">
      <canvas
        ref={canvas}
        tabIndex={0}
        role="img"
        aria-label={label}
        onKeyDown={onKeyDown}
        onWheel={(e) => {
          const p = local(e);
          view.current = zoomAt(view.current, p.x, p.y, Math.exp(-e.deltaY * (e.deltaMode === 1 ? 0.05 : 0.0015)));
          redraw();
        }}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          (e.target as Element).setPointerCapture?.(e.pointerId);
          drag.current = { sx: e.clientX, sy: e.clientY, moved: false };
        }}
        onPointerMove={(e) => {
          const d = drag.current;
          if (d) {
            const dx = e.clientX - d.sx;
            const dy = e.clientY - d.sy;
            if (d.moved || Math.abs(dx) + Math.abs(dy) > 3) {
              d.moved = true;
              d.sx = e.clientX;
              d.sy = e.clientY;
              view.current = panBy(view.current, dx, dy);
              redraw();
            }
            return;
          }
          const i = hit(e);
          if (i !== hover) setHover(i);
        }}
        onPointerUp={(e) => {
          const d = drag.current;
          drag.current = null;
          if (d?.moved) return;
          const i = hit(e);
          const id = i >= 0 ? nodes[i].id : null;
          onSelect?.(id);
          if (id) onOpen?.(id);
        }}
        onPointerLeave={() => setHover(-1)}
        style={{ cursor: hover >= 0 ? "pointer" : "grab" }}
      />
      {hover >= 0 && nodes[hover] && <div className="graph-tip" role="status">{nodes[hover].label}</div>}
    </div>
  );
});
