import { describe, expect, it } from "vitest";
import type { ItemRef } from "../../formats/graph";
import { fileRef, itemLabel, tabOf, titlesOf, urlRef } from "./items";

describe("graph items", () => {
  it.each([
    ["/lib/notes/a.md", { kind: "note", absPath: "/lib/notes/a.md" }],
    ["/lib/notes/A.Markdown", { kind: "note", absPath: "/lib/notes/A.Markdown" }],
    ["/lib/notes/s.excalidraw", { kind: "canvas", absPath: "/lib/notes/s.excalidraw" }],
    ["/lib/notes/p.kanban", { kind: "board", absPath: "/lib/notes/p.kanban" }],
    ["/lib/notes/m.graph", { kind: "graph", absPath: "/lib/notes/m.graph" }],
    ["/lib/notes/w.space", { kind: "space", absPath: "/lib/notes/w.space" }],
    ["/lib/notes/.universe-links.json", null],
    ["/lib/notes/picture.png", null],
  ])("%s is %j", (path, want) => {
    expect(fileRef(path)).toEqual(want);
  });

  it.each([
    ["example.org/a", "https://example.org/a"],
    ["http://example.org", "http://example.org/"],
    ["javascript:alert(1)", null],
    ["file:///etc/passwd", null],
    ["   ", null],
  ])("reads the address %j as %j", (text, url) => {
    expect(urlRef(text)).toEqual(url ? { kind: "url", url } : null);
  });

  it("names items by what the library calls them now", () => {
    const t = titlesOf([{ id: "p", title: "Quokka Graphs" } as never], [{ id: "l", name: "To read" }]);
    expect([
      itemLabel({ kind: "paper", paperId: "p", label: "old" }, t),
      itemLabel({ kind: "paper", paperId: "gone", label: "Stored title" }, t),
      itemLabel({ kind: "paper", paperId: "gone" }, t),
      itemLabel({ kind: "list", listId: "l" }, t),
      itemLabel({ kind: "note", absPath: "/lib/notes/Deep/idea.md" }, t),
      itemLabel({ kind: "url", url: "https://example.org/x/y" }, t),
    ]).toEqual(["Quokka Graphs", "Stored title", "Untitled document", "To read", "idea", "example.org/x/y"]);
  });

  it.each<[ItemRef, unknown]>([
    [{ kind: "paper", paperId: "p" }, { kind: "paper", entityKey: "p" }],
    [{ kind: "canvas", absPath: "/c.excalidraw" }, { kind: "note", entityKey: "/c.excalidraw" }],
    [{ kind: "board", absPath: "/b.kanban" }, { kind: "kanban", entityKey: "/b.kanban" }],
    [{ kind: "list", listId: "l" }, { kind: "list", entityKey: "l" }],
    [{ kind: "url", url: "https://x.example/" }, null],
  ])("opens %j in %j", (ref, tab) => {
    expect(tabOf(ref)).toEqual(tab);
  });
});
