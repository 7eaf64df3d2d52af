import { describe, expect, it } from "vitest";
import {
  colorName, conflictedCopyName, emptyAnnotations, mergeAnnotations, parseAnnotations, reconcileDisk, serializeAnnotations,
  type Annotations, type FreeText, type Highlight,
} from "./annotations";

const hl = (id: string, more: Partial<Highlight> = {}): Highlight => ({
  id, page: 0, rects: [{ x: 0.1, y: 0.2, w: 0.3, h: 0.02 }], text: "quokka", color: "yellow", note: "", createdAt: 1, ...more,
});
const ft = (id: string, more: Partial<FreeText> = {}): FreeText => ({
  id, page: 1, x: 0.5, y: 0.5, text: "see also", color: "yellow", createdAt: 2, ...more,
});
const doc = (highlights: Highlight[], freeText: FreeText[] = []): Annotations => ({ highlights, freeText });
const ids = (d: Annotations) => [...d.highlights.map((h) => h.id), ...d.freeText.map((f) => f.id)];
const counter = () => {
  let n = 0;
  return () => `new-${++n}`;
};

describe("reading annotations.json", () => {
  it.each<[string, string | null, boolean]>([
    ["no file", null, true],
    ["an empty file", "  \n", true],
    ["an empty object", "{}", true],
    ["broken JSON", '{"highlights": [', false],
    ["a list at the top", "[]", false],
    ["highlights that are not a list", '{"highlights": {}}', false],
    ["free text that is not a list", '{"freeText": "x"}', false],
  ])("%s", (_, text, ok) => {
    expect(parseAnnotations(text).ok).toBe(ok);
  });

  it("restores missing fields, keeps unknown ones and gives id-less items a stable id", () => {
    const text = JSON.stringify({ extra: 1, highlights: [{ id: "a", page: 2, rects: [{ x: 2, y: -1, w: 0.5 }], future: true }, { page: 1 }, 7], freeText: [{ text: "n" }] });
    const first = parseAnnotations(text);
    const again = parseAnnotations(text);
    expect(first).toEqual(again);
    if (!first.ok) throw new Error("unreadable");
    expect(first.doc.extra).toBe(1);
    expect(first.doc.highlights).toEqual([
      { id: "a", page: 2, rects: [{ x: 1, y: 0, w: 0.5, h: 0 }], text: "", color: "yellow", note: "", createdAt: 0, future: true },
      { id: "highlight-1", page: 1, rects: [], text: "", color: "yellow", note: "", createdAt: 0 },
    ]);
    expect(first.doc.freeText.map((f) => [f.id, f.text, f.page])).toEqual([["note-0", "n", 0]]);
  });

  it("writes both lists first, indented by two spaces, and reads back the same", () => {
    const d = { ...doc([hl("a")], [ft("b")]), extra: "kept" };
    const text = serializeAnnotations(d);
    expect(text.startsWith('{\n  "highlights": [\n    {\n      "id": "a"')).toBe(true);
    expect(Object.keys(JSON.parse(text))).toEqual(["highlights", "freeText", "extra"]);
    expect(parseAnnotations(text)).toEqual({ ok: true, doc: d });
  });
});

describe("merging annotations three ways", () => {
  const base = doc([hl("a"), hl("b")], [ft("n")]);
  it.each<[string, Annotations, Annotations, string[], boolean]>([
    ["additions on both sides are all kept", doc([...base.highlights, hl("l")], base.freeText), doc([...base.highlights, hl("r")], [...base.freeText, ft("m")]), ["a", "b", "r", "l", "n", "m"], false],
    ["a deletion here of an item unchanged there stays deleted", doc([hl("b")], base.freeText), base, ["b", "n"], false],
    ["a deletion there of an item unchanged here stays deleted", base, doc([hl("a")], []), ["a"], false],
    ["an item deleted here but changed there is kept", doc([hl("b")], base.freeText), doc([hl("a", { note: "x" }), hl("b")], base.freeText), ["a", "b", "n"], false],
    ["an item changed on both sides is kept twice", doc([hl("a", { color: "green" }), hl("b")], base.freeText), doc([hl("a", { color: "blue" }), hl("b")], base.freeText), ["a", "new-1", "b", "n"], true],
    ["the same item added on both sides differently is kept twice", doc([...base.highlights, hl("x", { text: "one" })], base.freeText), doc([...base.highlights, hl("x", { text: "two" })], base.freeText), ["a", "b", "x", "new-1", "n"], true],
  ])("%s", (_, local, remote, expected, conflict) => {
    const m = mergeAnnotations(base, local, remote, counter());
    expect(ids(m.doc)).toEqual(expected);
    expect(m.conflict).toBe(conflict);
  });

  it("merges different fields of one item without a conflict", () => {
    const m = mergeAnnotations(base, doc([hl("a", { note: "mine" }), hl("b")], base.freeText), doc([hl("a", { color: "pink" }), hl("b")], base.freeText), counter());
    expect(m.conflict).toBe(false);
    expect(m.doc.highlights[0]).toMatchObject({ id: "a", note: "mine", color: "pink" });
  });

  it("keeps this side's version under the id and the other's under a new one", () => {
    const m = mergeAnnotations(base, doc([hl("a", { note: "here" }), hl("b")], base.freeText), doc([hl("a", { note: "there" }), hl("b")], base.freeText), counter());
    expect(m.doc.highlights.slice(0, 2).map((h) => [h.id, h.note])).toEqual([["a", "here"], ["new-1", "there"]]);
  });
});

