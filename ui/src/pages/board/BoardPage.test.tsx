import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { parseBoard } from "../../formats/board";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import BoardPage from "./BoardPage";

const PATH = "/lib/notes/Plan.kanban";
const slow = { timeout: 10_000 };

const boardText = (cards: { id: string; title: string }[] = [{ id: "a", title: "Read the draft" }]) => JSON.stringify({
  type: "paperloom/kanban", version: 1, id: "B", name: "Plan",
  columns: [
    { id: "todo", title: "To do", cards: cards.map((c) => ({ ...c, links: [], createdAt: 1 })) },
    { id: "doing", title: "In progress", cards: [] },
  ],
  createdAt: 1,
}, null, 2);

function mount(initial: string, more: Handlers = {}, kv = memoryKV()) {
  const files = new Map([[PATH, initial]]);
  const { host, calls, emit } = fakeHost({
    ...more,
    fs_read_text: (a) => {
      const t = files.get(a.filePath as string);
      if (t === undefined) throw new Error(`No such file: ${a.filePath}`);
      return t;
    },
    fs_write_text: (a) => { files.set(a.filePath as string, a.contents as string); },
    fs_exists: (a) => files.has(a.filePath as string),
    fs_watch: () => 7,
    fs_unwatch: () => null,
    fs_create_file: (a) => { files.set(a.filePath as string, ""); },
  });
  const services = createServices(host, kv);
  render(<ServicesContext.Provider value={services}><BoardPage tabId="t1" entityKey={PATH} active /></ServicesContext.Provider>);
  const writes = () => calls.filter((c) => c.cmd === "fs_write_text");
  return { files, calls, emit, writes, services };
}

const column = (title: string) => screen.getByRole("listitem", { name: title });

afterEach(cleanup);

