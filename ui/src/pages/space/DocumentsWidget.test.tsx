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

  it("names the library's paper folders by their papers' titles", async () => {
    const id = "0b5c7e1a-3f2d-4c8e-9a41-6d2e8f0c1b23";
    const { host } = fakeHost({
      task_list: () => [],
      fs_list_dir_tree: () => ({ name: "lib", path: "/lib", isDirectory: true, children: [
        { name: id, path: `/lib/${id}`, isDirectory: true, children: [] },
        { name: "notes", path: "/lib/notes", isDirectory: true, children: [] },
      ] }),
    });
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    services.papers.store.set((s) => ({ ...s, root: "/lib", rows: [{ id, title: "Attention Is All You Need" } as never] }));
    render(<ServicesContext.Provider value={services}><DocumentsWidget tabId="t" rootPath={null} activeFile={null} showTree active /></ServicesContext.Provider>);
    expect((await screen.findAllByRole("treeitem")).map((e) => e.textContent)).toEqual(["Attention Is All You Need", "notes"]);
  });

  it("builds a .tex file with the widget's engine, lists the error lines and puts the caret on one", async () => {
    const source = "\\documentclass{article}\n\\begin{document}\n\\undefinedthing\n\\end{document}\n";
    const { host, calls } = fakeHost({
      task_list: () => [],
      fs_list_dir_tree: () => ({ name: "p", path: "/p", isDirectory: true, children: [{ name: "main.tex", path: "/p/main.tex", isDirectory: false }] }),
      fs_read_text: () => source,
      latex_collect_references: () => [{ citeKey: "knuth84", title: "The TeXbook" }],
      latex_compile: () => ({ ok: false, exitCode: 12, pdfPath: null, pdfFresh: false, log: "./main.tex:3: Undefined control sequence.\n", durationMs: 800,
        command: "latexmk -lualatex -interaction=nonstopmode -halt-on-error -file-line-error -synctex=1 main.tex" }),
    });
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/p", status: "open" }));
    render(<ServicesContext.Provider value={services}>
      <DocumentsWidget tabId="t" rootPath="/p" activeFile="/p/main.tex" showTree active config={{ engine: "lualatex" }} />
    </ServicesContext.Provider>);
    const area = (await screen.findByLabelText("Contents of main.tex")) as HTMLTextAreaElement;
    await waitFor(() => expect(area.value).toBe(source));
    fireEvent.click(screen.getByText("Build"));
    await waitFor(() => expect(screen.getByTestId("latex-status").textContent).toBe("The build failed: 1 error."));
    expect(calls.find((c) => c.cmd === "latex_compile")!.args).toEqual({ opts: { projectDir: "/p", mainFile: "/p/main.tex", engine: "lualatex" } });
    fireEvent.click(await screen.findByText("main.tex:3"));
    await waitFor(() => expect(area.selectionStart).toBe(source.indexOf("\\undefinedthing")));
    // A citation key of the project goes in at the caret.
    fireEvent.change(screen.getByLabelText("Insert a citation"), { target: { value: "knuth84" } });
    await waitFor(() => expect(area.value).toContain("\\cite{knuth84}"));
  });
  it("opens the references panel beside the preview, cites from it, and keeps its width in its range", async () => {
    const kv = memoryKV();
    const { host } = fakeHost({
      task_list: () => [],
      fs_list_dir_tree: () => ({ name: "p", path: "/p", isDirectory: true, children: [{ name: "main.tex", path: "/p/main.tex", isDirectory: false }] }),
      fs_read_text: () => "x",
      latex_collect_references: () => [{ citeKey: "knuth84", title: "The TeXbook" }],
    });
    const services = createServices(host, kv);
    services.library.store.set((s) => ({ ...s, root: "/p", status: "open" }));
    const view = () => render(<ServicesContext.Provider value={services}>
      <DocumentsWidget tabId="t" rootPath="/p" activeFile="/p/main.tex" showTree active config={{}} />
    </ServicesContext.Provider>);
    view();
    const area = (await screen.findByLabelText("Contents of main.tex")) as HTMLTextAreaElement;
    await waitFor(() => expect(area.value).toBe("x"));
    fireEvent.click(screen.getByRole("button", { name: "References" }));
    const panel = screen.getByRole("complementary", { name: "References" });
    expect(panel.style.width).toBe("380px");
    fireEvent.click(await screen.findByText("knuth84"));
    await waitFor(() => expect(area.value).toContain("\\cite{knuth84}"));
    const handle = screen.getByRole("separator", { name: "Resize the references panel" });
    // The handle is on the panel's left edge: the left arrow widens it.
    fireEvent.keyDown(handle, { key: "ArrowLeft", shiftKey: true });
    expect(kv.getItem("latex.refsPanel.width.v1")).toBe("444");
    for (let i = 0; i < 10; i++) fireEvent.keyDown(handle, { key: "ArrowLeft", shiftKey: true });
    expect(kv.getItem("latex.refsPanel.width.v1")).toBe("680");
    cleanup();
    kv.setItem("latex.refsPanel.width.v1", "10");
    view();
    fireEvent.click(await screen.findByRole("button", { name: "References" }));
    expect(screen.getByRole("complementary", { name: "References" }).style.width).toBe("260px");
    fireEvent.keyDown(screen.getByRole("separator", { name: "Resize the references panel" }), { key: "Home" });
    expect(kv.getItem("latex.refsPanel.width.v1")).toBeNull();
  });
  it("shows the built PDF without highlight or note controls, which a rebuilt PDF could not keep", async () => {
    const { host } = fakeHost({
      task_list: () => [],
      fs_list_dir_tree: () => ({ name: "p", path: "/p", isDirectory: true, children: [{ name: "main.tex", path: "/p/main.tex", isDirectory: false }] }),
      fs_read_text: () => "\\documentclass{article}\n",
      fs_read_binary: () => new Uint8Array([37, 80, 68, 70]),
      latex_collect_references: () => [],
      latex_compile: () => ({ ok: true, exitCode: 0, pdfPath: "/p/main.pdf", pdfFresh: true, log: "", durationMs: 800, command: "latexmk -pdf main.tex" }),
    });
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/p", status: "open" }));
    render(<ServicesContext.Provider value={services}>
      <DocumentsWidget tabId="t" rootPath="/p" activeFile="/p/main.tex" showTree active config={{}} />
    </ServicesContext.Provider>);
    await screen.findByLabelText("Contents of main.tex");
    fireEvent.click(screen.getByText("Build"));
    await screen.findByRole("toolbar", { name: "Document view" });
    expect(screen.getByRole("button", { name: "Zoom in" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Highlight" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Note" })).toBeNull();
  });
});
