import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { api } from "../../bridge/api";
import { memoryKV } from "../../lib/memoryKV";
import { NoticeCentre } from "../../stores/notices";
import { ZoteroSyncStore } from "../../stores/zoteroSync";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { ZoteroSyncSection } from "./ZoteroSyncSection";

const settings = {
  openalex: { api_key: "", polite_mailto: "" },
  zotero: { source: "web", user_id: "55", api_key: "", data_dir: "", sync_mode: "two_way", sync_interval_minutes: 0, sync_conflict: "zotero", sync_import_new: true },
};
const collections = [
  { key: "C2", parentKey: "C1", name: "Vision" },
  { key: "C1", parentKey: null, name: "Machine Learning" },
  { key: "C5", parentKey: null, name: "Botany" },
];
const status = (collectionFolders: Record<string, string>) => ({
  library: "users/55", source: "web", libraryVersion: 9, lastSync: "", lastError: null, linkedPapers: 4, collectionFolders, collections,
});
const result = (papers: unknown[]) => ({
  ok: true, error: null, full: false, checked: 4, updated: 0, pushed: 0, imported: 0, linked: 0, removedInZotero: 0, duplicates: 0,
  annotationsChanged: 0, notesUpdated: 0, pdfsAdded: 0, attachmentsAdded: 0, linkedFilesMissing: 0, conflicts: [], failures: [],
  changedPaperIds: [], collections, deletedCollections: [], papers,
});
const link = (paperId: string) => JSON.stringify({ type: "paperlink", paperId });

// The library's files in memory, behind the file commands the sync pane uses.
function memoryFiles(files: Record<string, string>, dirs: string[]) {
  const f = new Map(Object.entries(files));
  const d = new Set(dirs);
  const unreadable = new Set<string>();
  const tree = (path: string): unknown => {
    const kids = new Set<string>();
    for (const p of [...f.keys(), ...d]) if (p.startsWith(`${path}/`)) kids.add(p.slice(path.length + 1).split("/")[0]);
    return {
      name: path.split("/").pop(), path, isDirectory: true,
      children: [...kids].map((k) => (d.has(`${path}/${k}`) ? tree(`${path}/${k}`) : { name: k, path: `${path}/${k}`, isDirectory: false })),
    };
  };
  const handlers: Handlers = {
    fs_exists: (a) => f.has(String(a.filePath)) || d.has(String(a.filePath)),
    fs_list_dir_tree: (a) => (d.has(String(a.rootPath)) ? tree(String(a.rootPath)) : null),
    fs_read_text: (a) => {
      const p = String(a.filePath);
      if (unreadable.has(p) || !f.has(p)) throw "Permission denied (os error 13)";
      return f.get(p);
    },
    fs_write_text: (a) => { f.set(String(a.filePath), String(a.contents)); return null; },
    fs_trash: (a) => { f.delete(String(a.targetPath)); return null; },
    fs_ensure_dir: (a) => { d.add(String(a.dirPath)); return null; },
  };
  return { files: f, unreadable, handlers };
}

function setup(handlers: Handlers) {
  const { host, calls } = fakeHost({ universe_settings_get: () => settings, ...handlers });
  const notices = new NoticeCentre({ kv: memoryKV(), system: () => {} });
  const sync = new ZoteroSyncStore(host, api(host), notices);
  return { sync, calls, notices };
}

afterEach(cleanup);

