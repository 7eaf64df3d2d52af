// The assistant's tools for the user's own planning: task boards (".kanban"
// files of the notes folder) and the library's calendar. Each call reads the
// file afresh and writes it back whole, so an open board or calendar page picks
// the change up as it does any other change on disk.
import type { CommandClient } from "../bridge";
import { applyBoard, BOARD_EXTENSION, findCard, newBoard, parseBoard, parseDue, serializeBoard, type Board, type BoardAction } from "../formats/board";
import { addEvent, calendarPath, formatWallClock, wallOfLocal, emptyCalendar, parseCalendar, removeEvent, serializeCalendar, updateEvent, type CalendarDoc, type EventPatch } from "../formats/calendar";
import { deleteOccurrence, listOccurrences } from "../features/calendar/recurrence";
import type { McpTool } from "./mcpServer";

type Commands = Pick<CommandClient, "fsListDirTree" | "fsReadText" | "fsWriteText" | "fsExists">;

export interface PlanningDeps {
  commands: Commands;
  root: () => string | null;
  now?: () => number;
}

const NO_LIBRARY = "No library is open in Orvanta.";
const str = (a: Record<string, unknown>, k: string): string | null => (typeof a[k] === "string" && (a[k] as string).trim() ? (a[k] as string).trim() : null);
function need(a: Record<string, unknown>, k: string): string {
  const v = str(a, k);
  if (!v) throw new Error(`The argument "${k}" must be a non-empty text.`);
  return v;
}

interface TreeNode { name: string; path: string; isDirectory: boolean; children?: TreeNode[] }

function boardFiles(node: TreeNode | null, out: string[] = []): string[] {
  for (const c of node?.children ?? []) {
    if (c.isDirectory) boardFiles(c, out);
    else if (c.name.endsWith(BOARD_EXTENSION)) out.push(c.path);
  }
  return out;
}

