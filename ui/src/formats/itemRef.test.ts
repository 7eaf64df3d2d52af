import { describe, expect, it } from "vitest";
import { makeRef, movedRef, parseItemRef, parseRefList, pathKindOf, refId, sameItem, writeRef } from "./itemRef";

describe("item references", () => {
  it.each([
    [{ kind: "paper", paperId: "p1" }, { kind: "paper", paperId: "p1" }],
    [{ kind: "note", absPath: "/n/a.md", label: "A" }, { kind: "note", absPath: "/n/a.md", label: "A" }],
    [{ kind: "board", absPath: "/n/b.kanban", extra: 1 }, { kind: "board", absPath: "/n/b.kanban" }],
    [{ kind: "list", listId: "l" }, { kind: "list", listId: "l" }],
    [{ kind: "url", url: "https://x.org" }, { kind: "url", url: "https://x.org" }],
    [{ kind: "paper", absPath: "/n/a.md" }, null],
    [{ kind: "note", absPath: "" }, null],
    [{ kind: "folder", absPath: "/n" }, null],
    [{ paperId: "p" }, null],
    ["paper", null],
    [null, null],
  ])("reads %j as %j", (v, expected) => {
    expect(parseItemRef(v)).toEqual(expected);
  });

  it("reads only the kinds a file allows", () => {
    expect(parseItemRef({ kind: "list", listId: "l" }, ["paper", "note"])).toBeNull();
  });

  it.each([
    [makeRef("paper", "x"), makeRef("paper", "x", "label"), true],
    [makeRef("paper", "x"), makeRef("list", "x"), false],
    [makeRef("note", "/a.md"), makeRef("canvas", "/a.md"), false],
    [makeRef("note", "/a.md"), makeRef("note", "/b.md"), false],
  ])("%j and %j are the same item: %s", (a, b, same) => {
    expect(sameItem(a, b)).toBe(same);
    expect(refId(a) === refId(b)).toBe(same);
  });

  it("keeps the first of duplicates and writes kind, key, label in order", () => {
    const list = parseRefList([{ kind: "paper", paperId: "p", label: "first" }, { kind: "paper", paperId: "p", label: "second" }, { kind: "x" }]);
    expect(list).toEqual([{ kind: "paper", paperId: "p", label: "first" }]);
    expect(Object.keys(writeRef({ label: "L", absPath: "/a", kind: "note" } as never))).toEqual(["kind", "absPath", "label"]);
  });

  it.each([
    [makeRef("note", "/lib/notes/a/x.md"), "/lib/notes/a", "/lib/notes/b", "/lib/notes/b/x.md"],
    [makeRef("board", "/lib/notes/a"), "/lib/notes/a", "/lib/notes/b", "/lib/notes/b"],
    [makeRef("note", "/lib/notes/ab/x.md"), "/lib/notes/a", "/lib/notes/b", "/lib/notes/ab/x.md"],
  ])("follows a move of %j", (ref, from, to, expected) => {
    expect(movedRef(ref, from, to)).toMatchObject({ absPath: expected });
  });

  it("leaves documents, lists and web links alone on a move", () => {
    const url = makeRef("url", "/lib/notes/a");
    expect(movedRef(url, "/lib/notes/a", "/b")).toBe(url);
  });

  it.each([["a.md", "note"], ["a.excalidraw", "canvas"], ["a.SPACE", "space"], ["a.kanban", "board"], ["a.graph", "graph"], ["a.markdown", "note"]])("%s is a %s", (p, k) => {
    expect(pathKindOf(`/lib/notes/${p}`)).toBe(k);
  });
});
