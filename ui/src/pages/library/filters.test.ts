import { describe, expect, it } from "vitest";
import type { PaperRow } from "../../bridge/api";
import { applyFilters, facets, importRoute, NO_FILTERS, parseQuery, placesOf, rowsWithIds, sortRows } from "./filters";

const row = (id: string, over: Partial<PaperRow> = {}): PaperRow => ({
  id, folderPath: `/lib/${id}`, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title: id, year: null,
  published: null, primaryCategory: null, venue: null, venueId: null, authors: [], tags: [], mainAttachmentKind: null,
  addedAt: null, ...over,
});

const rows = [
  row("a", { title: "Attention is all you need", year: 2017, authors: ["Ashish Vaswani"], tags: ["nlp", "ml"] }),
  row("b", { title: "Graph networks", year: 2018, authors: ["Peter Battaglia"], tags: ["ml"] }),
  row("c", { title: "Élan vital", year: null, authors: ["Henri Bergson"], tags: [] }),
];

describe("parseQuery", () => {
  it("takes the tokens out of the text", () => {
    expect(parseQuery('tag:ml year:2018 author:"Peter B" graph type:all')).toEqual({
      tags: ["ml"], years: [2018], authors: ["Peter B"], type: "all", text: "graph",
    });
    expect(parseQuery("type:nonsense foo:bar")).toMatchObject({ type: "papers", text: "foo:bar" });
  });
});

describe("applyFilters", () => {
  it.each([
    [{ tags: ["nlp"] }, ["a"]],
    [{ tags: ["nlp", "ml"] }, ["a", "b"]],
    [{ years: [2018] }, ["b"]],
    [{ authors: ["battag"] }, ["b"]],
    [{ text: "elan" }, ["c"]],
    [{ tags: ["ml"], years: [2017] }, ["a"]],
  ])("%o", (f, want) => {
    expect(applyFilters(rows, { ...NO_FILTERS, ...f }).map((r) => r.id)).toEqual(want);
  });

  it("uses the full-text hits when there are any", () => {
    expect(applyFilters(rows, { ...NO_FILTERS, text: "zz" }, new Set(["b"])).map((r) => r.id)).toEqual(["b"]);
  });
});

describe("facets", () => {
  it("counts tags, years and authors", () => {
    const f = facets(rows);
    expect(f.tags).toEqual([{ value: "ml", count: 2 }, { value: "nlp", count: 1 }]);
    expect(f.years.map((y) => y.value)).toEqual([2018, 2017]);
  });
});

describe("importRoute", () => {
  it.each([
    ["2401.12345", "arxiv"], ["arXiv:2401.12345v2", "arxiv"], ["https://arxiv.org/abs/1706.03762", "arxiv"],
    ["hep-th/9901001", "arxiv"], ["10.1145/3290605.3300233", "manual"], ["https://example.org/x.pdf", "manual"], ["  ", null],
  ])("%s → %s", (text, want) => expect(importRoute(text)).toBe(want));
});

describe("sortRows", () => {
  const list = [
    row("a", { title: "beta", year: 2017, authors: ["Zoe"], venue: "ICML" }),
    row("b", { title: "alpha", year: 2019, authors: ["Ann"], venue: null }),
    row("c", { title: null, year: null, authors: [], venue: "ACL" }),
  ];
  it.each([
    ["title", "asc", ["b", "a", "c"]], ["title", "desc", ["a", "b", "c"]],
    ["year", "desc", ["b", "a", "c"]], ["year", "asc", ["a", "b", "c"]],
    ["author", "asc", ["b", "a", "c"]], ["author", "desc", ["a", "b", "c"]],
    ["venue", "asc", ["c", "a", "b"]], ["venue", "desc", ["a", "c", "b"]],
    ["added", "desc", ["a", "b", "c"]], ["added", "asc", ["c", "b", "a"]],
  ] as const)("by %s %s, missing values last", (k, dir, ids) => {
    expect(sortRows(list, k, null, dir).map((r) => r.id)).toEqual(ids);
  });
});

describe("rowsWithIds", () => {
  it.each([
    ["in the list's order, whatever the order of the ids", ["c", "a"], ["a", "c"]],
    ["leaving out an id the list lacks", ["x", "b"], ["b"]],
    ["none for no ids", [], []],
  ])("gives the rows %s", (_, ids, want) => {
    expect(rowsWithIds(rows, placesOf(rows), new Set(ids)).map((r) => r.id)).toEqual(want);
  });

  it("gives what filtering every row by the ids gives", () => {
    const many = Array.from({ length: 50 }, (_, i) => row(`p${i}`, { tags: i % 3 ? ["ml"] : [] }));
    const ids = new Set(["p40", "p3", "p17", "p8", "p29"]);
    const f = parseQuery("tag:ml graph");
    expect(applyFilters(rowsWithIds(many, placesOf(many), ids), f, ids)).toEqual(applyFilters(many, f, ids));
  });
});