// Rendering and lazy imports take seconds on a loaded machine.
describe("the board page", { timeout: 20_000 }, () => {
  it("adds a card and saves it to the file", async () => {
    const t = mount(boardText());
    await screen.findByText("Read the draft", {}, slow);
    fireEvent.change(screen.getByLabelText("New card in To do"), { target: { value: "Write the intro" } });
    fireEvent.submit(screen.getByLabelText("New card in To do"));
    expect(within(column("To do")).getByText("Write the intro")).toBeTruthy();
    await waitFor(() => expect(t.writes()).toHaveLength(1), slow);
    const saved = parseBoard(t.files.get(PATH)!, PATH);
    expect(saved.columns[0].cards.map((c) => c.title)).toEqual(["Read the draft", "Write the intro"]);
  });

  it("renames the board's file with its name, and the sidebar and the tab follow", async () => {
    const listing = () => ({ name: "notes", path: "/lib/notes", isDirectory: true,
      children: [...t.files.keys()].map((p) => ({ name: p.slice(p.lastIndexOf("/") + 1), path: p, isDirectory: false })) });
    const t = mount(boardText(), {
      fs_rename: (a) => { t.files.set(a.newPath as string, t.files.get(a.oldPath as string)!); t.files.delete(a.oldPath as string); return null; },
      fs_ensure_dir: () => null, fs_list_dir_tree: () => listing(),
    });
    t.services.notes.store.set((n) => ({ ...n, notesDir: "/lib/notes", tree: [{ name: "Plan.kanban", path: PATH, kind: "board" }] }));
    t.services.tabs.open("kanban", PATH, { preview: false });
    await screen.findByText("Read the draft", {}, slow);
    fireEvent.doubleClick(screen.getByRole("heading", { level: 1 }));
    fireEvent.change(screen.getByLabelText("Board name"), { target: { value: "Reading plan" } });
    fireEvent.keyDown(screen.getByLabelText("Board name"), { key: "Enter" });
    const moved = "/lib/notes/Reading plan.kanban";
    await waitFor(() => expect(t.calls.filter((c) => c.cmd === "fs_rename").map((c) => c.args)).toEqual([{ oldPath: PATH, newPath: moved }]), slow);
    expect(parseBoard(t.files.get(moved)!, moved).name).toBe("Reading plan");
    expect(t.files.has(PATH)).toBe(false);
    await waitFor(() => expect(t.services.notes.store.get().tree?.map((e) => e.path)).toEqual([moved]), slow);
    expect(t.services.tabs.store.get().tabs.map((tab) => tab.entityKey)).toContain(moved);
    expect(t.services.tabs.store.get().tabs.map((tab) => tab.entityKey)).not.toContain(PATH);
  });

  it("moves a card to the next column with Alt and the right arrow, keeping the focus on it", async () => {
    const t = mount(boardText([{ id: "a", title: "One" }, { id: "b", title: "Two" }]));
    const card = await screen.findByRole("button", { name: /^One/ }, slow);
    card.focus();
    fireEvent.keyDown(card, { key: "ArrowRight", altKey: true });
    expect(within(column("In progress")).getByText("One")).toBeTruthy();
    await waitFor(() => expect(document.activeElement?.getAttribute("data-card-id")).toBe("a"));
    fireEvent.keyDown(document.activeElement!, { key: "ArrowLeft", altKey: true });
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown", altKey: true });
    await waitFor(() => expect(t.writes().length).toBeGreaterThan(0), slow);
    await waitFor(() => expect(parseBoard(t.files.get(PATH)!, PATH).columns[0].cards.map((c) => c.id)).toEqual(["b", "a"]), slow);
  });

  it("shows a file that is not a board as an error naming it, and leaves it alone", async () => {
    const t = mount("{ this is not json");
    const alert = await screen.findByRole("alert", {}, slow);
    expect(alert.textContent).toContain(PATH);
    await new Promise((r) => setTimeout(r, 400));
    expect(t.writes()).toEqual([]);
  });

  it("follows a change on disk that the watcher reports", async () => {
    const t = mount(boardText());
    await screen.findByText("Read the draft", {}, slow);
    await waitFor(() => expect(t.calls.some((c) => c.cmd === "fs_watch")).toBe(true));
    t.files.set(PATH, boardText([{ id: "a", title: "Read the draft" }, { id: "z", title: "From the laptop" }]));
    act(() => t.emit("fs:file-changed", 7));
    await screen.findByText("From the laptop", {}, slow);
    expect(t.writes()).toEqual([]);
  });

  it.each([
    ["a pull", (t: ReturnType<typeof mount>) => t.emit("universe:autocommit", { kind: "pulled", rootPath: "/lib" })],
    ["a reset to the remote", (t: ReturnType<typeof mount>) => t.emit("universe:autocommit", { kind: "hardResetToRemote", rootPath: "/lib" })],
    ["the window coming to the front", () => window.dispatchEvent(new Event("focus"))],
  ])("reads the board again after %s", async (_c, trigger) => {
    const t = mount(boardText());
    await screen.findByText("Read the draft", {}, slow);
    t.files.set(PATH, boardText([{ id: "a", title: "Read the draft" }, { id: "p", title: "Pulled in" }]));
    act(() => trigger(t));
    await screen.findByText("Pulled in", {}, slow);
  });

  it("moves a column with Alt and the arrows on its header", async () => {
    const t = mount(boardText());
    await screen.findByText("Read the draft", {}, slow);
    const head = screen.getByRole("listitem", { name: "In progress" }).querySelector("header")!;
    fireEvent.keyDown(head, { key: "ArrowLeft", altKey: true });
    expect(screen.getAllByRole("listitem").filter((el) => el.tagName === "SECTION").map((el) => el.getAttribute("aria-label"))).toEqual(["In progress", "To do"]);
    await waitFor(() => expect(parseBoard(t.files.get(PATH)!, PATH).columns.map((c) => c.id)).toEqual(["doing", "todo"]), slow);
  });

  it("makes a tag, a view that filters by it, and shows only the tagged cards there", async () => {
    const t = mount(boardText([{ id: "a", title: "Tagged" }, { id: "b", title: "Plain" }]));
    await screen.findByText("Tagged", {}, slow);
    fireEvent.click(screen.getByRole("button", { name: /Tags/ }));
    fireEvent.change(document.getElementById("board-new-tag")!, { target: { value: "urgent" } });
    fireEvent.submit(document.getElementById("board-new-tag")!);
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    fireEvent.click(screen.getByRole("button", { name: /^Tagged/ }));
    fireEvent.click(within(screen.getByLabelText("Tags")).getByRole("button", { name: /urgent/ }));
    fireEvent.click(document.getElementById("card-done")!);
    fireEvent.click(document.getElementById("board-add-view")!);
    fireEvent.change(screen.getByLabelText("View name"), { target: { value: "Urgent" } });
    fireEvent.submit(screen.getByLabelText("View name"));
    await screen.findByRole("tab", { name: "Urgent", selected: true }, slow);
    fireEvent.click(within(screen.getByRole("group", { name: "View filter" })).getByRole("button", { name: /urgent/ }));
    await waitFor(() => expect(screen.queryByText("Plain")).toBeNull());
    expect(screen.getByText("Tagged")).toBeTruthy();
    await waitFor(() => {
      const b = parseBoard(t.files.get(PATH)!, PATH);
      expect(b.views).toEqual([{ id: b.views![0].id, name: "Urgent", filter: { tags: [b.tags![0].id] } }]);
      expect(b.columns[0].cards[0].tags).toEqual([b.tags![0].id]);
    }, slow);
  });

  it("attaches the files and images chosen in the desktop's dialogs, and nothing when cancelled", async () => {
    const t = mount(boardText(), {
      dialog_select_files: () => ["/home/ana/figure.pdf", "/home/ana/data.csv"],
      dialog_select_images: () => [],
    });
    fireEvent.click(await screen.findByRole("button", { name: /^Read the draft/ }, slow));
    expect(screen.queryByLabelText("File path to attach")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Choose images…" }));
    await waitFor(() => expect(t.calls.some((c) => c.cmd === "dialog_select_images")).toBe(true), slow);
    fireEvent.click(screen.getByRole("button", { name: "Choose files…" }));
    await waitFor(() => expect(parseBoard(t.files.get(PATH)!, PATH).columns[0].cards[0].attachments?.map((a) => a.file))
      .toEqual(["/home/ana/figure.pdf", "/home/ana/data.csv"]), slow);
  });

  it("makes a new board beside this one under a free name and opens it", async () => {
    const t = mount(boardText());
    t.files.set("/lib/notes/Untitled board.kanban", "");
    await screen.findByText("Read the draft", {}, slow);
    fireEvent.click(document.getElementById("board-new")!);
    await waitFor(() => expect(t.services.tabs.active()?.entityKey).toBe("/lib/notes/Untitled board 2.kanban"), slow);
    expect(t.files.get("/lib/notes/Untitled board 2.kanban")).toBe("");
    expect(t.services.tabs.active()?.kind).toBe("kanban");
  });

  it("edits a card's fields in its editor", async () => {
    const t = mount(boardText());
    fireEvent.click(await screen.findByRole("button", { name: /^Read the draft/ }, slow));
    fireEvent.change(document.getElementById("card-title")!, { target: { value: "Read the second draft" } });
    fireEvent.change(document.getElementById("card-notes")!, { target: { value: "chapter 2" } });
    fireEvent.change(document.getElementById("card-due-date")!, { target: { value: "2026-05-01" } });
    fireEvent.click(screen.getByRole("radio", { name: "green" }));
    fireEvent.click(document.getElementById("card-done")!);
    await waitFor(() => {
      const c = parseBoard(t.files.get(PATH)!, PATH).columns[0].cards[0];
      expect(c).toMatchObject({ title: "Read the second draft", notes: "chapter 2", due: "2026-05-01", color: "green" });
    }, slow);
  });
});

describe("how a board is shown on this device", () => {
  const withView = () => JSON.stringify({ ...JSON.parse(boardText()), views: [{ id: "v1", name: "Mine" }] }, null, 2);

  it("opens on the view last chosen for the board", async () => {
    const kv = memoryKV();
    mount(withView(), {}, kv);
    fireEvent.click(await screen.findByRole("tab", { name: "Mine" }, slow));
    expect(kv.getItem("pl.kanban.activeView.B")).toBe("v1");
    cleanup();
    mount(withView(), {}, kv);
    await waitFor(() => expect(screen.getByRole("tab", { name: "Mine" }).getAttribute("aria-selected")).toBe("true"), slow);
  });

  it("resizes a column from the keyboard, kept as a fraction of the board, and Home returns it to the default", async () => {
    const kv = memoryKV();
    mount(boardText(), {}, kv);
    await screen.findByRole("listitem", { name: "To do" }, slow);
    const todo = column("To do");
    // jsdom lays nothing out: the board is given its width, the column its own.
    const board = screen.getByRole("list", { name: "Columns" });
    Object.defineProperty(board, "clientWidth", { value: 1600, configurable: true });
    todo.getBoundingClientRect = () => ({ width: 400 } as DOMRect);
    const handle = screen.getByRole("separator", { name: "Resize column To do" });
    fireEvent.keyDown(handle, { key: "ArrowRight" });
    expect(JSON.parse(kv.getItem("pl.kanban.columnWidths.v1.B")!)).toEqual({ todo: 416 / 1600 });
    fireEvent.keyDown(handle, { key: "ArrowLeft", shiftKey: true });
    expect(JSON.parse(kv.getItem("pl.kanban.columnWidths.v1.B")!)).toEqual({ todo: 336 / 1600 });
    expect(column("To do").style.flexBasis).toBe(`${(336 / 1600) * 100}%`);
    fireEvent.keyDown(handle, { key: "Home" });
    expect(kv.getItem("pl.kanban.columnWidths.v1.B")).toBeNull();
    expect(column("To do").style.flexBasis).toBe("");
  });
});
