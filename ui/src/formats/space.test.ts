import { describe, expect, it } from "vitest";
import { copySpace, mergeSpace, parseSpace, serializeSpace, spaceFormat, SpaceParseError } from "./space";

let n = 0;
const ids = () => `id${++n}`;

describe("space files", () => {
  it("restores a missing id and name and resolves the relative folder against the file", () => {
    const doc = parseSpace(JSON.stringify({ type: "paperloom/space", version: 1, widgets: [
      { id: "w1", type: "documents", title: "Docs", config: { rootPath: ".", activeFile: "./main.tex" }, createdAt: 5 },
    ], layout: null, createdAt: 5 }), "/lib/notes/Project/.workspace.space", { newId: ids });
    expect(doc.id).toMatch(/^id/);
    expect(doc.name).toBe(".workspace");
    expect(doc.updatedAt).toBe(5);
    expect(doc.widgets[0].config).toEqual({ rootPath: "/lib/notes/Project", activeFile: "/lib/notes/Project/main.tex" });
  });

  it("writes members in order, two-space indented, with the folder relative, and reads it back", () => {
    const path = "/lib/notes/Thesis.space";
    const doc = parseSpace(JSON.stringify({ id: "s", name: "Thesis", widgets: [{ id: "w", type: "documents", title: "", config: { rootPath: "/lib/notes", activeFile: "/lib/notes/a.md" } }], createdAt: 1, updatedAt: 9 }), path);
    const text = serializeSpace(doc, path);
    expect(Object.keys(JSON.parse(text))).toEqual(["type", "version", "id", "name", "widgets", "layout", "createdAt"]);
    expect(text).toContain('\n  "type": "paperloom/space"');
    expect(JSON.parse(text).widgets[0].config).toEqual({ rootPath: ".", activeFile: "./a.md" });
    expect(text).not.toContain("updatedAt");
    expect(parseSpace(text, "/elsewhere/notes/Thesis.space").widgets[0].config.rootPath).toBe("/elsewhere/notes");
  });

  it("reports a file that does not parse with its path", () => {
    expect(() => parseSpace("{nope", "/lib/notes/x.space")).toThrow(SpaceParseError);
    expect(() => parseSpace("{nope", "/lib/notes/x.space")).toThrow(/\/lib\/notes\/x.space/);
  });

  it("gives a copy new widget ids everywhere and drops a terminal's process", () => {
    const doc = parseSpace(JSON.stringify({ id: "s", name: "S", widgets: [{ id: "a", type: "terminal", title: "", config: { ptyId: 3, fontSize: 13 } }], layout: { pane: "a" }, compact: { order: ["a"] } }), "/x.space");
    const copy = copySpace(doc, ids);
    const w = copy.widgets[0];
    expect(w.id).not.toBe("a");
    expect(w.config).toEqual({ fontSize: 13 });
    expect(copy.layout).toEqual({ pane: w.id });
    expect(copy.compact).toEqual({ order: [w.id] });
  });

  it("merges widget fields three-way in favour of this side", () => {
    const mk = (name: string, widgets: { id: string; title: string; config: Record<string, unknown> }[], updatedAt = 0) =>
      ({ type: "paperloom/space", version: 1, id: "s", name, widgets: widgets.map((w) => ({ type: "web", createdAt: 0, ...w })), layout: null, createdAt: 0, updatedAt }) as const;
    const base = mk("S", [{ id: "a", title: "A", config: { url: "u0", zoom: 1 } }, { id: "gone", title: "", config: {} }]);
    const local = mk("S local", [{ id: "a", title: "A", config: { url: "u-local", zoom: 1 } }, { id: "gone", title: "", config: {} }, { id: "mine", title: "", config: {} }], 5);
    const remote = mk("S", [{ id: "a", title: "A remote", config: { url: "u-remote", zoom: 2 } }, { id: "theirs", title: "", config: {} }], 7);
    const m = mergeSpace({ ...base }, { ...local, widgets: [...local.widgets] }, { ...remote, widgets: [...remote.widgets] });
    expect(m.name).toBe("S local");
    expect(m.widgets.map((w) => w.id)).toEqual(["a", "mine", "theirs"]);
    expect(m.widgets[0]).toMatchObject({ title: "A remote", config: { url: "u-local", zoom: 2 } });
    expect(m.updatedAt).toBe(7);
  });

  it.each([
    ["one side renamed the space", { name: "B" }, {}, false],
    ["both renamed it alike", { name: "B" }, { name: "B" }, false],
    ["both renamed it differently", { name: "B" }, { name: "C" }, true],
    ["each changed another widget field", { url: "l" }, { zoom: 2 }, false],
    ["both changed one widget field", { url: "l" }, { url: "r" }, true],
  ] as const)("tells a conflict when %s", (_case, mine, theirs, conflict) => {
    const mk = (ch: { name?: string; url?: string; zoom?: number }) => parseSpace(JSON.stringify({
      id: "s", name: ch.name ?? "A", widgets: [{ id: "w", type: "web", title: "", config: { url: ch.url ?? "u", zoom: ch.zoom ?? 1 } }], createdAt: 1,
    }), "/lib/notes/A.space");
    const r = spaceFormat.merge(mk({}), mk(mine), mk(theirs));
    expect(r.conflict).toBe(conflict);
    expect(r.doc.name).toBe(("name" in mine ? mine.name : undefined) ?? ("name" in theirs ? theirs.name : undefined) ?? "A");
  });
});
