import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { readColumnWidths, resizeKey, widthFraction, writeColumnWidth } from "./boardLayout";

describe("a board's column widths", () => {
  it.each([
    [100, 1000, 0.16], [500, 1000, 0.5], [2000, 4000, 0.24], [900, 600, 1],
  ])("holds %i px on a %i px board as %f", (px, inner, f) => expect(widthFraction(px, inner)).toBeCloseTo(f));

  it("reads only fractions above 0 and at most 1", () => {
    const kv = memoryKV();
    kv.setItem("pl.kanban.columnWidths.v1.B", JSON.stringify({ a: 0.3, b: 0, c: 1.5, d: "x", e: 1 }));
    expect(readColumnWidths(kv, "B")).toEqual({ a: 0.3, e: 1 });
    expect(writeColumnWidth(kv, "B", "a", null)).toEqual({ e: 1 });
    writeColumnWidth(kv, "B", "e", null);
    expect(kv.getItem("pl.kanban.columnWidths.v1.B")).toBeNull();
  });

  it.each([
    ["ArrowRight", false, 16], ["ArrowLeft", true, -64], ["Home", false, "reset"], ["Delete", false, "reset"], ["Backspace", true, "reset"], ["a", false, null],
  ] as const)("reads %s (shift %s) as %s", (key, shift, want) => expect(resizeKey(key, shift)).toBe(want));
});
