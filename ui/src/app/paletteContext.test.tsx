import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { WorkspaceState } from "../bridge/api";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import FolderPage from "../pages/folder/FolderPage";
import ListPage from "../pages/list/ListPage";
import LibraryPage from "../pages/library/LibraryPage";
import { CommandPalette } from "./CommandPalette";
import { createServices, ServicesContext, type Services } from "./services";

afterEach(cleanup);

const workspace: WorkspaceState = {
  schemaVersion: 5, workspaces: [], folders: [], shortcuts: {}, settings: { theme: "dark" },
  lists: [{ id: "l1", name: "Reading", pinned: false, order: 0, items: [], createdAt: 1, updatedAt: 1 }],
};

function setup(consent = true) {
  const kv = memoryKV();
  if (consent) kv.setItem(key("analytics-consent.v1"), "granted");
  const fake = fakeHost({
    task_list: () => [], fs_ensure_dir: () => null, analytics_emit: () => null, workspace_mutate: () => null, papers_list: () => [],
    fs_list_dir_tree: (a) => ({ name: "Work", path: a.rootPath, isDirectory: true, children: [] }),
  });
  const services = createServices(fake.host, kv);
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open", workspace }));
  const events = () => fake.calls.filter((c) => c.cmd === "analytics_emit").map((c) => (c.args as { args: unknown }).args);
  return { services, events };
}

const openPalette = (s: Services) => act(() => s.ui.set((u) => ({ ...u, paletteOpen: true })));
const headings = () => [...document.querySelectorAll(".palette-heading")].map((h) => h.textContent);

describe("usage events of tabs and the palette", () => {
  it("counts a tab made with its kind, not one activated again, and nothing without consent", async () => {
    const { services, events } = setup();
    services.tabs.open("calendar", "main");
    services.tabs.open("calendar", "main");
    services.tabs.open("list", "l1", { preview: false });
    await waitFor(() => expect(events().length).toBe(2));
    expect(events()).toEqual([
      { eventType: "feature_used", props: { feature: "tab_opened", kind: "calendar" } },
      { eventType: "feature_used", props: { feature: "tab_opened", kind: "list" } },
    ]);
    const off = setup(false);
    off.services.tabs.open("calendar", "main");
    await new Promise((r) => setTimeout(r, 10));
    expect(off.events()).toEqual([]);
  });

  it("sends the kind of the palette item that ran", async () => {
    const { services, events } = setup();
    services.tabs.open("calendar", "main");
    render(<ServicesContext.Provider value={services}><CommandPalette /></ServicesContext.Provider>);
    openPalette(services);
    fireEvent.click(await screen.findByText("Pin tab"));
    await waitFor(() => expect(events().at(-1)).toEqual({ eventType: "feature_used", props: { feature: "command", kind: "context" } }));
    expect(JSON.parse(services.kv.getItem(key("command-palette-history.v1"))!)).toEqual({ opened: true });
  });
});

describe("the palette's chats", () => {
  it("lists every chat, found by the word conversation, and opens it in the assistant's panel", async () => {
    const { services } = setup();
    // The library's own chats are read first; these are made after that.
    await new Promise((r) => setTimeout(r, 50));
    services.assistant.store.set((a) => ({ ...a, threads: [
      { id: "c1", title: "Quokka sleep cycles", updatedAt: 2, messages: [] },
      { id: "c2", title: "Wombat burrows", updatedAt: 1, messages: [] },
    ], activeThread: "c2" }));
    render(<ServicesContext.Provider value={services}><CommandPalette /></ServicesContext.Provider>);
    openPalette(services);
    fireEvent.change(await screen.findByLabelText("Search commands"), { target: { value: "conversation" } });
    await screen.findByText("Wombat burrows");
    const titles = [...document.querySelectorAll(".palette-item .ellipsis:first-child")].map((e) => e.textContent);
    expect(titles).toEqual(expect.arrayContaining(["Quokka sleep cycles", "Wombat burrows"]));
    fireEvent.click(screen.getByText("Quokka sleep cycles"));
    expect(services.assistant.store.get()).toMatchObject({ activeThread: "c1", dockOpen: true });
  });
});

