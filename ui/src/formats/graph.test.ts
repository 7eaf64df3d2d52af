import { describe, expect, it } from "vitest";
import { FileFormatError } from "./fileFormat";
import {
  addNode, clearPositions, graphFormat, mergeGraph, moveNode, nodeIdOf, parseGraph, removeNode, rename, rewritePaths,
  serializeGraph, setPositions, type GraphDoc, type GraphNode, type ItemRef,
} from "./graph";

const PATH = "/lib/notes/Ideas.graph";
const paper = (id: string): ItemRef => ({ kind: "paper", paperId: id });
const note = (p: string): ItemRef => ({ kind: "note", absPath: p });
const node = (ref: ItemRef, extra: Partial<GraphNode> = {}): GraphNode => ({ id: nodeIdOf(ref), ref, addedAt: 1, ...extra });
const graph = (nodes: GraphNode[], extra: Partial<GraphDoc> = {}): GraphDoc => ({ id: "g", name: "Ideas", nodes, createdAt: 1, updatedAt: 1, ...extra });
const text = (v: unknown) => JSON.stringify(v);

describe("reading a graph file", () => {
  it("restores what is missing and keeps what is there", () => {
    const doc = parseGraph(text({ type: "paperloom/graph", version: 1, nodes: [
      { id: "stale", ref: { kind: "paper", paperId: "p1", label: "P one" }, x: 10, y: 20, addedAt: 5 },
      { ref: { kind: "note", absPath: "/lib/notes/a.md" }, x: 3 },
      { ref: { kind: "url", url: "https://example.org/" }, addedAt: 7 },
      { ref: { kind: "list", listId: "l1" } },
    ], createdAt: 4 }), PATH, { newId: () => "new-id" });
    expect(doc.id).toBe("new-id");
    expect(doc.name).toBe("Ideas");
    expect(doc.updatedAt).toBe(4);
    expect(doc.nodes).toEqual([
      { id: "paper:p1", ref: { kind: "paper", paperId: "p1", label: "P one" }, x: 10, y: 20, addedAt: 5 },
      { id: "note:/lib/notes/a.md", ref: { kind: "note", absPath: "/lib/notes/a.md" }, addedAt: 4 },
      { id: "url:https://example.org/", ref: { kind: "url", url: "https://example.org/" }, addedAt: 7 },
      { id: "list:l1", ref: { kind: "list", listId: "l1" }, addedAt: 4 },
    ]);
  });

  it.each([
    ["a reference without its key", { ref: { kind: "paper" } }],
    ["a reference of no kind", { ref: { absPath: "/x.md" } }],
    ["a node without a reference", { x: 1, y: 2 }],
    ["a node that is no record", "paper:p1"],
  ])("drops %s", (_what, bad) => {
    const doc = parseGraph(text({ type: "paperloom/graph", nodes: [bad, { ref: paper("p1") }] }), PATH);
    expect(doc.nodes.map((n) => n.id)).toEqual(["paper:p1"]);
  });

  it("keeps an item once, the first time it is listed", () => {
    const doc = parseGraph(text({ type: "paperloom/graph", nodes: [{ ref: paper("p"), x: 1, y: 1 }, { ref: { ...paper("p"), label: "again" }, x: 9, y: 9 }] }), PATH);
    expect(doc.nodes).toHaveLength(1);
    expect(doc.nodes[0]).toMatchObject({ x: 1, y: 1 });
  });

  it("reads a hand-written file without type, name or times", () => {
    const doc = parseGraph(text({ nodes: [{ ref: paper("p1") }] }), PATH, { newId: () => "n" });
    expect(doc).toEqual({ id: "n", name: "Ideas", nodes: [{ id: "paper:p1", ref: paper("p1"), addedAt: 0 }], createdAt: 0, updatedAt: 0 });
  });

  it("opens an empty file as a new graph named by the file", () => {
    const doc = parseGraph("  \n", "/lib/notes/Deep/Map of things.graph", { now: 42, newId: () => "n" });
    expect(doc).toEqual({ id: "n", name: "Map of things", nodes: [], createdAt: 42, updatedAt: 42 });
  });

  it.each([
    ["text that is not JSON", "{ nodes: ", /not JSON/],
    ["a list", "[]", /not a JSON object/],
    ["another format", text({ type: "paperloom/kanban", columns: [] }), /"paperloom\/kanban"/],
    ["a node list that is no list", text({ type: "paperloom/graph", nodes: "none" }), /nodes is not a list/],
    ["a later version", text({ type: "paperloom/graph", version: 2, nodes: [] }), /version 2/],
    ["nodes that are no list", text({ type: "paperloom/graph", nodes: {} }), /nodes is not a list/],
  ])("refuses %s, naming the path", (_what, body, reason) => {
    expect(() => parseGraph(body, PATH)).toThrow(FileFormatError);
    expect(() => parseGraph(body, PATH)).toThrow(reason);
    expect(() => parseGraph(body, PATH)).toThrow(PATH);
  });
});

