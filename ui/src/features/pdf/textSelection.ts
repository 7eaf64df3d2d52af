// Selecting text on a page by dragging, line by line. The browser's own drag
// selection over pdf.js's text layer jumps whenever the pointer leaves the
// glyphs (left of a line's first letter, past its end, between lines): it
// anchors on the layer itself and takes everything up to the end of the page,
// or drops the lines in between. Here the drag is followed by hand: each end of
// the selection goes to the place in the text nearest the pointer, on the line
// under it (or the nearest line), at the line's start or end when the pointer is
// beyond it. Double clicks, rotated pages and clicks outside the text layer keep
// the browser's behaviour.

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface Line {
  top: number;
  bottom: number;
  runs: number[]; // indices of the line's runs, left to right
}

// Where in the runs a point falls: inside run `run` (the character under x is
// measured later), or at its start or end.
export interface Pick {
  run: number;
  at: "start" | "end" | "inside";
}

// Runs that share most of their height make one line; lines from top to bottom.
export function groupLines(runs: Box[]): Line[] {
  const order = runs.map((_, i) => i).filter((i) => runs[i].bottom > runs[i].top).sort((a, b) => runs[a].top - runs[b].top || runs[a].left - runs[b].left);
  const lines: Line[] = [];
  for (const i of order) {
    const r = runs[i];
    const line = lines.find((l) => {
      const shared = Math.min(l.bottom, r.bottom) - Math.max(l.top, r.top);
      return shared >= 0.5 * Math.min(l.bottom - l.top, r.bottom - r.top);
    });
    if (line) {
      line.runs.push(i);
      line.top = Math.min(line.top, r.top);
      line.bottom = Math.max(line.bottom, r.bottom);
    } else {
      lines.push({ top: r.top, bottom: r.bottom, runs: [i] });
    }
  }
  for (const l of lines) l.runs.sort((a, b) => runs[a].left - runs[b].left);
  return lines.sort((a, b) => a.top - b.top);
}

// The line under y, or the nearest one; above the first line the text's start,
// below the last its end.
export function pickRun(runs: Box[], lines: Line[], x: number, y: number): Pick | null {
  if (!lines.length) return null;
  const first = lines[0], last = lines[lines.length - 1];
  if (y < first.top) return { run: first.runs[0], at: "start" };
  if (y > last.bottom) return { run: last.runs[last.runs.length - 1], at: "end" };
  let line = first, bestGap = Infinity, bestMiddle = Infinity;
  for (const l of lines) {
    const gap = y < l.top ? l.top - y : y > l.bottom ? y - l.bottom : 0;
    // Of lines that both hold the point, the one whose middle is nearer.
    const middle = Math.abs(y - (l.top + l.bottom) / 2);
    if (gap < bestGap || (gap === bestGap && middle < bestMiddle)) {
      bestGap = gap;
      bestMiddle = middle;
      line = l;
    }
  }
  const ids = line.runs;
  if (x <= runs[ids[0]].left) return { run: ids[0], at: "start" };
  const end = ids[ids.length - 1];
  if (x >= runs[end].right) return { run: end, at: "end" };
  for (let k = 0; k < ids.length; k++) {
    const r = runs[ids[k]];
    if (x >= r.left && x <= r.right) return { run: ids[k], at: "inside" };
    const next = runs[ids[k + 1]];
    if (next && x > r.right && x < next.left) return x - r.right <= next.left - x ? { run: ids[k], at: "end" } : { run: ids[k + 1], at: "start" };
  }
  return { run: end, at: "end" };
}

// ---- the page's text layer ----------------------------------------------------------

interface Place {
  node: Node;
  offset: number;
}

interface LayerRuns {
  layer: HTMLElement;
  spans: HTMLElement[];
  // Boxes relative to the layer's own box, so that scrolling during the drag does not stale them.
  boxes: Box[];
  lines: Line[];
}

function textNodes(span: HTMLElement): Text[] {
  const out: Text[] = [];
  const walk = document.createTreeWalker(span, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) if ((n as Text).length) out.push(n as Text);
  return out;
}

function isTurned(span: HTMLElement): boolean {
  const r = span.style.getPropertyValue("--rotate").trim();
  return r !== "" && parseFloat(r) % 180 !== 0;
}

function layerRuns(layer: HTMLElement): LayerRuns | null {
  const origin = layer.getBoundingClientRect();
  const spans: HTMLElement[] = [];
  const boxes: Box[] = [];
  let turned = 0;
  for (const span of layer.querySelectorAll<HTMLElement>('span[role="presentation"]')) {
    if (!span.textContent) continue;
    const b = span.getBoundingClientRect();
    if (b.width <= 0 || b.height <= 0) continue;
    if (isTurned(span)) turned += 1;
    spans.push(span);
    boxes.push({ left: b.left - origin.left, top: b.top - origin.top, right: b.right - origin.left, bottom: b.bottom - origin.top });
  }
  // Text set mostly across the page (a turned page): the browser's selection serves better.
  if (!spans.length || turned * 2 > spans.length) return null;
  return { layer, spans, boxes, lines: groupLines(boxes) };
}

