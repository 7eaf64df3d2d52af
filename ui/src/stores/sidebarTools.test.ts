import { describe, expect, it } from "vitest";
import type { NoteEntry } from "./notes";
import { sidebarTools } from "./sidebarTools";

const TREE: NoteEntry[] = [
  { name: "Thesis", path: "/lib/notes/Thesis", kind: "folder", children: [
    { name: "Thesis plan.md", path: "/lib/notes/Thesis/Thesis plan.md", kind: "note" },
    { name: "Chapters.kanban", path: "/lib/notes/Thesis/Chapters.kanban", kind: "board" },
    { name: "data.csv", path: "/lib/notes/Thesis/data.csv", kind: "file" },
  ] },
  { name: "Old thesis ideas.excalidraw", path: "/lib/notes/Old thesis ideas.excalidraw", kind: "canvas" },
];

describe("the sidebar tools", () => {
  it("find items by every word of the name, names starting with the query first, and open them as a click would", async () => {
    const opened: string[] = [];
    const [search, open] = sidebarTools({ tree: () => TREE, root: () => "/lib", openEntry: async (e) => void opened.push(`${e.kind} ${e.path}`) });
    expect(await search.run({ query: "thesis" })).toEqual([
      { kind: "folder", name: "Thesis", path: "notes/Thesis" },
      { kind: "note", name: "Thesis plan", path: "notes/Thesis/Thesis plan.md" },
      { kind: "board", name: "Chapters", path: "notes/Thesis/Chapters.kanban" },
      { kind: "drawing", name: "Old thesis ideas", path: "notes/Old thesis ideas.excalidraw" },
    ]);
    expect(await search.run({ query: "thesis", kind: "board" })).toEqual([{ kind: "board", name: "Chapters", path: "notes/Thesis/Chapters.kanban" }]);
    expect(await search.run({ query: "data" })).toEqual([]);
    expect(await open.run({ path: "notes/Thesis/Chapters.kanban" })).toBe("Opened board Chapters.");
    await expect(open.run({ path: "notes/Nope.md" })).rejects.toThrow("No sidebar item at notes/Nope.md.");
    expect(opened).toEqual(["board /lib/notes/Thesis/Chapters.kanban"]);
  });
});
