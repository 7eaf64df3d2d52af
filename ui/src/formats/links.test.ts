import { describe, expect, it } from "vitest";
import { addLink, emptyLinks, hasLink, linkedWith, linksFormat, mergeLinks, pairKey, parseLinks, removeLink, serializeLinks } from "./links";
import { makeRef } from "./itemRef";

const P = "/lib/notes/.universe-links.json";
const note = (n: string) => ({ kind: "note", absPath: `/lib/notes/${n}.md` });
const paper = (id: string) => ({ kind: "paper", paperId: id });
const file = (links: unknown[]) => JSON.stringify({ type: "paperloom/links", version: 1, links });

describe("links", () => {
  it.each([
    ["a link of an item to itself is dropped", [{ a: note("x"), b: note("x"), createdAt: 1 }], []],
    ["the same link twice is stored once, with the earlier time", [
      { a: paper("p"), b: note("x"), createdAt: 9 }, { a: note("x"), b: paper("p"), createdAt: 3 },
    ], ["/lib/notes/x.md~p@3"]],
    ["the end whose key sorts first is a", [{ a: paper("z"), b: paper("a"), createdAt: 1 }], ["a~z@1"]],
    ["sorted by pair key", [
      { a: paper("m"), b: paper("n"), createdAt: 1 }, { a: paper("b"), b: paper("c"), createdAt: 2 }, { a: paper("a"), b: paper("z"), createdAt: 3 },
    ], ["a~z@3", "b~c@2", "m~n@1"]],
    ["references that are not references are dropped", [{ a: paper("p"), b: { kind: "thing", x: 1 } }, { a: paper("p") }, "x"], []],
    ["a missing time reads as 0", [{ a: paper("a"), b: paper("b") }], ["a~b@0"]],
  ])("%s", (_c, links, expected) => {
    expect(parseLinks(file(links), P).links.map((l) => `${pairKey(l)}@${l.createdAt}`)).toEqual(expected);
  });

  it("keeps two kinds that share a key apart", () => {
    const doc = parseLinks(file([{ a: paper("x"), b: { kind: "list", listId: "x" }, createdAt: 1 }, { a: paper("x"), b: { kind: "url", url: "x" }, createdAt: 2 }]), P);
    expect(doc.links).toHaveLength(2);
  });

  it("writes two-space JSON without an id, and reads it back", () => {
    const doc = addLink(emptyLinks(), makeRef("note", "/n/b.md", "B"), makeRef("paper", "a"), 5);
    const text = serializeLinks(doc);
    expect(JSON.parse(text)).toEqual({ type: "paperloom/links", version: 1, links: [{ a: { kind: "note", absPath: "/n/b.md", label: "B" }, b: { kind: "paper", paperId: "a" }, createdAt: 5 }] });
    expect(text).toContain('\n  "links": [');
    expect(parseLinks(text, P)).toEqual(doc);
  });

  it("adds a link once in either direction and removes it in either direction", () => {
    const a = makeRef("paper", "a");
    const b = makeRef("note", "/n/b.md");
    let doc = addLink(emptyLinks(), a, b, 5);
    expect(addLink(doc, b, a, 1)).toBe(doc);
    expect(addLink(doc, a, a, 1)).toBe(doc);
    expect(hasLink(doc, b, a)).toBe(true);
    expect(linkedWith(doc, b)).toEqual([a]);
    doc = removeLink(doc, b, a);
    expect(doc.links).toEqual([]);
  });

  it("merges as a set: added on either side kept, removed on either side gone", () => {
    const [a, b, c, d] = ["a", "b", "c", "d"].map((k) => makeRef("paper", k));
    const base = addLink(addLink(emptyLinks(), a, b, 1), b, c, 1);
    const local = addLink(removeLink(base, a, b), a, d, 2);
    const disk = addLink(base, c, d, 3);
    const m = linksFormat.merge(base, local, disk);
    expect(m.conflict).toBe(false);
    expect(m.doc.links.map(pairKey)).toEqual(["a~d", "b~c", "c~d"]);
    expect(mergeLinks(base, base, removeLink(base, b, c)).links.map(pairKey)).toEqual(["a~b"]);
  });

  it("refuses a file of another type, naming it", () => {
    expect(() => parseLinks('{"type":"paperloom/graph"}', P)).toThrow(P);
  });
});