describe("the commands a page offers the palette", () => {
  it("a list offers to rename and delete it, under its kind and name", async () => {
    const { services } = setup();
    services.tabs.open("list", "l1", { preview: false });
    const tabId = services.tabs.active()!.id;
    render(<ServicesContext.Provider value={services}><ListPage tabId={tabId} entityKey="l1" active /><CommandPalette /></ServicesContext.Provider>);
    openPalette(services);
    await screen.findByText("Rename list…");
    expect(headings().slice(0, 2)).toEqual(["List · Reading", "This tab"]);
    expect(screen.getByText("Delete list…")).toBeTruthy();
    fireEvent.click(screen.getByText("Rename list…"));
    expect((document.querySelector(".list-page input") as HTMLInputElement).value).toBe("Reading");
  });

  it("a folder offers the five things to make in it, and each asks for a name", async () => {
    const { services } = setup();
    services.tabs.open("folder", "/lib/notes/Work", { preview: false });
    const tabId = services.tabs.active()!.id;
    render(<ServicesContext.Provider value={services}><FolderPage tabId={tabId} entityKey="/lib/notes/Work" active /><CommandPalette /></ServicesContext.Provider>);
    openPalette(services);
    await screen.findByText("New note here");
    const group = [...document.querySelectorAll(".palette-item")].slice(0, 5).map((e) => e.firstChild?.textContent);
    expect(group).toEqual(["New note here", "New canvas here", "New board here", "New graph here", "New folder here"]);
    expect(headings()[0]).toBe("Folder · Work");
    fireEvent.click(screen.getByText("New canvas here"));
    expect(screen.getByPlaceholderText("New canvas")).toBeTruthy();
  });

  it("a page that goes away takes its commands along", async () => {
    const { services } = setup();
    services.tabs.open("list", "l1", { preview: false });
    const tabId = services.tabs.active()!.id;
    const view = render(<ServicesContext.Provider value={services}><ListPage tabId={tabId} entityKey="l1" active /></ServicesContext.Provider>);
    expect(services.tabs.contextCommands.has(tabId)).toBe(true);
    view.unmount();
    expect(services.tabs.contextCommands.has(tabId)).toBe(false);
  });

  it("the document list offers Clear filters only while a filter is set, and New list…", async () => {
    const { services } = setup();
    services.tabs.open("home", "papers", { preview: false });
    const tabId = services.tabs.active()!.id;
    render(<ServicesContext.Provider value={services}><LibraryPage tabId={tabId} entityKey="papers" active /><CommandPalette /></ServicesContext.Provider>);
    openPalette(services);
    await screen.findByText("New list…");
    expect(headings()[0]).toBe("All documents");
    expect(screen.queryByText("Clear filters")).toBeNull();
    act(() => services.ui.set((u) => ({ ...u, paletteOpen: false })));
    const search = document.querySelector<HTMLInputElement>("#library-search")!;
    fireEvent.change(search, { target: { value: "quokka" } });
    await waitFor(() => expect(document.querySelector(".filter-row .btn.link")?.textContent).toBe("Clear filters"));
    openPalette(services);
    fireEvent.click(within(screen.getByRole("dialog", { name: "Command palette" })).getByText("Clear filters"));
    await waitFor(() => expect(document.querySelector<HTMLInputElement>("#library-search")!.value).toBe(""));
    const prompt = window.prompt;
    window.prompt = () => "Thesis";
    try {
      openPalette(services);
      fireEvent.click(await within(screen.getByRole("dialog", { name: "Command palette" })).findByText("New list…"));
      await waitFor(() => expect(services.library.store.get().workspace?.lists.map((l) => l.name)).toEqual(["Reading", "Thesis"]));
    } finally {
      window.prompt = prompt;
    }
  });
});