// The place between two characters of the span nearest x.
function placeInSpan(span: HTMLElement, x: number): Place | null {
  const nodes = textNodes(span);
  if (!nodes.length) return null;
  const chars: Place[] = [];
  for (const node of nodes) for (let i = 0; i < node.length; i++) chars.push({ node, offset: i });
  const range = document.createRange();
  const middle = (k: number) => {
    range.setStart(chars[k].node, chars[k].offset);
    range.setEnd(chars[k].node, chars[k].offset + 1);
    const r = range.getBoundingClientRect();
    return r.left + r.width / 2;
  };
  const rtl = chars.length > 1 && middle(chars.length - 1) < middle(0);
  // The first character whose middle lies beyond x: the place is before it.
  let lo = 0, hi = chars.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const beyond = rtl ? middle(mid) < x : middle(mid) > x;
    if (beyond) hi = mid;
    else lo = mid + 1;
  }
  if (lo < chars.length) return chars[lo];
  const lastNode = nodes[nodes.length - 1];
  return { node: lastNode, offset: lastNode.length };
}

function placeAt(runs: LayerRuns, clientX: number, clientY: number): Place | null {
  const origin = runs.layer.getBoundingClientRect();
  const pick = pickRun(runs.boxes, runs.lines, clientX - origin.left, clientY - origin.top);
  if (!pick) return null;
  const span = runs.spans[pick.run];
  if (pick.at === "inside") return placeInSpan(span, clientX);
  const nodes = textNodes(span);
  if (!nodes.length) return null;
  if (pick.at === "start") return { node: nodes[0], offset: 0 };
  const last = nodes[nodes.length - 1];
  return { node: last, offset: last.length };
}

const EDGE = 24; // px from the container's top or bottom where a drag scrolls

// Follows drags that start on a text layer inside `container`. `enabled` is asked
// at every press (a note being placed takes the clicks). Returns the detach.
export function followTextDrags(container: HTMLElement, enabled: () => boolean): () => void {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0 || e.detail > 1 || e.altKey || !enabled()) return;
    const target = e.target as Element | null;
    const layer = target?.closest?.<HTMLElement>(".textLayer");
    if (!layer || !container.contains(layer)) return;
    const start = layerRuns(layer);
    if (!start) return;
    const here = placeAt(start, e.clientX, e.clientY);
    const sel = document.getSelection();
    if (!here || !sel) return;
    e.preventDefault();
    container.focus({ preventScroll: true });
    const keep = e.shiftKey && sel.rangeCount > 0 && sel.anchorNode && container.contains(sel.anchorNode);
    const anchor: Place = keep ? { node: sel.anchorNode!, offset: sel.anchorOffset } : here;
    sel.setBaseAndExtent(anchor.node, anchor.offset, here.node, here.offset);

    const cache = new Map<HTMLElement, LayerRuns | null>([[layer, start]]);
    const runsOf = (l: HTMLElement) => {
      if (!cache.has(l)) cache.set(l, layerRuns(l));
      return cache.get(l)!;
    };
    let pointer = { x: e.clientX, y: e.clientY };
    const follow = () => {
      // The page under the pointer, or the nearest one that has text.
      let best: LayerRuns | null = null, bestDist = Infinity;
      for (const l of container.querySelectorAll<HTMLElement>(".textLayer")) {
        const b = l.getBoundingClientRect();
        const dx = pointer.x < b.left ? b.left - pointer.x : pointer.x > b.right ? pointer.x - b.right : 0;
        const dy = pointer.y < b.top ? b.top - pointer.y : pointer.y > b.bottom ? pointer.y - b.bottom : 0;
        if (dx + dy >= bestDist || b.height === 0) continue;
        const runs = runsOf(l);
        if (!runs) continue;
        best = runs;
        bestDist = dx + dy;
      }
      const to = best && placeAt(best, pointer.x, pointer.y);
      if (to) sel.setBaseAndExtent(anchor.node, anchor.offset, to.node, to.offset);
    };
    let frame = 0;
    const scroll = () => {
      frame = 0;
      const b = container.getBoundingClientRect();
      const step = pointer.y < b.top + EDGE ? -Math.min(40, b.top + EDGE - pointer.y) : pointer.y > b.bottom - EDGE ? Math.min(40, pointer.y - b.bottom + EDGE) : 0;
      if (!step) return;
      const before = container.scrollTop;
      container.scrollTop += step;
      if (container.scrollTop !== before) follow();
      frame = requestAnimationFrame(scroll);
    };
    const onMove = (m: MouseEvent) => {
      if (!(m.buttons & 1)) return onUp();
      m.preventDefault();
      pointer = { x: m.clientX, y: m.clientY };
      follow();
      if (!frame) frame = requestAnimationFrame(scroll);
    };
    const onUp = (u?: Event) => {
      // The release may come from further on than the last move the page was
      // given (moves are coalesced): the selection ends where the button went up,
      // or a highlight made from it loses its last characters.
      if (u instanceof MouseEvent && u.type === "mouseup" && (u.clientX !== pointer.x || u.clientY !== pointer.y)) {
        pointer = { x: u.clientX, y: u.clientY };
        follow();
      }
      document.removeEventListener("mousemove", onMove, true);
      document.removeEventListener("mouseup", onUp, true);
      window.removeEventListener("blur", onUp);
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
    };
    document.addEventListener("mousemove", onMove, true);
    document.addEventListener("mouseup", onUp, true);
    window.addEventListener("blur", onUp);
  };
  container.addEventListener("mousedown", onDown);
  return () => container.removeEventListener("mousedown", onDown);
}
