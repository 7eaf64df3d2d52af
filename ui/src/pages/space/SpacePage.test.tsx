import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import SpacePage from "./SpacePage";

// The terminal widget has tests of its own (TerminalPane.test.tsx).
vi.mock("./TerminalPane", () => ({ TerminalPane: () => <div data-testid="terminal" /> }));

const PATH = "/lib/notes/Thesis.space";
const slow = { timeout: 10_000 };
const space = (layout: unknown) => JSON.stringify({
  type: "paperloom/space", version: 1, id: "s", name: "Thesis",
  widgets: [
    { id: "w1", type: "terminal", title: "Shell", config: { fontSize: 13 }, createdAt: 1 },
    { id: "w2", type: "git", title: "Git", config: { rootPath: null }, createdAt: 1 },
  ],
  layout, createdAt: 1,
}, null, 2);

function mount(initial: string, more: Record<string, string> = {}, commands: Parameters<typeof fakeHost>[0] = {}) {
  const files = new Map([[PATH, initial], ...Object.entries(more)]);
  const { host, calls } = fakeHost({
    ...commands,
    fs_list_dir_tree: (a) => ({
      name: "notes", path: a.rootPath, isDirectory: true,
      children: [...files.keys()].filter((p) => p.startsWith(`${a.rootPath}/`)).map((p) => ({ name: p.split("/").pop(), path: p, isDirectory: false })),
    }),
    fs_read_text: (a) => files.get(a.filePath as string) ?? (() => { throw new Error("No such file"); })(),
    fs_write_text: (a) => { files.set(a.filePath as string, a.contents as string); },
    fs_exists: (a) => files.has(a.filePath as string),
    fs_watch: () => 3,
    fs_unwatch: () => null,
  });
  const services = createServices(host, memoryKV());
  act(() => services.library.store.set((st) => ({ ...st, root: "/lib", status: "open" })));
  if (commands.papers_list) void services.papers.load("/lib");
  render(<ServicesContext.Provider value={services}><SpacePage tabId="t1" entityKey={PATH} active /></ServicesContext.Provider>);
  return { files, writes: () => calls.filter((c) => c.cmd === "fs_write_text") };
}

afterEach(cleanup);

