import { describe, expect, it } from "vitest";
import { mergeLineRects, pointOnPage, toPageRects } from "./geometry";
import { clampScale, stepZoom, wheelZoom, zoomKey } from "./zoom";

const page = { left: 100, top: 50, width: 200, height: 400 };

describe("selection rectangles on a page", () => {
  it("become fractions of the page, clipped to it, without slivers", () => {
    expect(toPageRects([
      { left: 120, top: 90, width: 40, height: 10 },
      { left: 280, top: 100, width: 50, height: 10 },
      { left: 150, top: 60, width: 0.5, height: 10 },
      { left: 10, top: 10, width: 20, height: 20 },
    ], page)).toEqual([
      { x: 0.1, y: 0.1, w: 0.2, h: 0.025 },
      { x: 0.9, y: 0.125, w: 0.1, h: 0.025 },
    ]);
  });

  it("are none on a page without a size", () => {
    expect(toPageRects([{ left: 0, top: 0, width: 5, height: 5 }], { left: 0, top: 0, width: 0, height: 0 })).toEqual([]);
  });

  it.each([
    ["pieces of one line join", [{ x: 0.1, y: 0.1, w: 0.1, h: 0.02 }, { x: 0.2, y: 0.101, w: 0.2, h: 0.02 }], [{ x: 0.1, y: 0.1, w: 0.3, h: 0.021 }]],
    ["two lines stay two", [{ x: 0.1, y: 0.1, w: 0.3, h: 0.02 }, { x: 0.1, y: 0.13, w: 0.3, h: 0.02 }], [{ x: 0.1, y: 0.1, w: 0.3, h: 0.02 }, { x: 0.1, y: 0.13, w: 0.3, h: 0.02 }]],
    ["columns far apart stay apart", [{ x: 0.1, y: 0.1, w: 0.2, h: 0.02 }, { x: 0.6, y: 0.1, w: 0.2, h: 0.02 }], [{ x: 0.1, y: 0.1, w: 0.2, h: 0.02 }, { x: 0.6, y: 0.1, w: 0.2, h: 0.02 }]],
  ])("%s", (_, rects, expected) => {
    const got = mergeLineRects(rects);
    expect(got).toHaveLength(expected.length);
    got.forEach((r, i) => (["x", "y", "w", "h"] as const).forEach((k) => expect(r[k]).toBeCloseTo(expected[i][k], 6)));
  });

  it("a click is placed on the page it falls on", () => {
    expect(pointOnPage(200, 250, page)).toEqual({ x: 0.5, y: 0.5 });
    expect(pointOnPage(99, 250, page)).toBeNull();
  });
});

describe("zoom", () => {
  it.each<[number, 1 | -1, number]>([
    [1, 1, 1.1], [1, -1, 0.9], [1.05, 1, 1.1], [1.05, -1, 1], [5, 1, 5], [0.25, -1, 0.25], [0.1, 1, 0.25], [0.3, -1, 0.25],
  ])("from %f a step %i is %f", (scale, dir, next) => {
    expect(stepZoom(scale, dir)).toBe(next);
  });

  it("the wheel zooms in for a pull, out for a push, faster at a higher sensitivity, within the bounds", () => {
    expect(wheelZoom(1, -100, 1)).toBeGreaterThan(1);
    expect(wheelZoom(1, 100, 1)).toBeLessThan(1);
    expect(wheelZoom(1, -100, 2.5)).toBeGreaterThan(wheelZoom(1, -100, 1));
    expect(wheelZoom(4.9, -10_000, 1)).toBe(5);
    expect(clampScale(0)).toBe(0.25);
  });

  it.each([
    [{ key: "=", ctrlKey: true, metaKey: false, altKey: false }, "in"],
    [{ key: "+", ctrlKey: false, metaKey: true, altKey: false }, "in"],
    [{ key: "-", ctrlKey: true, metaKey: false, altKey: false }, "out"],
    [{ key: "0", ctrlKey: true, metaKey: false, altKey: false }, "reset"],
    [{ key: "=", ctrlKey: false, metaKey: false, altKey: false }, null],
    [{ key: "=", ctrlKey: true, metaKey: false, altKey: true }, null],
  ])("%j is %s", (e, k) => {
    expect(zoomKey(e)).toBe(k);
  });
});
