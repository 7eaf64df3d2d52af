import { describe, expect, it } from "vitest";
import { parseBoard } from "../formats/board";
import { parseCalendar } from "../formats/calendar";
import { fakeHost } from "../testing/fakeHost";
import { planningTools } from "./planningTools";

// The library's files in memory, with the tree the native side would list.
function library() {
  const files = new Map<string, string>();
  const tree = (dir: string) => {
    const children = [...files.keys()].filter((p) => p.startsWith(`${dir}/`)).map((p) => ({ name: p.split("/").pop()!, path: p, isDirectory: false }));
    return { name: "notes", path: dir, isDirectory: true, children };
  };
  const { host } = fakeHost({
    fs_list_dir_tree: (a) => tree(String(a.rootPath)),
    fs_read_text: (a) => {
      const t = files.get(String(a.filePath));
      if (t === undefined) throw `No such file: ${String(a.filePath)}`;
      return t;
    },
    fs_write_text: (a) => { files.set(String(a.filePath), String(a.contents)); return null; },
    fs_exists: (a) => files.has(String(a.filePath)),
  });
  const tools = planningTools({ commands: host.commands, root: () => "/lib", now: () => Date.UTC(2026, 0, 5, 9) });
  const tool = (n: string) => tools.find((t) => t.name === n)!;
  return { files, tool, tools };
}

describe("task boards", () => {
  it("adds a card to a new board Tasks when there is none, then lists, updates and deletes it", async () => {
    const l = library();
    const added = (await l.tool("add_task").run({ title: "Read Smith 2020", due: "2026-01-10", tags: ["reading"] })) as { id: string; board: string; column: string; path: string };
    expect(added).toMatchObject({ board: "Tasks", column: "To do", path: "notes/Tasks.kanban" });
    const board = parseBoard(l.files.get("/lib/notes/Tasks.kanban")!, "/lib/notes/Tasks.kanban");
    expect(board.columns.map((c) => c.title)).toEqual(["To do", "In progress", "Done"]);
    expect(board.tags?.map((t) => t.name)).toEqual(["reading"]);

    expect(await l.tool("list_tasks").run({ dueBy: "2026-01-31" })).toEqual([
      { id: added.id, title: "Read Smith 2020", board: "Tasks", column: "To do", done: false, due: "2026-01-10", tags: ["reading"] },
    ]);
    expect(await l.tool("list_tasks").run({ dueBy: "2026-01-09" })).toEqual([]);
    expect(await l.tool("update_task").run({ id: added.id, done: true, column: "Done" })).toMatchObject({ column: "Done", done: true });
    expect(await l.tool("list_tasks").run({})).toEqual([]);
    expect(await l.tool("list_tasks").run({ status: "done" })).toHaveLength(1);
    expect(await l.tool("delete_task").run({ id: added.id })).toBe('Deleted "Read Smith 2020" from Tasks.');
    expect(await l.tool("list_tasks").run({ status: "all" })).toEqual([]);
    await expect(l.tool("update_task").run({ id: "nope" })).rejects.toThrow("No card with the id nope.");
  });

  it("creates a board once and reuses it by name; adding to the only board needs no name", async () => {
    const l = library();
    expect(await l.tool("create_board").run({ name: "Thesis" })).toEqual({ created: true, path: "notes/Thesis.kanban", name: "Thesis" });
    expect(await l.tool("create_board").run({ name: "thesis" })).toMatchObject({ created: false, path: "notes/Thesis.kanban" });
    expect(await l.tool("add_task").run({ title: "Outline", column: "in progress" })).toMatchObject({ board: "Thesis", column: "In progress" });
    await expect(l.tool("add_task").run({ title: "X", board: "Garden" })).rejects.toThrow("There is no board named Garden.");
    await expect(l.tool("add_task").run({ title: "X", column: "Later" })).rejects.toThrow("has no column Later");
    expect(await l.tool("list_boards").run({})).toEqual([{ name: "Thesis", path: "notes/Thesis.kanban", columns: [{ title: "To do", cards: 0 }, { title: "In progress", cards: 1 }, { title: "Done", cards: 0 }], tags: [] }]);
  });

  it("asks before deleting, not before adding", () => {
    const l = library();
    const asks = l.tools.filter((t) => t.write && t.requiresApproval !== false).map((t) => t.name);
    expect(asks).toEqual(["delete_task", "update_event", "delete_event"]);
  });
});

describe("calendar events", () => {
  it("adds an event to a new calendar, lists a series' occurrences, and deletes one of them", async () => {
    const l = library();
    const made = (await l.tool("create_event").run({ title: "Reading group", start: "2026-01-06T10:00", end: "2026-01-06T11:00", rrule: "FREQ=WEEKLY;COUNT=3" })) as { id: string };
    const listed = (await l.tool("list_events").run({ from: "2026-01-01", to: "2026-02-01" })) as { start: string }[];
    expect(listed.map((e) => e.start)).toEqual(["2026-01-06T10:00", "2026-01-13T10:00", "2026-01-20T10:00"]);
    expect(await l.tool("delete_event").run({ id: made.id, occurrence: "2026-01-13T10:00" })).toBe('Deleted the occurrence 2026-01-13T10:00 of "Reading group".');
    const after = (await l.tool("list_events").run({ from: "2026-01-01", to: "2026-02-01" })) as { start: string }[];
    expect(after.map((e) => e.start)).toEqual(["2026-01-06T10:00", "2026-01-20T10:00"]);
    expect(await l.tool("update_event").run({ id: made.id, title: "Journal club" })).toMatchObject({ title: "Journal club" });
    expect(parseCalendar(l.files.get("/lib/.calendar")!, "/lib/.calendar").events.map((e) => e.title)).toEqual(["Journal club"]);
    expect(await l.tool("delete_event").run({ id: made.id })).toBe('Deleted "Journal club".');
    await expect(l.tool("update_event").run({ id: made.id, title: "x" })).rejects.toThrow(`No event with the id ${made.id}.`);
  });
});