describe("writing a graph file", () => {
  it("writes the members in order, indented by two spaces, without what lives in memory only", () => {
    const doc = graph([node({ ...paper("p"), label: "P" }, { x: 1.5, y: -2, addedAt: 3 }), node(note("/n.md"))], { updatedAt: 99 });
    const out = graphFormat.serialize(doc, PATH);
    const v = JSON.parse(out);
    expect(Object.keys(v)).toEqual(["type", "version", "id", "name", "nodes", "createdAt"]);
    expect(Object.keys(v.nodes[0])).toEqual(["id", "ref", "x", "y", "addedAt"]);
    expect(Object.keys(v.nodes[1])).toEqual(["id", "ref", "addedAt"]);
    expect(out).toContain('\n  "type": "paperloom/graph"');
    expect(out).not.toContain("updatedAt");
    expect(graphFormat.parse(out, PATH)).toEqual({ ...doc, updatedAt: doc.createdAt });
  });

  it("never writes half a position", () => {
    const half = { ...node(paper("p")), x: 4 } as GraphNode;
    expect(JSON.parse(serializeGraph(graph([half]))).nodes[0]).not.toHaveProperty("x");
  });
});

describe("editing a graph", () => {
  const start = graph([node(paper("a"), { x: 0, y: 0 }), node(note("/lib/notes/b.md"))]);

  it("adds an item once, with or without a place", () => {
    const once = addNode(start, paper("c"), { x: 5, y: 6 }, 10);
    expect(once.nodes.at(-1)).toEqual({ id: "paper:c", ref: paper("c"), x: 5, y: 6, addedAt: 10 });
    expect(once.updatedAt).toBe(10);
    expect(addNode(once, { ...paper("c"), label: "again" }, { x: 0, y: 0 })).toBe(once);
    expect(addNode(start, { kind: "url", url: "https://a.example/" }).nodes.at(-1)).not.toHaveProperty("x");
  });

  it.each([
    ["removeNode", (d: GraphDoc) => removeNode(d, "paper:a", 7), ["note:/lib/notes/b.md"], undefined],
    ["moveNode", (d: GraphDoc) => moveNode(d, "note:/lib/notes/b.md", 3, 4, 7), ["paper:a", "note:/lib/notes/b.md"], { x: 3, y: 4 }],
    ["setPositions", (d: GraphDoc) => setPositions(d, { "note:/lib/notes/b.md": { x: 3, y: 4 }, "paper:zzz": { x: 1, y: 1 } }, 7), ["paper:a", "note:/lib/notes/b.md"], { x: 3, y: 4 }],
  ])("%s changes the graph", (_name, edit, ids, bPos) => {
    const out = edit(start);
    expect(out.nodes.map((n) => n.id)).toEqual(ids);
    expect(out.updatedAt).toBe(7);
    const b = out.nodes.find((n) => n.id === "note:/lib/notes/b.md");
    if (bPos) expect(b).toMatchObject(bPos);
  });

  it.each([
    ["removing an item that is not there", (d: GraphDoc) => removeNode(d, "paper:nope")],
    ["moving to where it is", (d: GraphDoc) => moveNode(d, "paper:a", 0, 0)],
    ["moving to no number", (d: GraphDoc) => moveNode(d, "paper:a", Number.NaN, 1)],
    ["placing nothing new", (d: GraphDoc) => setPositions(d, new Map([["paper:a", { x: 0, y: 0 }]]))],
    ["an empty name", (d: GraphDoc) => rename(d, "   ")],
    ["the same name", (d: GraphDoc) => rename(d, "Ideas")],
  ])("leaves the graph as it is for %s", (_what, edit) => {
    expect(edit(start)).toBe(start);
  });

  it("clears every place and renames", () => {
    const cleared = clearPositions(start, 8);
    expect(cleared.nodes.every((n) => !("x" in n) && !("y" in n))).toBe(true);
    expect(clearPositions(cleared)).toBe(cleared);
    expect(rename(start, "  Reading map ", 9)).toMatchObject({ name: "Reading map", updatedAt: 9 });
  });
});

