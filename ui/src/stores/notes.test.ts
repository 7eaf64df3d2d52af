import { describe, expect, it } from "vitest";
import type { Api, TreeNode } from "../bridge/api";
import type { Host } from "../host";
import { NoticeCentre } from "./notices";
import { memoryKV } from "../lib/memoryKV";
import { parseSpace } from "../formats/space";
import { displayName, movedKey, NotesStore, type NotesDeps } from "./notes";

// An in-memory folder tree behind the few file commands the tree uses.
function fakeFs(paths: Record<string, string | null>) {
  const files = new Map(Object.entries(paths)); // null: a folder
  const tree = (dir: string): TreeNode => ({
    name: dir.split("/").pop()!, path: dir, isDirectory: true,
    children: [...files.keys()].filter((p) => p.startsWith(`${dir}/`) && !p.slice(dir.length + 1).includes("/"))
      .map((p) => (files.get(p) === null ? tree(p) : { name: p.split("/").pop()!, path: p, isDirectory: false })),
  });
  const api = {
    ensureDir: async (d: string) => { if (!files.has(d)) files.set(d, null); return null; },
    notesTree: async (d: string) => tree(d),
    readText: async (p: string) => { const t = files.get(p); if (typeof t !== "string") throw "No such file or directory (os error 2)"; return t; },
    writeText: async (p: string, t: string) => { files.set(p, t); return null; },
    createFile: async (p: string) => { if (files.has(p)) throw "File exists (os error 17)"; files.set(p, ""); return null; },
    createDir: async (p: string) => { if (files.has(p)) throw `Already exists: ${p}`; files.set(p, null); return null; },
    rename: async (a: string, b: string) => {
      if (files.has(b)) throw `Already exists: ${b}`;
      for (const [k, v] of [...files]) if (k === a || k.startsWith(`${a}/`)) { files.delete(k); files.set(b + k.slice(a.length), v); }
      return null;
    },
    trash: async (p: string) => { for (const k of [...files.keys()]) if (k === p || k.startsWith(`${p}/`)) files.delete(k); return null; },
  } as unknown as Api;
  const host = { listen: () => () => {} } as unknown as Host;
  const opened: [string, string][] = [];
  const moves: [string, string][] = [];
  const notices = new NoticeCentre({ kv: memoryKV(), system: () => {} });
  const deps: NotesDeps = { host, api, notices, open: (k, e) => opened.push([k, e]), moved: (a, b) => moves.push([a, b]) };
  return { files, deps, opened, moves, notices };
}

const N = "/lib/notes";
const names = (s: NotesStore, folder?: string) => {
  const tree = s.store.get().tree ?? [];
  const list = folder ? tree.find((e) => e.path === folder)?.children ?? [] : tree;
  return list.map((e) => e.name);
};

async function attached(paths: Record<string, string | null>) {
  const fs = fakeFs(paths);
  const s = new NotesStore(fs.deps);
  s.attach("/lib");
  await s.load();
  return { s, ...fs };
}

