import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { Root } from "./Root";
import { createServices, ServicesContext } from "./services";

// Pages load lazily; on a busy machine that takes more than the default second.
const slow = { timeout: 10_000 };
const session = JSON.stringify({ token: "t", expiresAt: Date.now() + 1e9, emailVerified: true, user: { email: "ana@example.org" } });
const state = { schemaVersion: 3, workspaces: [], folders: [], lists: [{ id: "l1", name: "Reading", icon: null, pinned: false, order: 0, items: [], createdAt: 0, updatedAt: 0 }], shortcuts: {} };

async function workspace(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const { host, calls } = fakeHost({
    ...extra,
    task_list: () => [], app_get_recent_roots: () => ["/home/ana/Lib"], app_get_last_root: () => null, app_documents_dir: () => "/home/ana",
    fs_exists: () => true, universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
    workspace_subscribe: () => state, app_set_last_root: () => null, papers_list: () => [], fs_list_dir_tree: () => null,
  });
  const kv = memoryKV({ [key("session.v1")]: session });
  const services = createServices(host, kv);
  render(<ServicesContext.Provider value={services}><Root /></ServicesContext.Provider>);
  fireEvent.click(await screen.findByText("Lib", {}, slow));
  await waitFor(() => expect(document.querySelector('[data-root-mode="workspace"]')).toBeTruthy(), slow);
  act(() => services.tabs.open("list", "l1", { preview: false }));
  return { services, kv, calls };
}

const tab = (title: string) => [...document.querySelectorAll<HTMLElement>("[role=tab]")].find((t) => t.textContent?.includes(title))!;
const item = (label: string) => screen.getByRole("menuitem", { name: label });

afterEach(cleanup);

