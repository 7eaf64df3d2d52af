import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import FolderPage from "./FolderPage";

afterEach(cleanup);

const F = "/lib/notes/Work";

// A folder of the notes tree over the file commands the page uses; null stands for a folder.
function mount(paths: Record<string, string | null>) {
  const files = new Map(Object.entries(paths));
  const tree = (dir: string, depth: number): unknown => ({ name: dir.split("/").pop(), path: dir, isDirectory: true,
    children: depth === 0 ? undefined : [...files.keys()].filter((p) => p.startsWith(`${dir}/`) && !p.slice(dir.length + 1).includes("/"))
      .map((p) => (files.get(p) === null ? tree(p, depth - 1) : { name: p.split("/").pop(), path: p, isDirectory: false })) });
  const { host, calls } = fakeHost({
    task_list: () => [], fs_ensure_dir: () => null,
    fs_list_dir_tree: (a) => tree(String(a.rootPath), Number((a.opts as { maxDepth: number }).maxDepth)),
    fs_create_dir: (a) => { if (files.has(String(a.dirPath))) throw `Already exists: ${String(a.dirPath)}`; files.set(String(a.dirPath), null); return null; },
    fs_create_file: (a) => { if (files.has(String(a.filePath))) throw "File exists (os error 17)"; files.set(String(a.filePath), ""); return null; },
    fs_write_text: (a) => { files.set(String(a.filePath), String(a.contents)); return null; },
  });
  const services = createServices(host, memoryKV());
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
  services.notes.store.set((n) => ({ ...n, notesDir: "/lib/notes" }));
  const page = (active: boolean) => <ServicesContext.Provider value={services}><FolderPage tabId="t" entityKey={F} active={active} /></ServicesContext.Provider>;
  const { rerender } = render(page(true));
  return { services, files, calls, show: (active: boolean) => rerender(page(active)) };
}

describe("a folder of the notes tree as a page", () => {
  it("lists a LaTeX project among the files, opens it in its space, and makes one", async () => {
    const { services, files } = mount({
      [F]: null, [`${F}/Thesis`]: null, [`${F}/Thesis/.workspace.space`]: "{}", [`${F}/Thesis/main.tex`]: "",
      [`${F}/Drafts`]: null, [`${F}/a.md`]: "", [`${F}/.universe-order.json`]: "[]",
    });
    await screen.findByText("Thesis");
    const labels = [...document.querySelectorAll(".folder-entry")].map((e) => e.textContent);
    // Folders first, then the files with the project among them; hidden files left out.
    expect(labels).toEqual(["DraftsFolder", "a.mdNote", "ThesisLaTeX project"]);
    fireEvent.click(screen.getByText("Thesis"));
    expect(services.tabs.active()).toMatchObject({ kind: "space", entityKey: `${F}/Thesis/.workspace.space` });

    fireEvent.click(screen.getByRole("button", { name: "New LaTeX project" }));
    fireEvent.change(screen.getByPlaceholderText("New LaTeX project"), { target: { value: "Talk" } });
    await act(async () => { fireEvent.click(screen.getByRole("button", { name: "Create" })); });
    await waitFor(() => expect(files.get(`${F}/Talk/.workspace.space`)).toContain('"solo": true'));
    expect(files.get(`${F}/Talk/main.tex`)).toContain("\\title{Talk}");
    await waitFor(() => expect(services.tabs.active()).toMatchObject({ kind: "space", entityKey: `${F}/Talk/.workspace.space` }));
  });

  it("reads its folder again when the page comes back to the front", async () => {
    const { files, show } = mount({ [F]: null, [`${F}/a.md`]: "" });
    await screen.findByText("a.md");
    show(false);
    files.set(`${F}/Shell.space`, "{}");
    show(true);
    expect(await screen.findByText("Shell.space")).toBeTruthy();
  });
});