describe("the notes tree", () => {
  it("shows each folder in its own order, the rest by name, hidden files left out", async () => {
    const { s } = await attached({
      [N]: null, [`${N}/b.md`]: "", [`${N}/a.md`]: "", [`${N}/Zed`]: null, [`${N}/.universe-order.json`]: '{"order":["b.md","Zed"]}',
      [`${N}/Zed/y.md`]: "", [`${N}/Zed/x.md`]: "", [`${N}/Zed/.universe-order.json`]: '["y.md"]',
      // An import's attachments folders, at the top and inside a folder.
      [`${N}/_assets`]: null, [`${N}/_assets/a`]: null, [`${N}/_assets/a/fig.png`]: "png",
      [`${N}/Zed/_assets`]: null, [`${N}/Zed/_assets/x.pdf`]: "pdf",
    });
    expect(names(s)).toEqual(["b.md", "Zed", "a.md"]);
    expect(names(s, `${N}/Zed`)).toEqual(["y.md", "x.md"]);
  });

  it.each([
    ["note", "Ideas", "Ideas.md", "note", ""],
    ["canvas", "Sketch", "Sketch.excalidraw", "note", '"type": "excalidraw"'],
    ["board", "Plan", "Plan.kanban", "kanban", '"type": "paperloom/kanban"'],
    ["graph", "Map.graph", "Map.graph", "graph", '"type": "paperloom/graph"'],
  ] as const)("creates a %s and opens it in its tab", async (kind, typed, file, tab, body) => {
    const { s, files, opened } = await attached({ [N]: null });
    expect(await s.create(N, kind, typed)).toBe(`${N}/${file}`);
    expect(files.get(`${N}/${file}`)).toContain(body);
    expect(opened).toEqual([[tab, `${N}/${file}`]]);
    expect(names(s)).toEqual([file]);
  });

  it("never writes over an existing file of the new name, and refuses the reserved folder name", async () => {
    const { s, files, notices } = await attached({ [N]: null, [`${N}/Ideas.md`]: "keep me" });
    expect(await s.create(N, "note", "Ideas")).toBeNull();
    expect(files.get(`${N}/Ideas.md`)).toBe("keep me");
    expect(await s.create(N, "folder", "knowledgebase")).toBeNull();
    expect(files.has(`${N}/knowledgebase`)).toBe(false);
    expect(notices.store.get().items.map((n) => n.title)).toEqual(['"Knowledgebase" is reserved', "Couldn't create Ideas.md"]);
  });

  it("renames with the extension kept, keeps the entry's place and tells the open tabs", async () => {
    const { s, files, moves } = await attached({ [N]: null, [`${N}/a.md`]: "A", [`${N}/b.md`]: "", [`${N}/.universe-order.json`]: '{"order":["b.md","a.md"]}' });
    expect(await s.rename(`${N}/a.md`, "c")).toBe(`${N}/c.md`);
    expect(files.get(`${N}/c.md`)).toBe("A");
    expect(names(s)).toEqual(["b.md", "c.md"]);
    expect(moves).toEqual([[`${N}/a.md`, `${N}/c.md`]]);
  });

  it("moves an entry before another by rewriting the order, and into another folder on disk", async () => {
    const { s, files } = await attached({ [N]: null, [`${N}/a.md`]: "", [`${N}/b.md`]: "", [`${N}/c.md`]: "", [`${N}/F`]: null, [`${N}/F/x.md`]: "" });
    await s.moveBefore(`${N}/c.md`, N, `${N}/a.md`);
    expect(names(s)).toEqual(["c.md", "a.md", "b.md", "F"]);
    expect(JSON.parse(files.get(`${N}/.universe-order.json`)!)).toEqual({ order: ["c.md", "a.md", "b.md", "F"] });
    await s.moveBefore(`${N}/b.md`, `${N}/F`, `${N}/F/x.md`);
    expect(names(s, `${N}/F`)).toEqual(["b.md", "x.md"]);
    expect(files.has(`${N}/b.md`)).toBe(false);
    await s.moveBefore(`${N}/F`, `${N}/F`, null);
    expect(files.has(`${N}/F/x.md`)).toBe(true);
  });

  it.each([
    ['{"type":"paperlink","paperId":"p1","title":"T"}', [["paper", "p1"]]],
    ['{"type":"paperlink","title":"no id"}', []],
    ["not json", []],
  ])("opens a document link %s as its document, or not at all", async (text, expected) => {
    const { s, opened } = await attached({ [N]: null, [`${N}/l.paperlink`]: text });
    await s.openEntry({ path: `${N}/l.paperlink`, kind: "paperlink" });
    expect(opened).toEqual(expected);
  });

  it.each([
    ["/lib/notes/a.md", "/lib/notes/a.md", "/lib/notes/b.md", "/lib/notes/b.md"],
    ["/lib/notes/F/x.md", "/lib/notes/F", "/lib/notes/G", "/lib/notes/G/x.md"],
    ["/lib/notes/Fx/x.md", "/lib/notes/F", "/lib/notes/G", null],
  ])("a tab on %s follows a move of %s", (key, from, to, expected) => {
    expect(movedKey(key, from, to)).toBe(expected);
  });
});

