import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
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

function mount(initial: string, more: Record<string, string> = {}) {
  const files = new Map([[PATH, initial], ...Object.entries(more)]);
  const { host, calls } = fakeHost({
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

  it("shows a space that does not parse as an error naming it, and never writes it", async () => {
    const t = mount("{ nope");
    const alert = await screen.findByRole("alert", {}, slow);
    expect(alert.textContent).toContain(PATH);
    await new Promise((r) => setTimeout(r, 400));
    expect(t.writes()).toEqual([]);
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
