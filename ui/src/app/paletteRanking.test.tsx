import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { CommandPalette, rankItems } from "./CommandPalette";
import { createServices, ServicesContext } from "./services";
import { registerShortcuts, untitledName } from "./shortcuts";

afterEach(cleanup);

const item = (title: string, kind = "action", search = title) => ({ title, kind, search });

describe("palette ranking", () => {
  it("puts a title that starts with the query first, then word starts, then letters in order", () => {
    const items = [item("Close other tabs", "context", "this tab close other tabs"), item("Reset zoom"), item("Open settings"), item("Settings"), item("Unsettled notes")];
    expect(rankItems(items, "sett").map((i) => i.title)).toEqual(["Settings", "Open settings", "Unsettled notes", "Close other tabs"]);
  });

  it("drops what does not match at all and shows at most 80", () => {
    expect(rankItems([item("Graph"), item("Zebra")], "gr").map((i) => i.title)).toEqual(["Graph"]);
    expect(rankItems(Array.from({ length: 120 }, (_, i) => item(`Board ${i}`)), "board")).toHaveLength(80);
  });
});

function mount(handlers: Handlers = {}) {
  const { host, calls } = fakeHost({ task_list: () => [], ...handlers });
  const services = createServices(host, memoryKV());
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open", workspace: { schemaVersion: 3, workspaces: [], folders: [], lists: [], shortcuts: {} } as never }));
  registerShortcuts(services);
  services.notes.attach("/lib");
  render(<ServicesContext.Provider value={services}><CommandPalette /></ServicesContext.Provider>);
  act(() => services.ui.set((u) => ({ ...u, paletteOpen: true })));
  return { services, calls };
}

describe("palette commands", () => {
  it("makes a board, a graph and a calendar event", async () => {
    const written: Record<string, string> = {};
    const { services } = mount({
      fs_list_dir_tree: () => ({ name: "notes", path: "/lib/notes", isDirectory: true, children: [{ name: "Untitled board.kanban", path: "/lib/notes/Untitled board.kanban", isDirectory: false }] }),
      fs_create_file: (a) => void (written[a.filePath as string] = ""),
      fs_write_text: (a) => void (written[a.filePath as string] = a.contents as string),
      fs_ensure_dir: () => null,
    });
    const input = await screen.findByLabelText("Search commands");
    fireEvent.change(input, { target: { value: "new board" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(services.tabs.active()).toMatchObject({ kind: "kanban", entityKey: "/lib/notes/Untitled board 2.kanban" }));
    expect(JSON.parse(written["/lib/notes/Untitled board 2.kanban"]).type).toBe("paperloom/kanban");

    act(() => services.ui.set((u) => ({ ...u, paletteOpen: true })));
    fireEvent.change(await screen.findByLabelText("Search commands"), { target: { value: "new graph" } });
    fireEvent.keyDown(screen.getByLabelText("Search commands"), { key: "Enter" });
    await waitFor(() => expect(services.tabs.active()).toMatchObject({ kind: "graph", entityKey: "/lib/notes/Untitled graph.graph" }));

    act(() => services.ui.set((u) => ({ ...u, paletteOpen: true })));
    fireEvent.change(await screen.findByLabelText("Search commands"), { target: { value: "calendar event" } });
    fireEvent.keyDown(screen.getByLabelText("Search commands"), { key: "Enter" });
    expect(services.tabs.active()).toMatchObject({ kind: "calendar", entityKey: "main" });
    expect(services.ui.get().calendarNewEvent).toBeGreaterThan(0);
  }, 20_000);

  it("opens the settings", async () => {
    const { services } = mount();
    fireEvent.change(await screen.findByLabelText("Search commands"), { target: { value: "settings" } });
    fireEvent.keyDown(screen.getByLabelText("Search commands"), { key: "Enter" });
    expect(services.ui.get().settings.open).toBe(true);
  });

  it("names untitled files after the taken ones", () => {
    expect(untitledName("board", new Set())).toBe("Untitled board");
    expect(untitledName("board", new Set(["untitled board.kanban", "untitled board 2.kanban"]))).toBe("Untitled board 3");
    expect(untitledName("note", new Set(["untitled board.kanban"]))).toBe("Untitled note");
  });
});
