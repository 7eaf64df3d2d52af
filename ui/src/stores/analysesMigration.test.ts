import { describe, expect, it } from "vitest";
import type { Api, TreeNode } from "../bridge/api";
import { migrateAnalyses } from "./analysesMigration";

// A folder tree held in a map of paths to texts (folders end without a text).
function memoryFs(files: Record<string, string>, failWrite?: string) {
  const texts = new Map(Object.entries(files));
  const dirs = () => {
    const out = new Set<string>();
    for (const p of texts.keys()) for (let i = p.indexOf("/", 1); i > 0; i = p.indexOf("/", i + 1)) out.add(p.slice(0, i));
    return out;
  };
  const node = (path: string, depth: number): TreeNode => {
    const name = path.split("/").pop()!;
    const isDirectory = dirs().has(path);
    if (!isDirectory) return { name, path, isDirectory };
    const kids = new Set<string>();
    for (const p of [...texts.keys(), ...dirs()]) if (p.startsWith(`${path}/`)) kids.add(`${path}/${p.slice(path.length + 1).split("/")[0]}`);
    return { name, path, isDirectory, children: depth > 0 ? [...kids].sort().map((k) => node(k, depth - 1)) : [] };
  };
  const fs = {
    exists: async (p: string) => texts.has(p) || dirs().has(p),
    listTree: async (p: string) => node(p, 1),
    listTreeDeep: async (p: string, d: number) => node(p, d),
    readText: async (p: string) => { if (!texts.has(p)) throw new Error(`no ${p}`); return texts.get(p)!; },
    writeText: async (p: string, t: string) => { if (p === failWrite) throw new Error("disk full"); texts.set(p, t); return null; },
    ensureDir: async () => null,
    rename: async (from: string, to: string) => {
      for (const [p, t] of [...texts]) if (p === from || p.startsWith(`${from}/`)) { texts.delete(p); texts.set(to + p.slice(from.length), t); }
      return null;
    },
  };
  return { fs: fs as unknown as Api, texts };
}

describe("moving the earlier analysis folders into notes", () => {
  it("writes their text as notes under notes/migrated and keeps the folder as analyses.bak", async () => {
    const { fs, texts } = memoryFs({
      "/lib/analyses/analysis-1700000000000/report.md": "# Report",
      "/lib/analyses/analysis-1700000000000/data.json": "{}",
      "/lib/analyses/analysis-1700000000001/summary.txt": "Short",
      "/lib/analyses/loose.md": "Loose",
      "/lib/notes/migrated/analysis-1700000000000/report.md": "someone's own note",
      "/lib/p1/metadata.yaml": "title: x",
    });
    const moved = await migrateAnalyses(fs, "/lib");
    expect(moved).toEqual({ notes: 3, folders: ["analysis-1700000000000", "analysis-1700000000001"] });
    expect(texts.get("/lib/notes/migrated/analysis-1700000000000/report.md")).toBe("someone's own note");
    expect(texts.get("/lib/notes/migrated/analysis-1700000000000/report 2.md")).toBe("# Report");
    expect(texts.get("/lib/notes/migrated/analysis-1700000000001/summary.md")).toBe("Short");
    expect(texts.get("/lib/notes/migrated/loose.md")).toBe("Loose");
    expect(texts.get("/lib/analyses.bak/analysis-1700000000000/data.json")).toBe("{}");
    expect([...texts.keys()].some((k) => k.startsWith("/lib/analyses/"))).toBe(false);
    expect(texts.get("/lib/p1/metadata.yaml")).toBe("title: x");
    // Moved once: the next opening finds nothing.
    expect(await migrateAnalyses(fs, "/lib")).toBeNull();
  });

  it("keeps an earlier analyses.bak and takes the next free name", async () => {
    const { fs, texts } = memoryFs({ "/lib/analyses/a.md": "A", "/lib/analyses.bak/old.md": "old" });
    await migrateAnalyses(fs, "/lib");
    expect(texts.get("/lib/analyses.bak/old.md")).toBe("old");
    expect(texts.get("/lib/analyses.bak 2/a.md")).toBe("A");
  });

  it("leaves a folder whose notes could not all be written in place, and does not write a note twice when moved again", async () => {
    const files = { "/lib/analyses/a.md": "A", "/lib/analyses/b.md": "B" };
    const broken = memoryFs(files, "/lib/notes/migrated/b.md");
    await expect(migrateAnalyses(broken.fs, "/lib")).rejects.toThrow("disk full");
    expect(broken.texts.has("/lib/analyses/a.md")).toBe(true);
    expect(broken.texts.get("/lib/notes/migrated/a.md")).toBe("A");
    const again = memoryFs(Object.fromEntries([...broken.texts]));
    expect(await migrateAnalyses(again.fs, "/lib")).toEqual({ notes: 2, folders: [] });
    expect([...again.texts.keys()].filter((k) => k.startsWith("/lib/notes/")).sort()).toEqual(["/lib/notes/migrated/a.md", "/lib/notes/migrated/b.md"]);
  });
});
