import { describe, expect, it } from "vitest";
import { barEntries, rankHits, readAction, readHits, type Candidate, type Hit } from "./quickEntry";

const c = (kind: Candidate["kind"], title: string, target: string, search = title): Candidate => ({ kind, title, target, detail: "", search });
const brief = (hits: Hit[]) => hits.map((h) => `${h.kind}:${h.title}`);

describe("quick-entry ranking", () => {
  it("sorts by score, then kind, then title, and returns at most five", () => {
    const hits = rankHits("graph", [
      c("space", "Graph kernels", "/r/notes/k.space"),
      c("paper", "Graph B", "p2"),
      c("card", "Write intro", "/r/b.kanban#c1", "Write intro graph board To do"),
      c("board", "graph", "/r/notes/graph.kanban"),
      c("paper", "Graph kernels", "p3"),
      c("paper", "Unrelated", "p4"),
      c("note", "graph", "/r/notes/graph.md"),
      c("paper", "Graph A", "p1"),
    ]);
    // 4995 twice (a note before a board), 4993 twice (by title), then 4987 (a
    // paper before a space, which the cap of five leaves out, as it does the card).
    expect(brief(hits)).toEqual(["note:graph", "board:graph", "paper:Graph A", "paper:Graph B", "paper:Graph kernels"]);
  });

  it("merges the note search at 2500, and an item found twice keeps its better score", () => {
    const hits = rankHits("graph", [
      c("note", "My graph notes", "/r/notes/a.md"),
      c("card", "Write intro", "/r/b.kanban#c1", "Write intro graph board To do"),
      c("note", "Ideas", "/r/notes/b.md"),
    ], [
      { absPath: "/r/notes/a.md", path: "notes/a.md", title: "My graph notes" },
      { absPath: "/r/notes/b.md", path: "notes/b.md", title: "Ideas" },
      { absPath: "/r/notes/sub/c.md", path: "notes/sub/c.md", title: "" },
    ]);
    // a.md keeps its title match (3997) above the card's search-text match
    // (2988); b.md only matched the note search; c.md is named by its file.
    expect(hits.map((h) => h.target)).toEqual(["/r/notes/a.md", "/r/b.kanban#c1", "/r/notes/sub/c.md", "/r/notes/b.md"]);
    expect(hits[2]).toEqual({ kind: "note", title: "c", detail: "notes/sub", target: "/r/notes/sub/c.md" });
  });

  it("finds nothing for an empty query", () => {
    expect(rankHits("  ", [c("paper", "Graph", "p1")], [{ absPath: "/r/n.md", path: "n.md", title: "n" }])).toEqual([]);
  });

  it("reads hits from the bridge, leaving out what is malformed", () => {
    expect(readHits([
      { kind: "paper", title: "A", target: "p1", detail: "Ada" },
      { kind: "rocket", title: "B", target: "x" },
      { kind: "note", title: 3, target: "x" },
      { kind: "note", title: "C", target: "/n.md" },
    ])).toEqual([{ kind: "paper", title: "A", target: "p1", detail: "Ada" }, { kind: "note", title: "C", target: "/n.md", detail: "" }]);
    expect(readHits(null)).toEqual([]);
  });
});

describe("quick-entry bar entries", () => {
  it.each([
    ["2401.01234", "2401.01234"],
    ["2401.01234, 10.48550/arXiv.2312.00001", "2401.01234\n10.48550/arXiv.2312.00001"],
    // A mix the import page refuses is still offered here: every token is recognised.
    ["2401.01234 https://example.org/blog", "2401.01234\nhttps://example.org/blog"],
    ["https://doi.org/10.1038/nature14539\n2401.01234;hep-th/9901001", "https://doi.org/10.1038/nature14539\n2401.01234\nhep-th/9901001"],
    ["2401.01234 quokka", null],
    ["graph kernels", null],
  ])("offers to import %j only when every token is recognised", (input, lines) => {
    const entries = barEntries(input, []);
    if (lines === null) {
      expect(entries.map((e) => e.kind)).toEqual(["search", "ask"]);
    } else {
      expect(entries.map((e) => e.kind)).toEqual(["import", "search", "ask"]);
      expect(entries[0].action).toEqual({ kind: "import", text: lines });
    }
  });

  it("makes the action records: import, then search and ask with the trimmed text, then the hits to open", () => {
    const entries = barEntries("  2401.01234 ", [{ kind: "card", title: "Intro", detail: "Plan · To do", target: "/r/b.kanban#c1" }]);
    expect(entries.map((e) => e.action)).toEqual([
      { kind: "import", text: "2401.01234" },
      { kind: "search", query: "2401.01234" },
      { kind: "ask", text: "2401.01234" },
      { kind: "openItem", itemKind: "card", target: "/r/b.kanban#c1" },
    ]);
    expect(barEntries(" \n ", [{ kind: "paper", title: "A", detail: "", target: "p1" }])).toEqual([]);
  });

  it.each([
    [{ kind: "search", query: "q", extra: 1 }, { kind: "search", query: "q" }],
    [{ kind: "ask", text: "why" }, { kind: "ask", text: "why" }],
    [{ kind: "import", text: "a\nb" }, { kind: "import", text: "a\nb" }],
    [{ kind: "openItem", itemKind: "paper", target: "p1" }, { kind: "openItem", itemKind: "paper", target: "p1" }],
    [{ kind: "openItem", itemKind: "paper" }, null],
    [{ kind: "search", query: 3 }, null],
    [{ kind: "launch" }, null],
    ["search", null],
  ])("reads the action %j", (raw, action) => {
    expect(readAction(raw)).toEqual(action);
  });
});
