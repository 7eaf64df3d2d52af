import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { NotesTree } from "./NotesTree";
import { createServices, ServicesContext } from "./services";

// Under a loaded machine the first mounts are slow.
const slow = { timeout: 10_000 };
const emptyState = { schemaVersion: 3, workspaces: [], folders: [], lists: [], shortcuts: {} };

// A library whose notes folder holds `names`, over the file commands the tree uses.
async function mount(names: string[]) {
  // A value of null stands for a folder.
  const files = new Map<string, string | null>(names.map((n) => [`/lib/notes/${n}`, ""]));
  const tree = (dir: string): unknown => ({ name: dir.split("/").pop(), path: dir, isDirectory: true,
    children: [...files.keys()].filter((p) => p.startsWith(`${dir}/`) && !p.slice(dir.length + 1).includes("/"))
      .map((p) => (files.get(p) === null ? tree(p) : { name: p.split("/").pop(), path: p, isDirectory: false })) });
  const { host } = fakeHost({
    task_list: () => [], fs_exists: () => true, app_set_last_root: () => null, workspace_subscribe: () => emptyState,
    menu_set_universe_state: () => null, menu_refresh_recent: () => null, app_get_recent_roots: () => [], universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
    papers_list: () => [],
    fs_ensure_dir: () => null,
    fs_list_dir_tree: () => tree("/lib/notes"),
    fs_create_dir: (a) => { if (files.has(String(a.dirPath))) throw `Already exists: ${String(a.dirPath)}`; files.set(String(a.dirPath), null); return null; },
    fs_read_text: (a) => files.get(String(a.filePath)) ?? "",
    fs_create_file: (a) => { if (files.has(String(a.filePath))) throw "File exists (os error 17)"; files.set(String(a.filePath), ""); return null; },
    fs_write_text: (a) => { files.set(String(a.filePath), String(a.contents)); return null; },
  });
  const services = createServices(host, memoryKV());
  await services.library.open("/lib");
  render(<ServicesContext.Provider value={services}><NotesTree /></ServicesContext.Provider>);
  await screen.findByRole("tree", {}, slow);
  return { services, files };
}

afterEach(cleanup);

describe("the notes tree", () => {
  it("asks for a name in place, keeps the focus after the menu closes, and opens the new canvas", async () => {
    const { services, files } = await mount(["Ideas.md"]);
    await screen.findByText("Ideas", {}, slow);
    const more = document.getElementById("notes-more")!;
    more.focus();
    fireEvent.click(more);
    fireEvent.click(screen.getByRole("menuitem", { name: "New canvas" }));
    const input = await screen.findByLabelText("Name of the new canvas", {}, slow);
    await waitFor(() => expect(document.activeElement).toBe(input), slow);
    fireEvent.change(input, { target: { value: "Map" } });
    await act(async () => { fireEvent.keyDown(input, { key: "Enter" }); });
    await waitFor(() => expect(files.get("/lib/notes/Map.excalidraw")).toContain('"type": "excalidraw"'), slow);
    await waitFor(() => expect(services.tabs.active()).toMatchObject({ kind: "note", entityKey: "/lib/notes/Map.excalidraw" }), slow);
  }, 30_000);

  it("makes a LaTeX project from the menu, lists it as one entry and opens its space", async () => {
    const { services, files } = await mount(["Ideas.md"]);
    await screen.findByText("Ideas", {}, slow);
    fireEvent.click(document.getElementById("notes-more")!);
    fireEvent.click(screen.getByRole("menuitem", { name: "New LaTeX project" }));
    const input = await screen.findByLabelText("Name of the new LaTeX project", {}, slow);
    fireEvent.change(input, { target: { value: "Thesis" } });
    await act(async () => { fireEvent.keyDown(input, { key: "Enter" }); });
    await waitFor(() => expect(files.get("/lib/notes/Thesis/.workspace.space")).toContain('"solo": true'), slow);
    expect(files.get("/lib/notes/Thesis/main.tex")).toContain("\\title{Thesis}");
    await waitFor(() => expect(services.tabs.active()).toMatchObject({ kind: "space", entityKey: "/lib/notes/Thesis/.workspace.space" }), slow);
    // One row, no folder to open: its files are the project's.
    const row = (await screen.findByText("Thesis", {}, slow)).closest("[role=treeitem]")!;
    expect(row.getAttribute("aria-expanded")).toBeNull();
    expect(screen.queryByText("main.tex")).toBeNull();
    expect(row.className).toContain("active");
    services.tabs.open("note", "/lib/notes/Ideas.md");
    fireEvent.click(row);
    await waitFor(() => expect(services.tabs.active()).toMatchObject({ kind: "space", entityKey: "/lib/notes/Thesis/.workspace.space" }), slow);
  }, 30_000);

  it("drops a name left empty, and Escape leaves without making anything", async () => {
    const { files } = await mount([]);
    fireEvent.click(document.getElementById("notes-new-note")!);
    const input = await screen.findByLabelText("Name of the new note", {}, slow);
    // The button's tooltip would hang over the name field just below it.
    const button = document.getElementById("notes-new-note")!;
    expect(button.getAttribute("title")).toBeNull();
    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByLabelText("Name of the new note")).toBeNull();
    expect(button.getAttribute("title")).toBe("New note");
    fireEvent.click(document.getElementById("notes-new-note")!);
    fireEvent.blur(await screen.findByLabelText("Name of the new note", {}, slow));
    expect(files.size).toBe(0);
  }, 30_000);
});