describe("following moved items", () => {
  const doc = graph([
    node(note("/lib/notes/Projects/a.md"), { x: 1, y: 1 }),
    node({ kind: "board", absPath: "/lib/notes/Projects/Sub/plan.kanban" }),
    node(note("/lib/notes/Projects2/c.md")),
    node(paper("/lib/notes/Projects/looks-like-a-path")),
    node({ kind: "list", listId: "/lib/notes/Projects" }),
    node({ kind: "url", url: "/lib/notes/Projects/x" }),
    node(note("/lib/notes/Done/a.md")),
  ]);

  it.each([
    ["a folder moves everything under it", "/lib/notes/Projects", "/lib/notes/Done", [
      "note:/lib/notes/Done/a.md", "board:/lib/notes/Done/Sub/plan.kanban", "note:/lib/notes/Projects2/c.md",
      "paper:/lib/notes/Projects/looks-like-a-path", "list:/lib/notes/Projects", "url:/lib/notes/Projects/x",
    ]],
    ["a renamed file", "/lib/notes/Projects2/c.md", "/lib/notes/Projects2/see.md", [
      "note:/lib/notes/Projects/a.md", "board:/lib/notes/Projects/Sub/plan.kanban", "note:/lib/notes/Projects2/see.md",
      "paper:/lib/notes/Projects/looks-like-a-path", "list:/lib/notes/Projects", "url:/lib/notes/Projects/x", "note:/lib/notes/Done/a.md",
    ]],
  ])("%s", (_what, from, to, ids) => {
    const out = rewritePaths(doc, from, to, 5);
    expect(out.nodes.map((n) => n.id)).toEqual(ids);
    for (const n of out.nodes) expect(n.id).toBe(nodeIdOf(n.ref));
  });

  it("keeps the place of a moved node that joins one already there", () => {
    expect(rewritePaths(doc, "/lib/notes/Projects", "/lib/notes/Done").nodes[0]).toMatchObject({ x: 1, y: 1 });
  });

  it.each([
    ["a sibling with a longer name", "/lib/notes/Projects2/c", "/x"],
    ["nothing that is in the graph", "/elsewhere", "/lib"],
    ["a move onto itself", "/lib/notes/Projects", "/lib/notes/Projects/"],
  ])("leaves the graph alone for %s", (_what, from, to) => {
    expect(rewritePaths(doc, from, to)).toBe(doc);
  });
});

