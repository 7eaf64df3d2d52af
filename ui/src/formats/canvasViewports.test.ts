import { describe, expect, it } from "vitest";
import { MAX_CANVAS_VIEWPORTS, parseViewports, recordViewport } from "./canvasViewports";

describe("canvas viewports", () => {
  it.each([
    ["no value", null, {}],
    ["text that is not JSON", "{nope", {}],
    ["a list", "[]", {}],
    ["records with a bad zoom or missing fields dropped", '{"a":{"scrollX":1,"scrollY":2,"zoom":0,"at":1},"b":{"scrollX":1},"c":{"scrollX":1,"scrollY":2,"zoom":1.5,"at":3}}',
      { c: { scrollX: 1, scrollY: 2, zoom: 1.5, at: 3 } }],
  ])("reads %s", (_label, raw, expected) => {
    expect(parseViewports(raw)).toEqual(expected);
  });

  it("keeps the 200 canvases left most recently", () => {
    let all = {};
    for (let i = 0; i <= MAX_CANVAS_VIEWPORTS; i++) all = recordViewport(all, `/c${i}`, { scrollX: i, scrollY: 0, zoom: 1, at: 1000 + i });
    const kept = Object.keys(all);
    expect(kept).toHaveLength(MAX_CANVAS_VIEWPORTS);
    expect(kept).not.toContain(`/c0`);
    expect(kept).toContain(`/c${MAX_CANVAS_VIEWPORTS}`);
  });
});