describe("tab bar", () => {
  it("names a restored board tab after its board before the board is shown", async () => {
    const board = "/home/ana/Lib/notes/Plan.kanban";
    const { host } = fakeHost({
      task_list: () => [], app_get_recent_roots: () => ["/home/ana/Lib"], app_get_last_root: () => null, app_documents_dir: () => "/home/ana",
      fs_exists: () => true, universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
      workspace_subscribe: () => state, app_set_last_root: () => null, papers_list: () => [], fs_list_dir_tree: () => null,
      fs_read_text: (a) => {
        if (a.filePath !== board) throw new Error("No such file");
        return JSON.stringify({ type: "paperloom/kanban", version: 1, id: "b1", name: "Thesis plan", columns: [], tags: [], views: [] });
      },
      fs_watch: () => 1, fs_unwatch: () => null,
    });
    const kv = memoryKV({
      [key("session.v1")]: session,
      [key("library-tabs.v1")]: JSON.stringify({ tabs: [
        { id: "b", kind: "kanban", entityKey: board, openedAt: 1 },
        { id: "l", kind: "list", entityKey: "l1", openedAt: 2 },
      ], activeTabId: "l" }),
      [key("library-tabs-root.v1")]: "/home/ana/Lib",
    });
    const services = createServices(host, kv);
    render(<ServicesContext.Provider value={services}><Root /></ServicesContext.Provider>);
    fireEvent.click(await screen.findByText("Lib", {}, slow));
    await waitFor(() => expect(document.querySelector('[data-root-mode="workspace"]')).toBeTruthy(), slow);
    expect(services.tabs.active()?.id).toBe("l");
    await waitFor(() => expect(tab("Thesis plan")).toBeDefined(), slow);
  }, 30_000);

  it("keeps the active tab in sight when more tabs are open than the bar shows, and lists them all", async () => {
    // jsdom lays nothing out: the bar reports a width that its tabs overflow.
    const proto = HTMLElement.prototype as unknown as Record<string, unknown>;
    const saved = ["scrollWidth", "clientWidth", "scrollIntoView"].map((k) => [k, Object.getOwnPropertyDescriptor(HTMLElement.prototype, k)] as const);
    const shown: string[] = [];
    Object.defineProperty(proto, "scrollWidth", { configurable: true, get(this: HTMLElement) { return this.classList.contains("tabs-scroll") ? this.querySelectorAll("[role=tab]").length * 120 : 0; } });
    Object.defineProperty(proto, "clientWidth", { configurable: true, get(this: HTMLElement) { return this.classList.contains("tabs-scroll") ? 600 : 0; } });
    Object.defineProperty(proto, "scrollIntoView", { configurable: true, value(this: HTMLElement) { shown.push(this.dataset.tabId ?? ""); } });
    try {
      const { services } = await workspace();
      expect(screen.queryByRole("button", { name: /^All tabs/ })).toBeNull();
      act(() => { for (let i = 0; i < 13; i++) services.tabs.open("calendar", `day-${i}`, { preview: false }); });
      const all = await screen.findByRole("button", { name: /^All tabs/ });
      expect(shown.at(-1)).toBe(services.tabs.store.get().activeTabId);
      // New tab stays outside the scrolling part, always in reach.
      expect(screen.getByRole("button", { name: "New tab" }).closest("[role=tablist]")).toBeNull();
      fireEvent.click(all);
      expect(services.ui.get().tabSearch).toBe(true);
      const first = services.tabs.store.get().tabs[0].id;
      act(() => services.tabs.activate(first));
      expect(shown.at(-1)).toBe(first);
    } finally {
      for (const [k, d] of saved) {
        if (d) Object.defineProperty(HTMLElement.prototype, k, d);
        else delete proto[k];
      }
    }
  });

  it("moves a tab to another open window of the same library, and says so when that window is gone", async () => {
    let open = ["main", "main-2", "main-3", "quick-entry"];
    const { services, kv, calls } = await workspace({
      "plugin:window|get_all_windows": () => open, "plugin:window|set_focus": () => null, "plugin:event|emit_to": () => null,
    });
    // Window 3 shows another library: it is not offered.
    kv.setItem(key("library-tabs-root.v1::main-3"), "/home/ana/Other");
    fireEvent.contextMenu(tab("Reading"));
    fireEvent.click(await screen.findByRole("menuitem", { name: "Move tab to window 2" }, slow));
    expect(screen.queryByRole("menuitem", { name: "Move tab to window 3" })).toBeNull();
    await waitFor(() => expect(calls.find((c) => c.cmd === "plugin:event|emit_to")?.args).toMatchObject({ target: "main-2", event: "pl:move-tab-here", payload: { kind: "list", entityKey: "l1" } }), slow);
    expect(tab("Reading")).toBeUndefined();

    act(() => services.tabs.open("list", "l1", { preview: false }));
    fireEvent.contextMenu(tab("Reading"));
    const again = await screen.findByRole("menuitem", { name: "Move tab to window 2" }, slow);
    open = ["main"];
    fireEvent.click(again);
    expect(await screen.findByText("Couldn't move the tab to window 2", {}, slow)).toBeTruthy();
    await waitFor(() => expect(tab("Reading")).toBeDefined(), slow);
  }, 30_000);

  it("makes a named group from a tab's menu, collapses it from its chip and keeps it in storage", async () => {
    const { services, kv } = await workspace();
    fireEvent.contextMenu(tab("Reading"));
    fireEvent.click(item("Add tab to new group…"));
    fireEvent.change(document.getElementById("group-name")!, { target: { value: "Thesis" } });
    fireEvent.click(screen.getByRole("radio", { name: "green" }));
    fireEvent.click(document.getElementById("group-save")!);
    const chip = await screen.findByRole("button", { name: /Thesis/ }, slow);
    expect(chip.getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(chip);
    expect(chip.getAttribute("aria-expanded")).toBe("false");
    expect(tab("Reading")).toBeUndefined();
    expect(services.tabs.active()?.entityKey).toBe("papers");
    await waitFor(() => expect(JSON.parse(kv.getItem(key("library-tabs.v1"))!).groups).toMatchObject([{ name: "Thesis", color: "green", collapsed: true }]), slow);
    // The other tab joins from its menu, which also opens the collapsed group.
    fireEvent.contextMenu(tab("All documents"));
    fireEvent.click(item("Add tab to group Thesis"));
    expect(screen.getByRole("button", { name: /Thesis/ }).getAttribute("aria-expanded")).toBe("true");
    expect(services.tabs.store.get().tabs.every((t) => t.groupId)).toBe(true);
  }, 30_000);

  it("splits a tab with another page and separates it again", async () => {
    const { services } = await workspace();
    fireEvent.contextMenu(tab("Reading"));
    fireEvent.click(item("Split with…"));
    fireEvent.change(screen.getByLabelText("Search what to show beside"), { target: { value: "all doc" } });
    fireEvent.keyDown(screen.getByLabelText("Search what to show beside"), { key: "Enter" });
    await waitFor(() => expect(document.querySelectorAll(".pane")).toHaveLength(2), slow);
    expect(tab("Reading + All documents")).toBeTruthy();
    expect(services.tabs.store.get().tabs).toHaveLength(1);
    const divider = screen.getByRole("separator", { name: "Resize panes" });
    fireEvent.keyDown(divider, { key: "ArrowRight", shiftKey: true });
    expect(divider.getAttribute("aria-valuenow")).toBe("60");
    fireEvent.click(document.getElementById("split-separate")!);
    await waitFor(() => expect(services.tabs.store.get().tabs.map((t) => t.kind)).toEqual(["list", "home"]), slow);
  }, 30_000);

  it("offers the group commands of the active tab in the palette", async () => {
    const { services } = await workspace();
    const palette = () => { fireEvent.keyDown(window, { key: "P", code: "KeyP", ctrlKey: true, shiftKey: true }); return screen.getByLabelText("Search commands"); };
    fireEvent.change(palette(), { target: { value: "new group" } });
    fireEvent.keyDown(screen.getByLabelText("Search commands"), { key: "Enter" });
    fireEvent.change(document.getElementById("group-name")!, { target: { value: "Review" } });
    fireEvent.submit(document.getElementById("group-name")!.closest("form")!);
    await screen.findByRole("button", { name: /^Review/ }, slow);
    act(() => services.tabs.activate(services.tabs.store.get().tabs.find((t) => t.kind === "home")!.id));
    fireEvent.change(palette(), { target: { value: "Add tab to group" } });
    const titles = within(document.getElementById("command-palette")!).getAllByRole("option").map((o) => o.textContent);
    expect(titles[0]).toContain("Add tab to group Review");
    fireEvent.keyDown(screen.getByLabelText("Search commands"), { key: "Enter" });
    expect(services.tabs.store.get().tabs.every((t) => t.groupId)).toBe(true);
    fireEvent.change(palette(), { target: { value: "Remove tab from group" } });
    fireEvent.keyDown(screen.getByLabelText("Search commands"), { key: "Enter" });
    expect(services.tabs.active()?.groupId).toBeNull();
  }, 30_000);
  it("switches tabs from the keyboard with Search tabs, and reopens a closed one", async () => {
    const { services } = await workspace();
    const kinds = () => services.tabs.store.get().tabs.map((t) => t.kind);
    const search = () => { fireEvent.keyDown(window, { key: "A", code: "KeyA", ctrlKey: true, shiftKey: true }); return screen.getByRole("combobox", { name: "Search tabs" }); };
    const options = () => within(document.getElementById("tab-search")!).getAllByRole("option");
    // The previous tab is highlighted first: Enter goes back to it.
    let input = search();
    expect(options().map((o) => o.textContent)).toEqual([expect.stringContaining("Reading"), expect.stringContaining("All documents")]);
    expect(options()[1].getAttribute("aria-selected")).toBe("true");
    // A switcher that opens under a resting pointer keeps the keyboard's row;
    // only a pointer that moves takes the highlight.
    fireEvent.mouseMove(options()[0], { clientX: 40, clientY: 30 });
    fireEvent.mouseMove(options()[0], { clientX: 40, clientY: 30 });
    expect(options()[1].getAttribute("aria-selected")).toBe("true");
    fireEvent.mouseMove(options()[0], { clientX: 44, clientY: 31 });
    expect(options()[0].getAttribute("aria-selected")).toBe("true");
    fireEvent.mouseMove(options()[1], { clientX: 44, clientY: 52 });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(document.getElementById("tab-search")).toBeNull();
    expect(services.tabs.active()?.kind).toBe("home");
    // Opened again, the first move after opening is the engine's own again.
    input = search();
    fireEvent.mouseMove(options()[0], { clientX: 90, clientY: 90 });
    expect(options()[1].getAttribute("aria-selected")).toBe("true");
    fireEvent.keyDown(input, { key: "Escape" });
    // Closed tabs are offered too, and Enter reopens the chosen one.
    act(() => services.tabs.close(services.tabs.store.get().tabs.find((t) => t.kind === "list")!.id));
    input = search();
    fireEvent.change(input, { target: { value: "read" } });
    expect(options().map((o) => o.getAttribute("data-state"))).toEqual(["closed"]);
    fireEvent.keyDown(input, { key: "Enter" });
    expect(services.tabs.active()?.kind).toBe("list");
    expect(services.tabs.store.get().closedTabs).toEqual([]);
    // Shift+Delete closes the highlighted tab; Escape leaves without switching.
    input = search();
    fireEvent.keyDown(input, { key: "ArrowUp" });
    fireEvent.keyDown(input, { key: "Delete", shiftKey: true });
    expect(kinds()).toEqual(["home"]);
    expect(options()).toHaveLength(2);
    fireEvent.keyDown(input, { key: "Escape" });
    expect(document.getElementById("tab-search")).toBeNull();
    expect(services.tabs.active()?.kind).toBe("home");
  }, 30_000);
  it("moves a tab to the side pane, toggles the pane and brings the tab back", async () => {
    const { services, kv } = await workspace();
    fireEvent.contextMenu(tab("Reading"));
    fireEvent.click(item("Move to side pane"));
    const pane = await screen.findByRole("complementary", { name: "Side pane: Reading" }, slow);
    expect(tab("Reading")).toBeUndefined();
    expect(services.tabs.store.get().tabs.map((t) => t.kind)).toEqual(["home"]);
    await waitFor(() => expect(JSON.parse(kv.getItem(key("space-panel.v1"))!)).toMatchObject({ open: true, pinnedView: { kind: "list", entityKey: "l1" } }), slow);
    expect(pane.querySelector(".pane-body")?.textContent).toBeTruthy();
    // Ctrl+Shift+B hides and shows it, keeping what it holds.
    const toggle = () => fireEvent.keyDown(window, { key: "B", code: "KeyB", ctrlKey: true, shiftKey: true });
    toggle();
    expect(document.getElementById("side-pane")).toBeNull();
    toggle();
    expect(screen.getByRole("complementary", { name: "Side pane: Reading" })).toBeTruthy();
    // The separator moves with the keyboard.
    const divider = screen.getByRole("separator", { name: "Resize side pane" });
    fireEvent.keyDown(divider, { key: "ArrowLeft" });
    expect(services.spacePanel.store.get().width).toBe(504);
    fireEvent.click(document.getElementById("side-pane-to-tabs")!);
    expect(document.getElementById("side-pane")).toBeNull();
    expect(services.tabs.active()?.kind).toBe("list");
    // Only the width differs from the defaults now.
    expect(JSON.parse(kv.getItem(key("space-panel.v1"))!)).toEqual({ open: false, placement: "right", width: 504, height: 360, pinnedSpacePath: null, pinnedView: null });
  }, 30_000);
  it("opens a sidebar entry beside the current tab or in the side pane", async () => {
    const { services } = await workspace();
    const entry = (name: string) => within(screen.getByRole("navigation", { name: "Library" })).getByRole("button", { name: new RegExp(`^\\W*${name}`) });
    fireEvent.contextMenu(entry("All documents"));
    fireEvent.click(item("Open beside"));
    await waitFor(() => expect(document.querySelectorAll(".page-slot:not([hidden]) .pane")).toHaveLength(2), slow);
    expect(tab("Reading + All documents")).toBeTruthy();
    fireEvent.contextMenu(entry("Notes"));
    fireEvent.click(item("Open in side pane"));
    expect(screen.getByRole("complementary", { name: /^Side pane: notes$/i })).toBeTruthy();
    expect(services.tabs.store.get().tabs).toHaveLength(1);
  }, 30_000);
});
