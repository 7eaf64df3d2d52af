import { describe, expect, it } from "vitest";
import { parseAnnotations, serializeAnnotations, type Annotations, type Highlight } from "../formats/annotations";
import type { NoticeInput } from "./notices";
import { AnnotationsSync, mainAttachment, type DocFs } from "./document";
import type { Attachment } from "../bridge/api";

const hl = (id: string, text = "quokka"): Highlight => ({ id, page: 0, rects: [], text, color: "yellow", note: "", createdAt: 1 });

function memoryFs(files: Record<string, string> = {}) {
  const writes: string[] = [];
  const fs: DocFs = {
    exists: async (p) => p in files,
    readText: async (p) => {
      if (!(p in files)) throw "No such file or directory (os error 2)";
      return files[p];
    },
    writeText: async (p, c) => {
      writes.push(p);
      files[p] = c;
    },
  };
  return { fs, files, writes };
}

const FILE = "/lib/p/annotations.json";
const add = (id: string) => (d: Annotations) => ({ ...d, highlights: [...d.highlights, hl(id)] });
const idsOn = (text: string) => (JSON.parse(text) as Annotations).highlights.map((h) => h.id);

function view(files: Record<string, string>, notices: NoticeInput[] = [], saved: () => void = () => {}) {
  const m = memoryFs(files);
  let n = 0;
  const a = new AnnotationsSync(m.fs, "/lib/p", (x) => notices.push(x), saved, () => `new-${++n}`);
  return { ...m, a, notices };
}

describe("saving annotations", () => {
  it("writes every change at once, in order, two-space JSON", async () => {
    const { a, files } = view({});
    await a.load();
    await Promise.all([a.change(add("a")), a.change(add("b"))]);
    expect(idsOn(files[FILE])).toEqual(["a", "b"]);
    expect(files[FILE]).toBe(serializeAnnotations({ highlights: [hl("a"), hl("b")], freeText: [] }));
  });

  it("merges with what another writer saved meanwhile", async () => {
    const { a, files } = view({ [FILE]: serializeAnnotations({ highlights: [hl("a")], freeText: [] }) });
    await a.load();
    files[FILE] = serializeAnnotations({ highlights: [hl("a"), hl("theirs")], freeText: [] });
    await a.change(add("mine"));
    expect(idsOn(files[FILE])).toEqual(["a", "theirs", "mine"]);
    expect(a.store.get().doc.highlights.map((h) => h.id)).toEqual(["a", "theirs", "mine"]);
  });

  it("keeps an item changed on both sides twice", async () => {
    const { a, files } = view({ [FILE]: serializeAnnotations({ highlights: [hl("a")], freeText: [] }) });
    await a.load();
    files[FILE] = serializeAnnotations({ highlights: [hl("a", "theirs")], freeText: [] });
    await a.change((d) => ({ ...d, highlights: [hl("a", "mine")] }));
    const read = parseAnnotations(files[FILE]);
    if (!read.ok) throw new Error(read.error);
    const saved = read.doc;
    expect(saved.highlights.map((h) => [h.id, h.text])).toEqual([["a", "mine"], ["new-1", "theirs"]]);
  });

  it("leaves an unreadable file alone, saves to a conflicted copy and warns once for that text", async () => {
    const broken = '{"highlights": [';
    const taken = "/lib/p/annotations (conflicted copy).json";
    const { a, files, notices, writes } = view({ [FILE]: broken, [taken]: "someone else's" });
    await a.load();
    expect(a.store.get().unreadable).not.toBeNull();
    await a.change(add("a"));
    await a.change(add("b"));
    const copy = "/lib/p/annotations (conflicted copy) 2.json";
    expect(files[FILE]).toBe(broken);
    expect(files[taken]).toBe("someone else's");
    expect(idsOn(files[copy])).toEqual(["a", "b"]);
    expect(writes).toEqual([copy, copy]);
    expect(notices).toEqual([{
      level: "warning", source: "Document", title: "Annotations were not saved",
      body: "annotations.json can't be read, so it was left as it is. The annotations were saved to annotations (conflicted copy) 2.json.",
    }]);
    // Another unreadable text is told again.
    files[FILE] = "[]";
    await a.change(add("c"));
    expect(notices).toHaveLength(2);
    expect(files[FILE]).toBe("[]");
  });

  it("a file mended on disk is merged into again", async () => {
    const { a, files } = view({ [FILE]: "{oops" });
    await a.load();
    await a.change(add("a"));
    files[FILE] = serializeAnnotations({ highlights: [hl("fixed")], freeText: [] });
    await a.change(add("b"));
    expect(idsOn(files[FILE])).toEqual(["fixed", "a", "b"]);
  });

  it("keeps the annotations in the view when a write fails, and saves them with the next change", async () => {
    const { a, fs, files } = view({});
    await a.load();
    const write = fs.writeText;
    fs.writeText = async () => { throw "Permission denied (os error 13)"; };
    await a.change(add("a"));
    expect(a.store.get().saveError).toBe("Permission denied (os error 13)");
    fs.writeText = write;
    await a.change(add("b"));
    expect(idsOn(files[FILE])).toEqual(["a", "b"]);
    expect(a.store.get().saveError).toBeNull();
  });

  it("another view reloads after a save", async () => {
    const files: Record<string, string> = {};
    let other: AnnotationsSync | null = null;
    const first = view(files, [], () => void other?.reload());
    const second = view(files);
    other = second.a;
    await first.a.load();
    await second.a.load();
    await first.a.change(add("a"));
    await second.a.idle();
    expect(second.a.store.get().doc.highlights.map((h) => h.id)).toEqual(["a"]);
  });
});

describe("the main attachment", () => {
  const att = (id: string, order: number, isMain = false): Attachment =>
    ({ id, kind: "pdf", path: `${id}.pdf`, url: null, title: null, isMain, order, mimeType: null, addedAt: 0 });
  it.each<[string, Attachment[], string | null]>([
    ["none", [], null],
    ["the one marked main", [att("a", 0), att("b", 1, true)], "b"],
    ["else the first in order", [att("b", 2), att("a", 1)], "a"],
  ])("%s", (_, items, id) => {
    expect(mainAttachment(items)?.id ?? null).toBe(id);
  });
});
