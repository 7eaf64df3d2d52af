import { describe, expect, it } from "vitest";
import { defaultRadius, degrees, layoutInput, spiral } from "./layout";
import { boundsOf, centreOn, fit, hitTest, LabelSpace, MAX_ZOOM, MIN_ZOOM, toScreen, toWorld, zoomAt, type View } from "./view";

describe("pan and zoom", () => {
  const v: View = { x: 30, y: -10, k: 2 };

  it("keeps the point under the pointer while zooming, within the zoom limits", () => {
    const z = zoomAt(v, 100, 50, 1.5);
    expect(toScreen(z, toWorld(v, { x: 100, y: 50 }))).toEqual({ x: 100, y: 50 });
    expect(zoomAt(v, 0, 0, 1e6).k).toBe(MAX_ZOOM);
    expect(zoomAt(v, 0, 0, 1e-6).k).toBe(MIN_ZOOM);
    const top = { x: 0, y: 0, k: MAX_ZOOM };
    expect(zoomAt(top, 5, 5, 2)).toBe(top);
  });

  it.each([
    ["a spread of points", [{ x: -300, y: -50 }, { x: 300, y: 50 }], 320 / 600],
    ["a lone point, not blown up", [{ x: 7, y: 7 }], 1.5],
  ])("fits %s into the screen with its margin", (_what, points, k) => {
    const f = fit(boundsOf(points), 400, 300, 40);
    expect(f.k).toBeCloseTo(k);
    for (const p of points) {
      const s = toScreen(f, p);
      expect(s.x).toBeGreaterThanOrEqual(40 - 1e-9);
      expect(s.x).toBeLessThanOrEqual(360 + 1e-9);
    }
  });

  it("ignores points that are no numbers and centres an empty graph", () => {
    expect(boundsOf([{ x: Number.NaN, y: 1 }, { x: 2, y: 3 }])).toEqual({ minX: 2, minY: 3, maxX: 2, maxY: 3 });
    expect(fit(null, 200, 100)).toEqual({ x: 100, y: 50, k: 1 });
  });

  it("centres on a node, zooming in to at least the asked level", () => {
    const c = centreOn({ x: 0, y: 0, k: 0.2 }, { x: 50, y: 20 }, 300, 200, 1.2);
    expect(toScreen(c, { x: 50, y: 20 })).toEqual({ x: 150, y: 100 });
    expect(c.k).toBe(1.2);
  });

  it("hits the nearest node under the pointer, with a slop for small discs, and skips hidden ones", () => {
    const nodes = [{ x: 0, y: 0, r: 5 }, { x: 8, y: 0, r: 5 }, { x: 100, y: 100, r: 1 }];
    const id: View = { x: 0, y: 0, k: 1 };
    expect(hitTest(id, nodes, 5, 0)).toBe(1);
    expect(hitTest(id, nodes, 2, 0)).toBe(0);
    expect(hitTest(id, nodes, 4, 0, 4, (i) => i === 0)).toBe(1);
    expect(hitTest(id, nodes, 103, 100)).toBe(2);
    expect(hitTest(id, nodes, 50, 50)).toBe(-1);
    // Zoomed out, the slop is in screen pixels.
    expect(hitTest({ x: 0, y: 0, k: 0.1 }, nodes, 10.6, 10.6, 8)).toBe(2);
  });
});

describe("layout input", () => {
  it("keeps links between known, distinct nodes and counts degrees from them", () => {
    const edges = [{ source: "a", target: "b" }, { source: "a", target: "a" }, { source: "a", target: "zz" }, { source: "c", target: "a" }];
    expect([...degrees(["a", "b", "c"], edges)]).toEqual([["a", 2], ["b", 1], ["c", 1]]);
    const out = layoutInput(["a", "b", "c"], edges, { distance: 60 });
    expect(out.edges).toEqual([{ source: "a", target: "b", distance: 60 }, { source: "c", target: "a", distance: 60 }]);
    expect(out.nodes[0].collideR).toBe(defaultRadius("a", 2) + 2);
    expect(out.nodes.every((n) => n.charge < 0 && n.fx === undefined)).toBe(true);
  });

  it("starts nodes where they were, new ones beside a placed neighbour, and holds pinned ones", () => {
    const seeds = new Map([["a", { x: 500, y: 500 }]]);
    const out = layoutInput(["a", "b", "c"], [{ source: "a", target: "b" }], { seeds, pinned: new Set(["a"]) });
    expect(out.nodes[0]).toMatchObject({ x: 500, y: 500, fx: 500, fy: 500 });
    expect(Math.hypot(out.nodes[1].x - 500, out.nodes[1].y - 500)).toBeLessThan(30);
    expect(Math.hypot(out.nodes[2].x - 500, out.nodes[2].y - 500)).toBeGreaterThan(100);
  });

  it("spreads fresh nodes on a spiral without two in one place", () => {
    const pts = Array.from({ length: 200 }, (_, i) => spiral(i));
    const keys = new Set(pts.map((p) => `${Math.round(p.x)},${Math.round(p.y)}`));
    expect(keys.size).toBe(200);
  });
});

describe("room for labels", () => {
  it("gives a box once and refuses one that covers it, but not one beside it", () => {
    const s = new LabelSpace();
    expect(s.claim(100, 100, 80, 14)).toBe(true);
    expect(s.claim(150, 104, 80, 14)).toBe(false);
    expect(s.claim(100, 130, 80, 14)).toBe(true);
    expect(s.claim(-500, -300, 40, 14)).toBe(true);
    expect(s.claim(-490, -300, 10, 5)).toBe(false);
  });
});
