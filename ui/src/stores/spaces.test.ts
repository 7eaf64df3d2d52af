import { describe, expect, it } from "vitest";
import { api } from "../bridge/api";
import { parseSpace } from "../formats/space";
import { fakeHost } from "../testing/fakeHost";
import { SpacesStore, spaceFilesIn } from "./spaces";

// A notes folder held in memory behind the file commands.
function library(files: Record<string, string>) {
  const tree = () => {
    const children = Object.keys(files).filter((p) => p.startsWith("/lib/notes/")).map((p) => ({ name: p.split("/").pop()!, path: p, isDirectory: false }));
    return { name: "notes", path: "/lib/notes", isDirectory: true, children };
  };
  const { host } = fakeHost({
    fs_list_dir_tree: () => tree(),
    fs_read_text: (a) => { const t = files[String(a.filePath)]; if (t === undefined) throw new Error("No such file"); return t; },
    fs_write_text: (a) => { files[String(a.filePath)] = String(a.contents); return null; },
    fs_exists: (a) => String(a.filePath) in files,
    fs_ensure_dir: () => null,
  });
  return { store: new SpacesStore(host, api(host)), files };
}

describe("space files", () => {
  it("finds .space files at any depth, sorted by name", () => {
    const tree = { name: "notes", path: "/n", isDirectory: true, children: [
      { name: "b.space", path: "/n/b.space", isDirectory: false },
      { name: "x.md", path: "/n/x.md", isDirectory: false },
      { name: "sub", path: "/n/sub", isDirectory: true, children: [{ name: "A.space", path: "/n/sub/A.space", isDirectory: false }] },
      { name: "dir.space", path: "/n/dir.space", isDirectory: true, children: [] },
    ] };
    expect(spaceFilesIn(tree)).toEqual(["/n/sub/A.space", "/n/b.space"]);
    expect(spaceFilesIn(null)).toEqual([]);
  });

  it("lists names from the files, keeps an unreadable one by its file name, and makes free names", async () => {
    const { store, files } = library({
      "/lib/notes/Thesis.space": JSON.stringify({ type: "paperloom/space", version: 1, id: "s1", name: "My thesis", widgets: [], layout: null, createdAt: 1 }),
      "/lib/notes/Broken.space": "{",
      "/lib/notes/Space 1.space": JSON.stringify({ type: "paperloom/space", version: 1, id: "s2", widgets: [], layout: null, createdAt: 1 }),
    });
    await store.refresh("/lib");
    expect(store.store.get().files.map((f) => [f.name, f.doc ? f.doc.widgets.length : null])).toEqual([["Broken", null], ["My thesis", 0], ["Space 1", 0]]);
    // "Space 1" is taken: the next space is "Space 2".
    const made = await store.create("/lib");
    expect(made).toBe("/lib/notes/Space 2.space");
    expect(parseSpace(files[made], made)).toMatchObject({ name: "Space 2", widgets: [] });
    // The same name again gets a number in its file name.
    const again = await store.write("/lib", { ...parseSpace(files[made], made), id: "s3" });
    expect(again).toBe("/lib/notes/Space 2 2.space");
  });

  it("copies with new widget ids and adds pages to a file whose page is not open", async () => {
    const widget = { id: "w1", type: "view", title: "All documents", config: { kind: "home", entityKey: "papers" }, createdAt: 1 };
    const source = { type: "paperloom/space", version: 1, id: "s1", name: "Reading", widgets: [widget], layout: { direction: "row", sizes: [1] }, createdAt: 1 };
    const { store, files } = library({ "/lib/notes/Reading.space": JSON.stringify(source) });
    await store.refresh("/lib");
    const doc = store.store.get().files[0].doc!;
    const copy = await store.copy("/lib", doc, "Reading copy");
    const copied = parseSpace(files[copy], copy);
    expect(copied.name).toBe("Reading copy");
    expect(copied.id).not.toBe("s1");
    expect(copied.widgets[0].id).not.toBe("w1");
    expect(copied.widgets[0].config).toEqual(widget.config);

    await store.addToFile("/lib/notes/Reading.space", { kind: "list", entityKey: "l1", title: "To read" });
    const grown = parseSpace(files["/lib/notes/Reading.space"], "/lib/notes/Reading.space");
    expect(grown.widgets.map((w) => [w.title, w.config])).toEqual([["All documents", widget.config], ["To read", { kind: "list", entityKey: "l1" }]]);
    expect(store.store.get().files.find((f) => f.path === "/lib/notes/Reading.space")?.doc?.widgets).toHaveLength(2);
    // A page that is there already is not added twice.
    const before = files["/lib/notes/Reading.space"];
    await store.addToFile("/lib/notes/Reading.space", { kind: "list", entityKey: "l1", title: "To read" });
    expect(files["/lib/notes/Reading.space"]).toBe(before);
  });
});