export function planningTools(d: PlanningDeps): McpTool[] {
  const now = () => (d.now ? d.now() : Date.now());
  const ids = { newId: () => crypto.randomUUID(), now };
  const open = () => {
    const r = d.root();
    if (!r) throw new Error(NO_LIBRARY);
    return r.replace(/\/+$/, "");
  };
  const rel = (root: string, p: string) => (p.startsWith(`${root}/`) ? p.slice(root.length + 1) : p);

  const boards = async (): Promise<{ path: string; board: Board }[]> => {
    const root = open();
    const tree = await d.commands.fsListDirTree({ rootPath: `${root}/notes`, opts: { maxEntries: 20000, maxDepth: 12, includeHidden: false } });
    const out: { path: string; board: Board }[] = [];
    for (const path of boardFiles(tree as TreeNode | null).sort()) {
      try {
        out.push({ path, board: parseBoard(await d.commands.fsReadText({ filePath: path }), path, ids) });
      } catch { /* not a board we can read: left out */ }
    }
    return out;
  };
  const boardOf = async (name: string | null): Promise<{ path: string; board: Board } | null> => {
    const all = await boards();
    if (!name) return all.length === 1 ? all[0] : null;
    const key = name.toLowerCase().replace(/\.kanban$/, "");
    return all.find((b) => b.board.name.toLowerCase() === key || rel(open(), b.path).toLowerCase().replace(/\.kanban$/, "") === key) ?? null;
  };
  const save = async (path: string, board: Board) => d.commands.fsWriteText({ filePath: path, contents: serializeBoard(board) });
  const withCard = async (cardId: string) => {
    for (const b of await boards()) {
      const found = findCard(b.board, cardId);
      if (found) return { ...b, ...found };
    }
    throw new Error(`No card with the id ${cardId}. list_tasks answers the ids.`);
  };
  const columnByName = (b: Board, name: string | null) => (name ? b.columns.find((c) => c.title.toLowerCase() === name.toLowerCase()) : b.columns[0]);

  const calendar = async (): Promise<{ path: string; doc: CalendarDoc }> => {
    const path = calendarPath(open());
    const exists = await d.commands.fsExists({ filePath: path });
    return { path, doc: exists ? parseCalendar(await d.commands.fsReadText({ filePath: path }), path) : emptyCalendar(now()) };
  };
  const saveCalendar = (path: string, doc: CalendarDoc) => d.commands.fsWriteText({ filePath: path, contents: serializeCalendar(doc) });
  const eventFields = (a: Record<string, unknown>): EventPatch => {
    const p: EventPatch = {};
    for (const k of ["title", "start", "end", "description", "location", "rrule"] as const) if (typeof a[k] === "string") p[k] = a[k] as string;
    if (typeof a.allDay === "boolean") p.allDay = a.allDay ? true : false;
    return p;
  };

  return [
    {
      name: "list_boards", title: "List boards",
      description: "The task boards of the notes folder with their columns, card counts and tags.",
      inputSchema: { type: "object", properties: {} }, write: false,
      async run() {
        const root = open();
        return (await boards()).map(({ path, board }) => ({
          name: board.name, path: rel(root, path), columns: board.columns.map((c) => ({ title: c.title, cards: c.cards.length })), tags: (board.tags ?? []).map((t) => t.name),
        }));
      },
    },
    {
      name: "create_board", title: "Create board",
      description: 'Creates a task board with the columns "To do", "In progress" and "Done" in the notes folder, or answers the existing board of that name.',
      inputSchema: { type: "object", properties: { name: { type: "string" } }, required: ["name"] },
      write: true, requiresApproval: false,
      async run(args) {
        const root = open();
        const name = need(args, "name").replace(/[/\\\0]/g, "-").replace(/^\.+/, "");
        const had = await boardOf(name);
        if (had) return { created: false, path: rel(root, had.path), name: had.board.name };
        const path = `${root}/notes/${name}${BOARD_EXTENSION}`;
        if (await d.commands.fsExists({ filePath: path })) throw new Error(`A file named ${name}${BOARD_EXTENSION} exists and is not a board.`);
        await save(path, newBoard(path, ids));
        return { created: true, path: rel(root, path), name };
      },
    },
    {
      name: "list_tasks", title: "List tasks",
      description: "Cards across the boards: open ones by default (status \"done\" or \"all\" for others), optionally due by a date (YYYY-MM-DD). Answers each card's id, title, board, column, due date and tags.",
      inputSchema: { type: "object", properties: { status: { type: "string", enum: ["open", "done", "all"] }, dueBy: { type: "string" }, board: { type: "string" } } },
      write: false,
      async run(args) {
        const status = str(args, "status") ?? "open";
        const dueBy = parseDue(args.dueBy);
        const only = str(args, "board");
        const out: Record<string, unknown>[] = [];
        for (const { board } of await boards()) {
          if (only && board.name.toLowerCase() !== only.toLowerCase()) continue;
          for (const col of board.columns) {
            for (const c of col.cards) {
              if (status === "open" && c.done) continue;
              if (status === "done" && !c.done) continue;
              if (dueBy && (!c.due || c.due.slice(0, 10) > dueBy.slice(0, 10))) continue;
              const tags = (c.tags ?? []).map((t) => board.tags?.find((x) => x.id === t)?.name ?? t);
              out.push({ id: c.id, title: c.title, board: board.name, column: col.title, done: !!c.done, ...(c.due ? { due: c.due } : {}), ...(tags.length ? { tags } : {}) });
            }
          }
        }
        return out;
      },
    },
    {
      name: "add_task", title: "Add task",
      description: 'Adds a card to a board: the named one, else the only board, else a new board "Tasks". Optionally a column, due date (YYYY-MM-DD or YYYY-MM-DDTHH:MM), tags and notes.',
      inputSchema: {
        type: "object",
        properties: { title: { type: "string" }, board: { type: "string" }, column: { type: "string" }, due: { type: "string" }, tags: { type: "array", items: { type: "string" } }, notes: { type: "string" } },
        required: ["title"],
      },
      write: true, requiresApproval: false,
      async run(args) {
        const root = open();
        const boardName = str(args, "board");
        let target = await boardOf(boardName);
        if (!target) {
          if (boardName) throw new Error(`There is no board named ${boardName}.`);
          const all = await boards();
          target = all.find((b) => b.board.name === "Tasks") ?? null;
          if (!target) {
            const path = `${root}/notes/Tasks${BOARD_EXTENSION}`;
            target = { path, board: newBoard(path, ids) };
          }
        }
        const col = columnByName(target.board, str(args, "column"));
        if (!col) throw new Error(`The board ${target.board.name} has no column ${str(args, "column")}. Its columns: ${target.board.columns.map((c) => c.title).join(", ")}.`);
        const tags = Array.isArray(args.tags) ? args.tags.filter((t): t is string => typeof t === "string") : undefined;
        let board = target.board;
        for (const t of tags ?? []) if (!(board.tags ?? []).some((x) => x.name.toLowerCase() === t.toLowerCase())) board = applyBoard(board, { type: "addTag", name: t }, ids);
        const tagIds = (tags ?? []).map((t) => (board.tags ?? []).find((x) => x.name.toLowerCase() === t.toLowerCase())!.id);
        const before = new Set(board.columns.flatMap((c) => c.cards.map((x) => x.id)));
        const action: BoardAction = { type: "addCard", columnId: col.id, title: need(args, "title"), ...(tagIds.length ? { tags: tagIds } : {}), ...(parseDue(args.due) ? { due: parseDue(args.due)! } : {}), ...(str(args, "notes") ? { notes: str(args, "notes")! } : {}) };
        board = applyBoard(board, action, ids);
        await save(target.path, board);
        const card = board.columns.flatMap((c) => c.cards).find((x) => !before.has(x.id));
        return { id: card?.id, board: board.name, column: col.title, path: rel(root, target.path) };
      },
    },
    {
      name: "update_task", title: "Update task",
      description: "Changes a card (by its id from list_tasks): marks it done or open, moves it to another column, sets its due date, renames it or sets its tags.",
      inputSchema: {
        type: "object",
        properties: { id: { type: "string" }, done: { type: "boolean" }, column: { type: "string" }, due: { type: "string" }, title: { type: "string" }, tags: { type: "array", items: { type: "string" } } },
        required: ["id"],
      },
      write: true, requiresApproval: false,
      async run(args) {
        const found = await withCard(need(args, "id"));
        let board = found.board;
        const patch: Record<string, unknown> = {};
        if (typeof args.done === "boolean") patch.done = args.done;
        if (str(args, "title")) patch.title = str(args, "title");
        if (typeof args.due === "string") patch.due = parseDue(args.due) ?? "";
        if (Array.isArray(args.tags)) {
          const names = args.tags.filter((t): t is string => typeof t === "string");
          for (const t of names) if (!(board.tags ?? []).some((x) => x.name.toLowerCase() === t.toLowerCase())) board = applyBoard(board, { type: "addTag", name: t }, ids);
          patch.tags = names.map((t) => (board.tags ?? []).find((x) => x.name.toLowerCase() === t.toLowerCase())!.id);
        }
        if (Object.keys(patch).length) board = applyBoard(board, { type: "updateCard", cardId: found.card.id, patch }, ids);
        const colName = str(args, "column");
        if (colName) {
          const col = columnByName(board, colName);
          if (!col) throw new Error(`The board ${board.name} has no column ${colName}.`);
          board = applyBoard(board, { type: "moveCard", cardId: found.card.id, columnId: col.id, index: col.cards.length }, ids);
        }
        await save(found.path, board);
        const now2 = findCard(board, found.card.id)!;
        return { id: now2.card.id, title: now2.card.title, column: now2.column.title, done: !!now2.card.done, ...(now2.card.due ? { due: now2.card.due } : {}) };
      },
    },
    {
      name: "delete_task", title: "Delete task",
      description: "Deletes a card (by its id from list_tasks) with its notes and links. The user approves it.",
      inputSchema: { type: "object", properties: { id: { type: "string" } }, required: ["id"] },
      write: true, approveLabel: "Delete",
      approvalSummary: (a) => `Delete the card ${typeof a.id === "string" ? a.id : "(no id)"}`,
      async run(args) {
        const found = await withCard(need(args, "id"));
        await save(found.path, applyBoard(found.board, { type: "removeCard", cardId: found.card.id }, ids));
        return `Deleted "${found.card.title}" from ${found.board.name}.`;
      },
    },
    {
      name: "list_events", title: "List calendar events",
      description: "The calendar's events between two dates (YYYY-MM-DD, the end excluded), repeating events expanded into their occurrences.",
      inputSchema: { type: "object", properties: { from: { type: "string" }, to: { type: "string" } }, required: ["from", "to"] },
      write: false,
      async run(args) {
        const from = new Date(`${need(args, "from").slice(0, 10)}T00:00:00`);
        const to = new Date(`${need(args, "to").slice(0, 10)}T00:00:00`);
        if (Number.isNaN(from.getTime()) || Number.isNaN(to.getTime())) throw new Error("Give the dates as YYYY-MM-DD.");
        const { doc } = await calendar();
        return listOccurrences(doc.events, from, to, 200).map((o) => ({
          id: o.event.id, title: o.event.title, start: o.startText, end: formatWallClock(wallOfLocal(o.end, !!o.event.allDay)), ...(o.event.allDay ? { allDay: true } : {}),
          ...(o.event.rrule ? { repeats: o.event.rrule } : {}), ...(o.event.location ? { location: o.event.location } : {}),
        }));
      },
    },
    {
      name: "create_event", title: "Create calendar event",
      description: "Adds an event to the calendar: title, start and end as local wall-clock times (YYYY-MM-DDTHH:MM, or YYYY-MM-DD with allDay), optionally a description, location and repeat rule (RRULE).",
      inputSchema: {
        type: "object",
        properties: { title: { type: "string" }, start: { type: "string" }, end: { type: "string" }, allDay: { type: "boolean" }, description: { type: "string" }, location: { type: "string" }, rrule: { type: "string" } },
        required: ["title", "start"],
      },
      write: true, requiresApproval: false,
      async run(args) {
        const { path, doc } = await calendar();
        const fields = eventFields(args);
        const next = addEvent(doc, { ...fields, title: need(args, "title"), start: need(args, "start") } as Parameters<typeof addEvent>[1], { now: now(), newId: ids.newId });
        await saveCalendar(path, next);
        const added = next.events.find((e) => !doc.events.some((x) => x.id === e.id));
        return { id: added?.id, title: added?.title, start: added?.start, end: added?.end };
      },
    },
    {
      name: "update_event", title: "Change calendar event",
      description: "Changes an event (by its id from list_events); for a repeating event the whole series. The user approves it.",
      inputSchema: {
        type: "object",
        properties: { id: { type: "string" }, title: { type: "string" }, start: { type: "string" }, end: { type: "string" }, allDay: { type: "boolean" }, description: { type: "string" }, location: { type: "string" }, rrule: { type: "string" } },
        required: ["id"],
      },
      write: true, approveLabel: "Change",
      approvalSummary: (a) => `Change the event ${String(a.id ?? "")}: ${JSON.stringify(Object.fromEntries(Object.entries(a).filter(([k]) => k !== "id")))}`,
      async run(args) {
        const { path, doc } = await calendar();
        const id = need(args, "id");
        if (!doc.events.some((e) => e.id === id)) throw new Error(`No event with the id ${id}.`);
        const next = updateEvent(doc, id, eventFields(args), { now: now() });
        await saveCalendar(path, next);
        const e = next.events.find((x) => x.id === id)!;
        return { id, title: e.title, start: e.start, end: e.end };
      },
    },
    {
      name: "delete_event", title: "Delete calendar event",
      description: "Deletes an event (by its id), or with \"occurrence\" (its start as list_events gives it) only that occurrence of a repeating event. The user approves it.",
      inputSchema: { type: "object", properties: { id: { type: "string" }, occurrence: { type: "string" } }, required: ["id"] },
      write: true, approveLabel: "Delete",
      approvalSummary: (a) => `Delete the event ${String(a.id ?? "")}${typeof a.occurrence === "string" ? ` on ${a.occurrence}` : ""}`,
      async run(args) {
        const { path, doc } = await calendar();
        const id = need(args, "id");
        const event = doc.events.find((e) => e.id === id);
        if (!event) throw new Error(`No event with the id ${id}.`);
        const occurrence = str(args, "occurrence");
        const next = occurrence && event.rrule ? deleteOccurrence(doc, id, occurrence, { now: now() }) : removeEvent(doc, id, { now: now() });
        await saveCalendar(path, next);
        return occurrence && event.rrule ? `Deleted the occurrence ${occurrence} of "${event.title}".` : `Deleted "${event.title}".`;
      },
    },
  ];
}