describe("LaTeX projects in the notes tree", () => {
  const P = `${N}/Thesis`;
  const kinds = (s: NotesStore, folder?: string) => {
    const tree = s.store.get().tree ?? [];
    const list = folder ? tree.find((e) => e.path === folder)?.children ?? [] : tree;
    return list.map((e) => `${e.name}:${e.kind}${e.children ? `[${e.children.length}]` : ""}`);
  };

  it("shows a folder with its space as one project entry, a repository and a plain folder as folders", async () => {
    const { s } = await attached({
      [N]: null,
      [P]: null, [`${P}/.workspace.space`]: "{}", [`${P}/main.tex`]: "", [`${P}/chapters`]: null, [`${P}/.universe-order.json`]: '["main.tex"]',
      [`${N}/Repo`]: null, [`${N}/Repo/.workspace.space`]: "{}", [`${N}/Repo/.universe-repo.json`]: "{}",
      [`${N}/Plain`]: null, [`${N}/Plain/.workspace.space`]: null, [`${N}/Plain/a.md`]: "",
    });
    // Sorted by name without an order; the project's own files stay inside it,
    // its order file is not read, and a folder named like the space is no space.
    expect(kinds(s).sort()).toEqual(["Plain:folder[1]", "Repo:folder[0]", "Thesis:latex"]);
    const project = s.store.get().tree!.find((e) => e.name === "Thesis")!;
    expect(displayName(project)).toBe("Thesis");
    expect(Object.keys(s.store.get().orders)).toEqual([]);
  });

  it("opens a project in its space", async () => {
    const { s, opened } = await attached({ [N]: null, [P]: null, [`${P}/.workspace.space`]: "{}" });
    await s.openEntry({ path: P, kind: "latex" });
    expect(opened).toEqual([["space", `${P}/.workspace.space`]]);
  });

  it("creates a project: its folder, a main file and its space of one documents widget, and opens the space", async () => {
    const { s, files, opened } = await attached({ [N]: null });
    expect(await s.create(N, "project", " Thesis ")).toBe(P);
    expect(files.get(P)).toBeNull();
    expect(files.get(`${P}/main.tex`)).toContain("\\title{Thesis}");
    const text = files.get(`${P}/.workspace.space`)!;
    // Stored relative to the project, so the folder can move or be cloned.
    const raw = JSON.parse(text);
    expect(raw).toMatchObject({ type: "paperloom/space", version: 1, name: "Thesis", solo: true });
    expect(raw.widgets).toHaveLength(1);
    expect(raw.widgets[0]).toMatchObject({ type: "documents", config: { rootPath: ".", activeFile: "./main.tex", engine: "pdflatex", showTree: true } });
    const moved = parseSpace(text, "/elsewhere/Thesis/.workspace.space");
    expect(moved.widgets[0].config).toMatchObject({ rootPath: "/elsewhere/Thesis", activeFile: "/elsewhere/Thesis/main.tex" });
    expect(opened).toEqual([["space", `${P}/.workspace.space`]]);
    expect(kinds(s)).toEqual(["Thesis:latex"]);
  });

  it("leaves an existing folder of the name alone, and refuses the reserved name", async () => {
    const { s, files, notices, opened } = await attached({ [N]: null, [P]: null, [`${P}/notes.md`]: "mine" });
    expect(await s.createProject(N, "Thesis")).toBeNull();
    expect(await s.createProject(N, "Knowledgebase")).toBeNull();
    expect([...files.keys()].filter((k) => k.startsWith(`${P}/`))).toEqual([`${P}/notes.md`]);
    expect(files.has(`${N}/Knowledgebase`)).toBe(false);
    expect(notices.store.get().items.map((n) => n.title)).toEqual(['"Knowledgebase" is reserved', "Couldn't create Thesis"]);
    expect(opened).toEqual([]);
    expect(await s.createProject(N, "  ")).toBeNull();
  });

  it("takes back a project it could not finish, so no half-made project is left as one", async () => {
    const fs = fakeFs({ [N]: null });
    const writeText = fs.deps.api.writeText;
    (fs.deps.api as { writeText: unknown }).writeText = async (p: string, t: string) => {
      if (p.endsWith("/.workspace.space")) throw "No space left on device (os error 28)";
      return writeText(p, t);
    };
    const s = new NotesStore(fs.deps);
    s.attach("/lib");
    await s.load();
    expect(await s.createProject(N, "Thesis")).toBeNull();
    expect([...fs.files.keys()].filter((k) => k.startsWith(P))).toEqual([]);
    expect(fs.notices.store.get().items.map((n) => [n.title, n.body])).toEqual([["Couldn't create the project Thesis", "No space left on device (os error 28)"]]);
    expect(fs.opened).toEqual([]);
  });

  it("renames a project as a folder, with no extension added, and its tabs follow", async () => {
    const { s, files, moves } = await attached({ [N]: null, [P]: null, [`${P}/.workspace.space`]: "{}", [`${P}/main.tex`]: "x" });
    expect(await s.rename(P, "Dissertation")).toBe(`${N}/Dissertation`);
    expect(files.get(`${N}/Dissertation/main.tex`)).toBe("x");
    expect(moves).toEqual([[P, `${N}/Dissertation`]]);
    expect(movedKey(`${P}/.workspace.space`, P, `${N}/Dissertation`)).toBe(`${N}/Dissertation/.workspace.space`);
  });
});