describe("Zotero collections as folders", () => {
  it("sends each mapped collection's papers from the document links under its folder", async () => {
    const fs = memoryFiles({
      "/lib/notes/ML/Deep Nets.paperlink": link("p1"),
      "/lib/notes/ML/older/Shallow.paperlink": link("p2"),
      "/lib/notes/ML/again.paperlink": link("p1"),
      "/lib/notes/ML/broken.paperlink": "{not json",
      "/lib/notes/ML/readme.md": link("p7"),
      "/lib/notes/ML/Vision/Eyes.paperlink": link("p3"),
      "/lib/notes/Plants/Ferns.paperlink": link("p4"),
      "/lib/notes/Both/Shared.paperlink": link("p5"),
    }, ["/lib/notes", "/lib/notes/ML", "/lib/notes/ML/older", "/lib/notes/ML/Vision", "/lib/notes/Plants", "/lib/notes/Both"]);
    const mapping = { C1: "notes/ML", C2: "notes/ML/Vision", C5: "notes/Plants", C9: "notes/Gone", C6: "notes/Both", C7: "notes/Both/" };
    const { sync, calls, notices } = setup({ ...fs.handlers, zotero_sync_status: () => status(mapping), zotero_sync: () => result([]) });
    await sync.load("/lib");
    fs.unreadable.add("/lib/notes/Plants/Ferns.paperlink");
    await sync.run("/lib");
    const args = calls.find((c) => c.cmd === "zotero_sync")!.args.args as { membership: Record<string, string[]> };
    // A mapped sub-folder's papers belong to its own collection only; a folder that
    // is gone, cannot be read in full or holds two collections sends nothing, so
    // Zotero keeps those collections as they are.
    expect(args.membership).toEqual({ C1: ["p1", "p2"], C2: ["p3"] });
    const warning = notices.store.get().items.find((n) => n.title === "Zotero collections left as they are");
    expect(warning?.body).toMatch(/notes\/Plants, notes\/Gone, notes\/Both, notes\/Both\//);
  });

  it("sends no membership while no collection is mapped", async () => {
    const fs = memoryFiles({}, ["/lib/notes"]);
    const { sync, calls } = setup({ ...fs.handlers, zotero_sync_status: () => status({}), zotero_sync: () => result([]) });
    await sync.load("/lib");
    await sync.run("/lib");
    expect(calls.find((c) => c.cmd === "zotero_sync")!.args.args).not.toHaveProperty("membership");
  });

  it("adds a link for a paper Zotero put in a collection and trashes the links of one it took out", async () => {
    const fs = memoryFiles({
      "/lib/notes/ML/Deep Nets.paperlink": link("p1"),
      "/lib/notes/ML/sub/Deep again.paperlink": link("p1"),
      "/lib/notes/ML/Wide - Nets.paperlink": link("p2"),
    }, ["/lib/notes", "/lib/notes/ML", "/lib/notes/ML/sub"]);
    const { sync, notices } = setup({
      ...fs.handlers,
      zotero_sync_status: () => status({ C1: "notes/ML" }),
      paper_get: (a) => ({ title: (a.args as { paperId: string }).paperId === "p4" ? "Wide / Nets" : null }),
      zotero_sync: () => result([
        { paperId: "p1", collections: [], added: [], removed: ["C1"] },
        { paperId: "p4", collections: ["C1"], added: ["C1"], removed: [] },
        { paperId: "p5", collections: ["C1"], added: ["C1"], removed: [] },
        { paperId: "p2", collections: ["C1", "C5"], added: ["C1", "C5"], removed: [] },
      ]),
    });
    await sync.load("/lib");
    await sync.run("/lib");
    const names = [...fs.files.keys()].sort();
    expect(names).toEqual([
      "/lib/notes/ML/Wide - Nets (2).paperlink", "/lib/notes/ML/Wide - Nets.paperlink", "/lib/notes/ML/p5.paperlink",
    ]);
    expect(JSON.parse(fs.files.get("/lib/notes/ML/Wide - Nets (2).paperlink")!)).toEqual({ type: "paperlink", paperId: "p4", title: "Wide / Nets" });
    expect(JSON.parse(fs.files.get("/lib/notes/ML/p5.paperlink")!)).toEqual({ type: "paperlink", paperId: "p5" });
    expect(sync.state.get().folderChanges).toEqual({ added: 2, removed: 2, failures: [] });
    expect(notices.store.get().items.some((n) => n.level === "error")).toBe(false);
  });
});

describe("the collection-to-folder editor", () => {
  it("lists the collections as a tree, maps them to notes folders, makes a folder and saves the map", async () => {
    const fs = memoryFiles({}, ["/lib/notes", "/lib/notes/ML", "/lib/notes/Plants"]);
    let stored: Record<string, string> = { C1: "notes/ML", OLD1: "notes/Gone" };
    const { sync, calls } = setup({
      ...fs.handlers,
      zotero_sync_status: () => status(stored),
      zotero_sync_set_collection_folders: (a) => { stored = (a.args as { folders: Record<string, string> }).folders; return null; },
    });
    render(<ZoteroSyncSection sync={sync} root="/lib" />);
    const table = await screen.findByRole("table");
    const rows = within(table).getAllByRole("row").slice(1).map((r) => r.textContent ?? "");
    expect(rows[0]).toMatch(/^Botany/);
    expect(rows[1]).toMatch(/^Machine Learning/);
    expect(rows[2]).toMatch(/^Vision/);
    expect(rows[3]).toMatch(/OLD1.*not in Zotero's list/);
    const ml = screen.getByLabelText("Folder for Machine Learning") as HTMLSelectElement;
    await waitFor(() => expect(ml.value).toBe("notes/ML"));
    expect((screen.getByLabelText("Folder for OLD1") as HTMLSelectElement).selectedOptions[0].textContent).toBe("notes/Gone (missing)");
    const save = screen.getByText("Save folders") as HTMLButtonElement;
    expect(save.disabled).toBe(true);

    // A folder another collection holds is not offered.
    const taken = within(screen.getByLabelText("Folder for Vision")).getByRole("option", { name: "ML (Machine Learning)" }) as HTMLOptionElement;
    expect(taken.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Folder for Botany"), { target: { value: "notes/Plants" } });
    fireEvent.change(screen.getByLabelText("Folder for OLD1"), { target: { value: "" } });
    fireEvent.click(within(within(table).getAllByRole("row")[3]).getByText("New folder"));
    await waitFor(() => expect((screen.getByLabelText("Folder for Vision") as HTMLSelectElement).value).toBe("notes/Vision"));
    expect(calls.some((c) => c.cmd === "fs_ensure_dir" && c.args.dirPath === "/lib/notes/Vision")).toBe(true);
    expect(save.disabled).toBe(false);
    fireEvent.click(save);
    await waitFor(() => expect(stored).toEqual({ C1: "notes/ML", C2: "notes/Vision", C5: "notes/Plants" }));
    await waitFor(() => expect((screen.getByText("Save folders") as HTMLButtonElement).disabled).toBe(true));
    expect(screen.queryByLabelText("Folder for OLD1")).toBeNull();
  });

  it("offers the folders an import made once the status is read again", async () => {
    const fs = memoryFiles({}, ["/lib/notes"]);
    let stored: Record<string, string> = {};
    const { sync } = setup({ ...fs.handlers, zotero_sync_status: () => status(stored) });
    render(<ZoteroSyncSection sync={sync} root="/lib" />);
    await screen.findByRole("table");
    await waitFor(() => expect(sync.state.get().folderChoices).toEqual(["notes"]));
    // The import makes a folder per collection and maps it.
    fs.handlers.fs_ensure_dir!({ dirPath: "/lib/notes/Botany" });
    stored = { C5: "notes/Botany" };
    await sync.load("/lib");
    const botany = screen.getByLabelText("Folder for Botany") as HTMLSelectElement;
    await waitFor(() => expect(botany.selectedOptions[0]?.textContent).toBe("Botany"));
  });

  it("says how to get the collections when no sync has listed any, and shows a refused save", async () => {
    const fs = memoryFiles({}, []);
    const { sync } = setup({
      ...fs.handlers,
      zotero_sync_status: () => ({ ...status({}), collections: [] }),
      zotero_sync_set_collection_folders: () => { throw "collection folder must be a relative path inside the library: ../out"; },
    });
    render(<ZoteroSyncSection sync={sync} root="/lib" />);
    expect(await screen.findByText(/No Zotero collections yet/)).toBeTruthy();
    expect(await sync.saveFolders("/lib", { C1: "../out" })).toBe(false);
    expect((await screen.findByRole("alert")).textContent).toMatch(/relative path inside the library/);
  });
});
