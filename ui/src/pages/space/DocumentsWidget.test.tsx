import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import { DocumentsWidget, fileView } from "./DocumentsWidget";

afterEach(cleanup);

describe("the documents widget", () => {
  it("knows which page shows a file", () => {
    expect(fileView("/l/notes/a.md")).toEqual({ page: "note" });
    expect(fileView("/l/notes/b.kanban")).toEqual({ page: "kanban" });
    expect(fileView("/l/paper/main.tex")).toEqual({ text: true });
    expect(fileView("/l/Makefile")).toEqual({ text: true });
    expect(fileView("/l/paper/figure.png")).toBeNull();
  });

  it("lists the folder, opens a text file in the editor and saves it with Ctrl+S", async () => {
    const writes: [string, string][] = [];
    const configs: Record<string, unknown>[] = [];
    const { host } = fakeHost({
      task_list: () => [],
      fs_list_dir_tree: () => ({ name: "lib", path: "/lib", isDirectory: true, children: [
        { name: "paper", path: "/lib/paper", isDirectory: true, children: [{ name: "main.tex", path: "/lib/paper/main.tex", isDirectory: false }] },
        { name: "README.txt", path: "/lib/README.txt", isDirectory: false },
      ] }),
      fs_read_text: (a: Record<string, unknown>) => (a.filePath === "/lib/paper/main.tex" ? "\\section{Intro}" : ""),
      fs_write_text: (a: Record<string, unknown>) => { writes.push([String(a.filePath), String(a.contents)]); return null; },
    });
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    render(<ServicesContext.Provider value={services}><DocumentsWidget tabId="t" rootPath={null} activeFile={null} showTree active onConfig={(p) => configs.push(p)} /></ServicesContext.Provider>);
    expect((await screen.findAllByRole("treeitem")).map((e) => e.textContent)).toEqual(["paper", "README.txt"]);
    fireEvent.click(screen.getByText("paper"));
    fireEvent.click(await screen.findByText("main.tex"));
    expect(configs).toEqual([{ activeFile: "/lib/paper/main.tex" }]);
    const area = await screen.findByLabelText("Contents of main.tex");
    expect((area as HTMLTextAreaElement).value).toBe("\\section{Intro}");
    fireEvent.change(area, { target: { value: "\\section{Introduction}" } });
    fireEvent.keyDown(area, { key: "s", ctrlKey: true });
    await waitFor(() => expect(writes).toEqual([["/lib/paper/main.tex", "\\section{Introduction}"]]));
  });
});