describe("reconciling with the file on disk", () => {
  const base = doc([hl("a")]);
  const synced = serializeAnnotations(base);
  const local = doc([hl("a"), hl("l")]);
  it("does nothing when the disk still holds the text last read", () => {
    expect(reconcileDisk(synced, base, local, synced).kind).toBe("unchanged");
  });
  it("leaves an unreadable file alone", () => {
    expect(reconcileDisk(synced, base, local, "{oops").kind).toBe("unreadable");
  });
  it("takes the disk version when nothing changed here", () => {
    const disk = serializeAnnotations(doc([hl("a"), hl("r")]));
    expect(reconcileDisk(synced, base, base, disk)).toEqual({ kind: "taken", doc: doc([hl("a"), hl("r")]) });
  });
  it("merges when both changed", () => {
    const disk = serializeAnnotations(doc([hl("a"), hl("r")]));
    const r = reconcileDisk(synced, base, local, disk);
    expect(r.kind === "merged" && ids(r.doc)).toEqual(["a", "r", "l"]);
  });
  it("reads a deleted file as an empty one", () => {
    const r = reconcileDisk(synced, base, local, null);
    expect(r.kind === "merged" && ids(r.doc)).toEqual(["l"]);
    expect(reconcileDisk(null, emptyAnnotations(), emptyAnnotations(), null).kind).toBe("unchanged");
  });
});

describe("conflicted copy names", () => {
  it.each([
    ["annotations.json", 1, "annotations (conflicted copy).json"],
    ["annotations.json", 2, "annotations (conflicted copy) 2.json"],
    ["Board.kanban", 999, "Board (conflicted copy) 999.kanban"],
    ["README", 1, "README (conflicted copy)"],
  ])("%s, try %i, is %s", (name, n, expected) => {
    expect(conflictedCopyName(name, n)).toBe(expected);
  });
});

describe("the stored form", () => {
  const zotero = JSON.stringify({
    freeText: [{ id: "zotero-N1", pageIndex: 1, x: 16.3, y: 8.8, width: 25.0, text: "a note", fontSize: 14.0, createdAt: 5 }],
    highlights: [
      {
        id: "zotero-H1",
        areas: [{ pageIndex: 2, left: 11.76, top: 9.09, width: 11.76, height: 2.52 }],
        quote: "quoted",
        color: "#ffd400",
        comment: "why",
        createdAt: 7,
      },
    ],
    other: { kept: true },
  });

  it("reads what the Zotero import writes as pages, fractions, text and note", () => {
    const r = parseAnnotations(zotero);
    if (!r.ok) throw new Error(r.error);
    const h = r.doc.highlights[0];
    expect(h.page).toBe(2);
    expect(h.text).toBe("quoted");
    expect(h.note).toBe("why");
    expect(h.rects[0].x).toBeCloseTo(0.1176);
    expect(h.rects[0].h).toBeCloseTo(0.0252);
    expect(r.doc.freeText[0].page).toBe(1);
    expect(r.doc.freeText[0].x).toBeCloseTo(0.163);
  });

  it("writes areas, quote and comment, and converts a file of the earlier form on save", () => {
    const old = JSON.stringify({
      highlights: [{ id: "h", page: 0, rects: [{ x: 0.1, y: 0.2, w: 0.3, h: 0.05 }], text: "t", color: "green", note: "", createdAt: 1 }],
      freeText: [{ id: "n", page: 3, x: 0.5, y: 0.25, text: "x", color: "yellow", createdAt: 2 }],
    });
    const r = parseAnnotations(old);
    if (!r.ok) throw new Error(r.error);
    const stored = JSON.parse(serializeAnnotations(r.doc));
    expect(stored.highlights[0]).toEqual({
      id: "h", color: "green", createdAt: 1, quote: "t",
      areas: [{ pageIndex: 0, left: 10, top: 20, width: 30, height: 5 }],
    });
    expect(stored.freeText[0]).toMatchObject({ id: "n", pageIndex: 3, x: 50, y: 25, text: "x" });
    expect(stored.freeText[0].page).toBeUndefined();
    const again = parseAnnotations(serializeAnnotations(r.doc));
    expect(again.ok && again.doc.highlights[0].rects[0].w).toBeCloseTo(0.3);
    const z = parseAnnotations(zotero);
    if (!z.ok) throw new Error(z.error);
    expect(JSON.parse(serializeAnnotations(z.doc)).other).toEqual({ kept: true });
  });

  it("shows a Zotero colour as the nearest named colour", () => {
    expect(colorName("#ffd400")).toBe("yellow");
    expect(colorName("#5fb236")).toBe("green");
    expect(colorName("#2ea8e5")).toBe("blue");
    expect(colorName("#a28ae5")).toBe("purple");
    expect(colorName("#ff6666")).toBe("pink");
    expect(colorName("green")).toBe("green");
    expect(colorName("nonsense")).toBe("yellow");
  });
});