describe("merging a graph changed on two sides", () => {
  const A = paper("a");
  const B = paper("b");
  const C = note("/n/c.md");
  const base = graph([node(A, { x: 0, y: 0 }), node(B, { x: 0, y: 0 }), node(C)]);

  it.each<[string, GraphDoc, GraphDoc, { ids: string[]; conflict: boolean; check?: (d: GraphDoc) => void }]>([
    ["one side's move and the other's addition both stay",
      graph([node(A, { x: 5, y: 5 }), node(B, { x: 0, y: 0 }), node(C)]),
      graph([node(A, { x: 0, y: 0 }), node(B, { x: 0, y: 0 }), node(C), node(paper("d"))]),
      { ids: ["paper:a", "paper:b", "note:/n/c.md", "paper:d"], conflict: false, check: (d) => expect(d.nodes[0]).toMatchObject({ x: 5, y: 5 }) }],
    ["moves of different nodes both stay",
      graph([node(A, { x: 5, y: 5 }), node(B, { x: 0, y: 0 }), node(C)]),
      graph([node(A, { x: 0, y: 0 }), node(B, { x: 7, y: 7 }), node(C)]),
      { ids: ["paper:a", "paper:b", "note:/n/c.md"], conflict: false, check: (d) => expect(d.nodes[1]).toMatchObject({ x: 7, y: 7 }) }],
    ["both moving one node keeps this side's place and says so",
      graph([node(A, { x: 5, y: 5 }), node(B, { x: 0, y: 0 }), node(C)]),
      graph([node(A, { x: 9, y: 9 }), node(B, { x: 0, y: 0 }), node(C)]),
      { ids: ["paper:a", "paper:b", "note:/n/c.md"], conflict: true, check: (d) => expect(d.nodes[0]).toMatchObject({ x: 5, y: 5 }) }],
    ["both moving one node to the same place is no conflict",
      graph([node(A, { x: 5, y: 5 }), node(B, { x: 0, y: 0 }), node(C)]),
      graph([node(A, { x: 5, y: 5 }), node(B, { x: 0, y: 0 }), node(C)]),
      { ids: ["paper:a", "paper:b", "note:/n/c.md"], conflict: false }],
    ["a removal there of a node left alone here removes it",
      base,
      graph([node(A, { x: 0, y: 0 }), node(C)]),
      { ids: ["paper:a", "note:/n/c.md"], conflict: false }],
    ["a removal here of a node left alone there removes it",
      graph([node(B, { x: 0, y: 0 }), node(C)]),
      base,
      { ids: ["paper:b", "note:/n/c.md"], conflict: false }],
    ["a removal there of a node moved here keeps the moved node",
      graph([node(A, { x: 0, y: 0 }), node(B, { x: 3, y: 3 }), node(C)]),
      graph([node(A, { x: 0, y: 0 }), node(C)]),
      { ids: ["paper:a", "paper:b", "note:/n/c.md"], conflict: false }],
    ["a removal here of a node moved there keeps the moved node",
      graph([node(A, { x: 0, y: 0 }), node(C)]),
      graph([node(A, { x: 0, y: 0 }), node(B, { x: 3, y: 3 }), node(C)]),
      { ids: ["paper:a", "paper:b", "note:/n/c.md"], conflict: false, check: (d) => expect(d.nodes[1]).toMatchObject({ x: 3, y: 3 }) }],
    ["the same item added on both sides is kept once, at this side's place",
      graph([...base.nodes, node(paper("d"), { x: 1, y: 1, addedAt: 9 })]),
      graph([...base.nodes, node(paper("d"), { x: 2, y: 2, addedAt: 4 })]),
      { ids: ["paper:a", "paper:b", "note:/n/c.md", "paper:d"], conflict: true, check: (d) => expect(d.nodes[3]).toMatchObject({ x: 1, y: 1, addedAt: 4 }) }],
    ["a label given there and a place given here both stay",
      graph([node(A, { x: 0, y: 0 }), node(B, { x: 0, y: 0 }), node(C, { x: 8, y: 8 })]),
      graph([node(A, { x: 0, y: 0 }), node(B, { x: 0, y: 0 }), node({ ...C, label: "Seen" })]),
      { ids: ["paper:a", "paper:b", "note:/n/c.md"], conflict: false, check: (d) => expect(d.nodes[2]).toMatchObject({ ref: { label: "Seen" }, x: 8, y: 8 }) }],
    ["positions cleared there and a move here of another node",
      graph([node(A, { x: 4, y: 4 }), node(B, { x: 0, y: 0 }), node(C)]),
      graph([node(A), node(B), node(C)]),
      { ids: ["paper:a", "paper:b", "note:/n/c.md"], conflict: true, check: (d) => { expect(d.nodes[0]).toMatchObject({ x: 4, y: 4 }); expect(d.nodes[1]).not.toHaveProperty("x"); } }],
  ])("%s", (_what, local, disk, want) => {
    const m = mergeGraph(base, local, disk);
    expect(m.doc.nodes.map((n) => n.id)).toEqual(want.ids);
    expect(m.conflict).toBe(want.conflict);
    want.check?.(m.doc);
  });

  it.each([
    ["renamed there", "Ideas", "Theirs", "Theirs", false],
    ["renamed here", "Mine", "Ideas", "Mine", false],
    ["renamed on both", "Mine", "Theirs", "Mine", true],
  ])("takes the name %s", (_what, localName, diskName, want, conflict) => {
    const m = mergeGraph(base, { ...base, name: localName }, { ...base, name: diskName });
    expect(m.doc.name).toBe(want);
    expect(m.conflict).toBe(conflict);
  });

  it("is pure", () => {
    const local = graph([node(A, { x: 5, y: 5 })]);
    const disk = graph([node(B, { x: 1, y: 1 })]);
    const before = JSON.stringify([base, local, disk]);
    mergeGraph(base, local, disk);
    expect(JSON.stringify([base, local, disk])).toBe(before);
  });
});
