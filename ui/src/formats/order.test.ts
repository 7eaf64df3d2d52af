import { describe, expect, it } from "vitest";
import { applyOrder, moveBefore, parseOrder, renameInOrder, serializeOrder } from "./order";

const names = (entries: string[], text: string | null) => applyOrder(entries, parseOrder(text), (n) => n);

describe("folder order", () => {
  it.each([
    ["a record with order", '{"order":["c.md","a.md"]}', ["c.md", "a.md"]],
    ["a bare array", '["b.md","a.md"]', ["b.md", "a.md"]],
    ["repeated and non-text names dropped", '{"order":["a.md",3,"a.md",""]}', ["a.md"]],
    ["text that is not JSON", "{nope", []],
    ["a record without order", '{"names":["a"]}', []],
    ["no file", null, []],
  ])("reads %s", (_label, text, order) => {
    expect(parseOrder(text).order).toEqual(order);
  });

  it("puts named entries first in their order and the rest by name, numbers compared as numbers", () => {
    const entries = ["Note 10.md", "zeta.md", "Note 2.md", "alpha", "gone-but-named.md".replace("gone-but-named.md", "beta.md")];
    expect(names(entries, '{"order":["zeta.md","missing.md","alpha"]}')).toEqual(["zeta.md", "alpha", "beta.md", "Note 2.md", "Note 10.md"]);
  });

  it.each([
    ["before another", "c", "a", ["c", "a", "b"]],
    ["to the end", "a", null, ["b", "c", "a"]],
    ["before itself: no change", "b", "b", ["a", "b", "c"]],
    ["before an unknown name: to the end", "a", "zzz", ["b", "c", "a"]],
  ])("moves %s and names every entry", (_label, name, before, expected) => {
    const moved = moveBefore(["a", "b", "c"], { order: [] }, name, before);
    expect(moved.order).toEqual(expected);
    expect(names(["a", "b", "c", "0-new"], serializeOrder(moved))).toEqual([...expected, "0-new"]);
  });

  it("drops names of entries that are gone when the order is rewritten", () => {
    expect(moveBefore(["a", "b"], { order: ["old", "b", "a"] }, "a", "b").order).toEqual(["a", "b"]);
  });

  it("keeps a renamed entry in its place and writes a record two-space indented", () => {
    const o = renameInOrder({ order: ["x.md", "y.md"] }, "y.md", "z.md");
    expect(serializeOrder(o)).toBe('{\n  "order": [\n    "x.md",\n    "z.md"\n  ]\n}\n');
  });
});
