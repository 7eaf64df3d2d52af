// An overview of the whole canvas in a corner: every element as a block, the
// part on screen as a frame. A click or a drag there moves the view to that
// place; the arrow keys move it by a tenth of the view.
import { useEffect, useRef } from "react";

export type Bounds = readonly [number, number, number, number];

export interface MinimapScene {
  // The bounds of each element in scene coordinates.
  elements: readonly Bounds[];
  // The part of the scene on screen.
  view: Bounds;
}

export const MINIMAP_SIZE = { w: 200, h: 140, pad: 8 } as const;

// The scale and offset that fit the elements and the view into the map.
export function fitMap(scene: MinimapScene): { scale: number; x0: number; y0: number } {
  let [x1, y1, x2, y2] = scene.view;
  for (const [a, b, c, d] of scene.elements) {
    x1 = Math.min(x1, a); y1 = Math.min(y1, b); x2 = Math.max(x2, c); y2 = Math.max(y2, d);
  }
  const w = Math.max(1, x2 - x1), h = Math.max(1, y2 - y1);
  const scale = Math.min((MINIMAP_SIZE.w - 2 * MINIMAP_SIZE.pad) / w, (MINIMAP_SIZE.h - 2 * MINIMAP_SIZE.pad) / h);
  // Centred in the map.
  const x0 = x1 - ((MINIMAP_SIZE.w - w * scale) / 2) / scale;
  const y0 = y1 - ((MINIMAP_SIZE.h - h * scale) / 2) / scale;
  return { scale, x0, y0 };
}

export function CanvasMinimap({ scene, theme, onCentre }: { scene: MinimapScene; theme: "light" | "dark"; onCentre: (x: number, y: number) => void }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const fit = fitMap(scene);
  useEffect(() => {
    const c = ref.current;
    const g = c?.getContext?.("2d");
    if (!c || !g) return;
    const ratio = window.devicePixelRatio || 1;
    c.width = MINIMAP_SIZE.w * ratio;
    c.height = MINIMAP_SIZE.h * ratio;
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, MINIMAP_SIZE.w, MINIMAP_SIZE.h);
    const px = (x: number) => (x - fit.x0) * fit.scale;
    const py = (y: number) => (y - fit.y0) * fit.scale;
    g.fillStyle = theme === "dark" ? "rgba(233, 233, 236, .55)" : "rgba(36, 38, 43, .45)";
    for (const [a, b, cc, d] of scene.elements) g.fillRect(px(a), py(b), Math.max(1.5, (cc - a) * fit.scale), Math.max(1.5, (d - b) * fit.scale));
    const [v1, v2, v3, v4] = scene.view;
    g.strokeStyle = theme === "dark" ? "#7d9bff" : "#3f63d8";
    g.lineWidth = 1.5;
    g.strokeRect(px(v1), py(v2), (v3 - v1) * fit.scale, (v4 - v2) * fit.scale);
  }, [scene, theme, fit.scale, fit.x0, fit.y0]);

  const at = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    onCentre(fit.x0 + (e.clientX - r.left) / fit.scale, fit.y0 + (e.clientY - r.top) / fit.scale);
  };
  const [v1, v2, v3, v4] = scene.view;
  const cx = (v1 + v3) / 2, cy = (v2 + v4) / 2, stepX = (v3 - v1) / 10, stepY = (v4 - v2) / 10;
  return (
    <div className={`canvas-minimap ${theme}`} data-testid="canvas-minimap" data-elements={scene.elements.length}>
      <canvas ref={ref} style={{ width: MINIMAP_SIZE.w, height: MINIMAP_SIZE.h }} tabIndex={0} role="img"
        aria-label={`Overview of the canvas: ${scene.elements.length} element${scene.elements.length === 1 ? "" : "s"}. Click to move the view there; arrow keys move it.`}
        onPointerDown={(e) => { e.currentTarget.setPointerCapture?.(e.pointerId); at(e); }}
        onPointerMove={(e) => { if (e.buttons & 1) at(e); }}
        onKeyDown={(e) => {
          const move: Record<string, [number, number]> = { ArrowLeft: [-stepX, 0], ArrowRight: [stepX, 0], ArrowUp: [0, -stepY], ArrowDown: [0, stepY] };
          const m = move[e.key];
          if (!m) return;
          e.preventDefault();
          e.stopPropagation();
          onCentre(cx + m[0], cy + m[1]);
        }} />
    </div>
  );
}
