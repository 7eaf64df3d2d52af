import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { key } from "../formats/prefs";
import { parseSpace } from "../formats/space";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { Root } from "./Root";
import { createServices, ServicesContext } from "./services";

const slow = { timeout: 10_000 };
const session = JSON.stringify({ token: "t", expiresAt: Date.now() + 1e9, emailVerified: true, user: { email: "ana@example.org" } });
const state = { schemaVersion: 3, workspaces: [], folders: [], lists: [{ id: "l1", name: "Reading", icon: null, pinned: false, order: 0, items: [], createdAt: 0, updatedAt: 0 }], shortcuts: {} };
const THESIS = "/home/ana/Lib/notes/Thesis.space";

async function workspace(files: Record<string, string>) {
  const { host } = fakeHost({
    task_list: () => [], app_get_recent_roots: () => ["/home/ana/Lib"], app_get_last_root: () => null, app_documents_dir: () => "/home/ana",
    universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
    workspace_subscribe: () => state, app_set_last_root: () => null, papers_list: () => [],
    fs_exists: (a) => !String(a.filePath).endsWith(".space") || String(a.filePath) in files,
    fs_ensure_dir: () => null,
    fs_list_dir_tree: (a) => (String(a.rootPath).endsWith("/notes")
      ? { name: "notes", path: a.rootPath, isDirectory: true, children: Object.keys(files).map((p) => ({ name: p.split("/").pop(), path: p, isDirectory: false })) }
      : null),
    fs_read_text: (a) => { const t = files[String(a.filePath)]; if (t === undefined) throw new Error("No such file"); return t; },
    fs_write_text: (a) => { files[String(a.filePath)] = String(a.contents); return null; },
  });
  const kv = memoryKV({ [key("session.v1")]: session });
  const services = createServices(host, kv);
  render(<ServicesContext.Provider value={services}><Root /></ServicesContext.Provider>);
  fireEvent.click(await screen.findByText("Lib", {}, slow));
  await waitFor(() => expect(document.querySelector('[data-root-mode="workspace"]')).toBeTruthy(), slow);
  return { services, files };
}

const palette = (query: string) => {
  fireEvent.keyDown(window, { key: "P", code: "KeyP", ctrlKey: true, shiftKey: true });
  const input = screen.getByLabelText("Search commands");
  fireEvent.change(input, { target: { value: query } });
  return input;
};
const stored = (files: Record<string, string>, path: string) => parseSpace(files[path], path);

afterEach(cleanup);

describe("saved spaces", () => {
  it("are listed, grow a widget, take a new name and are duplicated from the palette", async () => {
    const files: Record<string, string> = {
      [THESIS]: `${JSON.stringify({ type: "paperloom/space", version: 1, id: "s1", name: "Thesis", widgets: [], layout: null, createdAt: 1 }, null, 2)}\n`,
    };
    const { services } = await workspace(files);
    // The sidebar lists the library's spaces; one opens from there.
    const nav = await screen.findByRole("button", { name: /Thesis/ }, slow);
    fireEvent.click(nav);
    await screen.findByText("An empty space", {}, slow);

    // "Add widget" asks what to show, and the space's file keeps it.
    let input = palette("add widget");
    expect(within(document.getElementById("command-palette")!).getAllByRole("option")[0].textContent).toContain("Add widget");
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.change(screen.getByLabelText("Search what to show beside"), { target: { value: "Reading" } });
    fireEvent.keyDown(screen.getByLabelText("Search what to show beside"), { key: "Enter" });
    await waitFor(() => expect(stored(files, THESIS).widgets.map((w) => w.config)).toEqual([{ kind: "list", entityKey: "l1" }]), slow);
    expect(document.querySelectorAll(".page-slot:not([hidden]) .pane")).toHaveLength(1);

    // "Rename space…" names it in the file; the tab follows.
    input = palette("rename space");
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.change(document.getElementById("space-name")!, { target: { value: "Chapter 2" } });
    fireEvent.click(document.getElementById("space-name-submit")!);
    await waitFor(() => expect(stored(files, THESIS).name).toBe("Chapter 2"), slow);
    await waitFor(() => expect([...document.querySelectorAll("[role=tab]")].some((t) => t.textContent?.includes("Chapter 2"))).toBe(true), slow);

    // "Duplicate space" writes a copy with new ids and opens it.
    input = palette("duplicate space");
    fireEvent.keyDown(input, { key: "Enter" });
    const copyPath = "/home/ana/Lib/notes/Chapter 2 copy.space";
    await waitFor(() => expect(files[copyPath]).toBeTruthy(), slow);
    const copy = stored(files, copyPath);
    expect(copy.name).toBe("Chapter 2 copy");
    expect(copy.widgets[0].id).not.toBe(stored(files, THESIS).widgets[0].id);
    await waitFor(() => expect(services.tabs.active()?.entityKey).toBe(copyPath), slow);

    // The palette finds every space by "workspace" and its name.
    input = palette("workspace chapter");
    const found = within(document.getElementById("command-palette")!).getAllByRole("option").map((o) => o.textContent);
    expect(found.slice(0, 2)).toEqual([expect.stringContaining("Chapter 2"), expect.stringContaining("Chapter 2")]);
    fireEvent.keyDown(input, { key: "Escape" });
  }, 40_000);

  it("makes a new space from the sidebar and steps between space tabs with the keyboard", async () => {
    const { services, files } = await workspace({});
    fireEvent.click(await screen.findByRole("button", { name: "New space" }, slow));
    await waitFor(() => expect(files["/home/ana/Lib/notes/Space 1.space"]).toBeTruthy(), slow);
    fireEvent.click(screen.getByRole("button", { name: "New space" }));
    await waitFor(() => expect(files["/home/ana/Lib/notes/Space 2.space"]).toBeTruthy(), slow);
    await waitFor(() => expect(services.tabs.active()?.entityKey).toBe("/home/ana/Lib/notes/Space 2.space"), slow);
    act(() => services.tabs.open("home", "papers"));
    const next = () => fireEvent.keyDown(window, { key: "ArrowRight", code: "ArrowRight", ctrlKey: true, altKey: true });
    next();
    expect(services.tabs.active()?.entityKey).toBe("/home/ana/Lib/notes/Space 1.space");
    next();
    expect(services.tabs.active()?.entityKey).toBe("/home/ana/Lib/notes/Space 2.space");
  }, 40_000);
});