// Rendering and lazy imports take seconds on a loaded machine.
describe("a space file's page", { timeout: 20_000 }, () => {
  it("saves a change of its layout, merged with what another window wrote meanwhile", async () => {
    const t = mount(space({ direction: "row", sizes: [0.5, 0.5] }));
    fireEvent.click(await screen.findByRole("button", { name: "Stack" }, slow));
    // Another window renames the space before the write.
    t.files.set(PATH, space({ direction: "row", sizes: [0.5, 0.5] }).replace('"name": "Thesis"', '"name": "Thesis 2026"'));
    await waitFor(() => expect(t.writes()).toHaveLength(1), slow);
    const saved = JSON.parse(t.files.get(PATH)!);
    expect(saved.layout.direction).toBe("column");
    expect(saved.name).toBe("Thesis 2026");
  });

  it("lets a board widget choose its board, then shows it", async () => {
    const board = JSON.stringify({ type: "paperloom/kanban", version: 1, id: "b", name: "Plan", columns: [{ id: "c", title: "Backlog", cards: [] }], createdAt: 1 });
    const text = JSON.stringify({ ...JSON.parse(space(null)), widgets: [{ id: "k", type: "kanban", title: "", config: { boardPath: null }, createdAt: 1 }] });
    const t = mount(text, { "/lib/notes/Plan.kanban": board, "/lib/notes/other.md": "# x" });
    expect(await screen.findByText("Choose a board", {}, slow)).toBeTruthy();
    const offered = await screen.findByRole("button", { name: "Plan.kanban" }, slow);
    expect(screen.queryByText("other.md")).toBeNull();
    fireEvent.click(offered);
    await screen.findByText("Backlog", {}, slow);
    await waitFor(() => expect(JSON.parse(t.files.get(PATH)!).widgets[0].config).toEqual({ boardPath: "/lib/notes/Plan.kanban" }), slow);
  });

  it("lets a notes widget choose a note or canvas and a document widget its document, kept in the space", async () => {
    const text = JSON.stringify({ ...JSON.parse(space(null)), widgets: [
      { id: "n", type: "notes", title: "", config: { notePath: null }, createdAt: 1 },
      { id: "d", type: "paper", title: "", config: { paperId: null }, createdAt: 1 },
    ] });
    const rows = [["p1", "Quokka field notes", "Ada Lovelace"], ["p2", "Wombat burrows", "Alan Turing"]].map(([id, title, author]) => ({
      id, title, authors: [author], folderPath: id, pdfPath: null, arxivId: null, openreviewId: null, doi: null, year: null, published: null,
      primaryCategory: null, venue: null, venueId: null, tags: [], mainAttachmentKind: null, addedAt: null }));
    const t = mount(text, { "/lib/notes/Ideas.md": "# Ideas", "/lib/notes/Sketch.excalidraw": "{}", "/lib/notes/Plan.kanban": "{}" },
      { papers_list: (a) => ((a.args as { page: number }).page === 0 ? rows : []), task_list: () => [] });
    expect(await screen.findByText("Choose a note or canvas", {}, slow)).toBeTruthy();
    expect(await screen.findByRole("button", { name: "Sketch.excalidraw" }, slow)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Plan.kanban" })).toBeNull();
    expect(screen.queryByText(/isn't part of this version/)).toBeNull();
    fireEvent.change(await screen.findByLabelText("Find a document", {}, slow), { target: { value: "turing" } });
    expect(screen.queryByRole("button", { name: "Quokka field notes" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Wombat burrows" }));
    await waitFor(() => expect(JSON.parse(t.files.get(PATH)!).widgets[1].config).toEqual({ paperId: "p2" }), slow);
    fireEvent.click(screen.getByRole("button", { name: "Ideas.md" }));
    await waitFor(() => expect(JSON.parse(t.files.get(PATH)!).widgets[0].config).toEqual({ notePath: "/lib/notes/Ideas.md" }), slow);
  });

  it("shows a space that does not parse as an error naming it, and never writes it", async () => {
    const t = mount("{ nope");
    const alert = await screen.findByRole("alert", {}, slow);
    expect(alert.textContent).toContain(PATH);
    await new Promise((r) => setTimeout(r, 400));
    expect(t.writes()).toEqual([]);
  });
  describe("its knowledge-base widget", () => {
    // jsdom lays nothing out: the list's window of rows is given a size.
    const sized = ["offsetHeight", "offsetWidth", "clientHeight", "clientWidth"] as const;
    const saved = sized.map((p) => Object.getOwnPropertyDescriptor(HTMLElement.prototype, p));
    beforeAll(() => {
      for (const p of sized) Object.defineProperty(HTMLElement.prototype, p, { configurable: true, get: () => 600 });
    });
    afterAll(() => {
      sized.forEach((p, i) => { if (saved[i]) Object.defineProperty(HTMLElement.prototype, p, saved[i]!); });
    });

    it("shows the library in a knowledge-base widget with its own tag filters, kept in the space", async () => {
      const rows = [
        { id: "p1", title: "Attention maps", tags: ["vision"] },
        { id: "p2", title: "Graph kernels", tags: ["graphs"] },
        { id: "p3", title: "Vision graphs", tags: ["vision", "graphs"] },
        { id: "p4", title: "Field notes", tags: ["misc"] },
      ].map((r) => ({ folderPath: r.id, pdfPath: null, arxivId: null, openreviewId: null, doi: null, year: null, published: null,
        primaryCategory: null, venue: null, venueId: null, authors: [], mainAttachmentKind: null, addedAt: null, ...r }));
      const text = JSON.stringify({ ...JSON.parse(space(null)), widgets: [{ id: "kb", type: "knowledge-base", title: "Knowledge base", config: { tagFilters: ["vision"] }, createdAt: 1 }] });
      const t = mount(text, {}, { papers_list: (a) => ((a.args as { page: number }).page === 0 ? rows : []), paper_get: () => null, task_list: () => [] });
      const pane = () => document.querySelector<HTMLElement>('[data-pane-kind="knowledge-base"]')!;
      const shown = () => [...pane().querySelectorAll<HTMLElement>(".paper-row")].map((r) => r.dataset.paperId).sort();
      await waitFor(() => expect(shown()).toEqual(["p1", "p3"]), slow);
      // The Library tab's own ids stay with that tab.
      expect(pane().querySelector("#library-search, #import-input, #filter-tag")).toBeNull();
      // A second tag widens the list to either tag, as on the Library tab, and goes into the widget's config.
      fireEvent.click(within(pane()).getByRole("button", { name: /^Tag/ }));
      fireEvent.click(within(pane()).getByRole("checkbox", { name: /graphs/ }));
      await waitFor(() => expect(shown()).toEqual(["p1", "p2", "p3"]), slow);
      await waitFor(() => expect(JSON.parse(t.files.get(PATH)!).widgets[0].config).toEqual({ tagFilters: ["vision", "graphs"] }), slow);
      fireEvent.click(within(pane()).getByRole("button", { name: "Clear filters" }));
      await waitFor(() => expect(shown()).toEqual(["p1", "p2", "p3", "p4"]), slow);
      await waitFor(() => expect(JSON.parse(t.files.get(PATH)!).widgets[0].config).toEqual({ tagFilters: [] }), slow);
    });

    it("adds a knowledge-base widget with no tag filters, and opens an older LaTeX widget as documents", async () => {
      const text = JSON.stringify({ ...JSON.parse(space(null)), widgets: [{ id: "lx", type: "latex", title: "Paper", config: { rootPath: "/lib/notes" }, createdAt: 1 }] });
      const t = mount(text, {}, { papers_list: () => [], task_list: () => [] });
      await screen.findByRole("button", { name: "Library" }, slow);
      expect(screen.queryByText(/isn't part of this version/)).toBeNull();
      fireEvent.click(screen.getByRole("button", { name: "Library" }));
      await waitFor(() => {
        const saved = JSON.parse(t.files.get(PATH)!).widgets;
        expect(saved.map((w: { type: string }) => w.type)).toEqual(["latex", "knowledge-base"]);
        expect(saved[1]).toMatchObject({ title: "Knowledge base", config: { tagFilters: [] } });
      }, slow);
      expect(await screen.findByText("No documents yet", {}, slow)).toBeTruthy();
    });
  });

  it("adds an assistant widget that keeps its own conversation", async () => {
    const t = mount(JSON.stringify({ ...JSON.parse(space(null)), widgets: [] }));
    fireEvent.click(await screen.findByRole("button", { name: "Assistant" }, slow));
    expect(await screen.findByRole("textbox", { name: "Question" }, slow)).toBeTruthy();
    await waitFor(() => expect(t.writes().length).toBeGreaterThan(0), slow);
    await waitFor(() => {
      const saved = JSON.parse(t.files.get(PATH)!);
      expect(saved.widgets).toHaveLength(1);
      expect(saved.widgets[0].type).toBe("ai-chat");
      expect(saved.widgets[0].config.threadId).toMatch(/.+/);
    }, slow);
    expect(screen.queryByText(/isn't part of this version/)).toBeNull();
  });
});
