import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { DocumentStore } from "../../stores/document";
import { QUITTING_EVENT } from "../../stores/startHealth";
import DocumentPage from "./DocumentPage";
import { fileStem, paperExportChoices } from "./PaperExport";

const slow = { timeout: 10_000 };
const paper = {
  id: "p1", folderPath: "papers/p1", pdfPath: null, arxivId: "2401.01234", openreviewId: null, doi: "10.1/x", title: "Quokka Graphs",
  year: 2024, venue: "SIGIR", venueId: null, abstract_: "We study quokka graphs.", authors: ["Ada Lovelace", "Alan Turing"],
  tags: ["graphs"], categories: ["cs.IR"], links: [],
};
const att = (id: string, path: string, order: number, isMain: boolean) =>
  ({ id, kind: "text", path, url: null, title: null, isMain, order, mimeType: null, addedAt: 0 });

function setup(over: Partial<Record<keyof typeof paper, unknown>> = {}, given?: { items: ReturnType<typeof att>[]; files: Record<string, string> },
  handlers: Handlers = {}) {
  let items = given?.items ?? [att("a1", "notes.txt", 0, true), att("a2", "summary.md", 1, false)];
  const files: Record<string, string> = given?.files ?? { "/lib/papers/p1/notes.txt": "First notes.", "/lib/papers/p1/summary.md": "A summary." };
  const { host, calls, emit } = fakeHost({
    task_list: () => [],
    shell_open_in_app_window: () => null,
    paper_get: () => ({ ...paper, ...over }),
    attachments_list: () => ({ items, synthesized: false }),
    attachments_set_main: (a) => {
      const id = (a.args as { attachmentId: string }).attachmentId;
      items = items.map((x) => ({ ...x, isMain: x.id === id }));
      return null;
    },
    paper_get_connections: () => ({ outgoing: [{ srcPaperId: "p1", dstCanon: "doi:10.2/y", dstPaperId: "p2", source: "references", dstKind: "doi", dstLabel: "Wombat Trees", dstYear: 2020 }], incoming: [] }),
    fs_exists: (a) => (a.filePath as string) in files,
    shell_open_path: () => null,
    dialog_select_file: () => "/home/ana/Downloads/Quokka Graphs.pdf",
    attachments_add: (a) => {
      const { args } = a as { args: { localPath?: string } };
      items = [...items, att("a3", (args.localPath ?? "").split("/").pop()!, 2, false)];
      return items[2];
    },
    fs_read_text: (a) => files[a.filePath as string],
    ...handlers,
  });
  const services = createServices(host, memoryKV());
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
  render(<ServicesContext.Provider value={services}><DocumentPage tabId="t1" entityKey="p1" active /></ServicesContext.Provider>);
  return { services, calls, emit };
}

afterEach(cleanup);

describe("the Document page", () => {
  it("shows the details, the main attachment's text and the processing of this paper", async () => {
    const { emit, calls } = setup();
    expect(await screen.findByText("Quokka Graphs", {}, slow)).toBeTruthy();
    expect(screen.getByText("Ada Lovelace, Alan Turing")).toBeTruthy();
    expect(screen.getByText("10.1/x").getAttribute("href")).toBe("https://doi.org/10.1/x");
    fireEvent.click(screen.getByText("2401.01234"));
    await waitFor(() => expect(calls.find((c) => c.cmd === "shell_open_in_app_window")?.args).toEqual({ url: "https://arxiv.org/abs/2401.01234" }));
    expect(await screen.findByText("First notes.", {}, slow)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open externally" }));
    await waitFor(() => expect(calls.find((c) => c.cmd === "shell_open_path")?.args).toEqual({ path: "/lib/papers/p1/notes.txt" }));
    act(() => emit("pipeline:progress", { batchId: 1, phase: "references", paperId: "p1", completed: 0, total: 1 }));
    act(() => emit("pipeline:progress", { batchId: 1, phase: "text", paperId: "other", completed: 0, total: 1 }));
    expect(screen.getByText("Processing: references (0 of 1)")).toBeTruthy();
  }, 30_000);

  it("edits the author list: the names, one a line, replace the paper's authors and the details reload", async () => {
    let authors = ["Ada Lovelace", "Alan Turing"];
    const { calls } = setup({}, undefined, {
      paper_get: () => ({ ...paper, authors }),
      paper_set_authors: (a) => {
        authors = (a.args as { authors: string[] }).authors;
        return null;
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Edit authors" }, slow));
    const box = screen.getByLabelText("Authors, one a line") as HTMLTextAreaElement;
    expect(box.value).toBe("Ada Lovelace\nAlan Turing");
    fireEvent.change(box, { target: { value: "Grace Hopper\n  \nAda Lovelace " } });
    fireEvent.click(screen.getByRole("button", { name: "Save authors" }));
    expect(await screen.findByText("Grace Hopper, Ada Lovelace", {}, slow)).toBeTruthy();
    expect(calls.find((c) => c.cmd === "paper_set_authors")!.args.args).toEqual({ rootPath: "/lib", paperId: "p1", authors: ["Grace Hopper", "Ada Lovelace"] });
  }, 30_000);

  it("reads the main attachment's text aloud when the Kokoro voice is installed", async () => {
    const { calls } = setup({}, undefined, {
      tts_assets_installed: () => ({ models: ["model.onnx"], voices: ["af_heart"] }),
      tts_system_speak: () => Promise.reject("The system voice bridge is Android-only."),
      tts_play_open: () => ({ sampleRate: 48000, warning: null }),
      tts_play_synth: () => 0.4,
      tts_play_end: () => null,
    });
    await screen.findByText("First notes.", {}, slow);
    fireEvent.click(await screen.findByRole("button", { name: "Read aloud" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "tts_play_end")).toBe(true));
    expect(calls.filter((c) => c.cmd === "tts_play_synth").map((c) => (c.args.args as { text: string }).text)).toEqual(["First notes."]);
  }, 30_000);

  it("offers no read-aloud without the Kokoro voice", async () => {
    setup({}, undefined, { tts_assets_installed: () => ({ models: [], voices: [] }) });
    await screen.findByText("First notes.", {}, slow);
    expect(screen.queryByRole("button", { name: "Read aloud" })).toBeNull();
  }, 30_000);

  it("makes another attachment the main one and shows it", async () => {
    const { calls } = setup();
    await screen.findByText("First notes.", {}, slow);
    fireEvent.click(screen.getByRole("tab", { name: "Attachments" }));
    const buttons = screen.getAllByRole("button", { name: "Make main" }) as HTMLButtonElement[];
    expect(buttons.map((b) => b.disabled)).toEqual([true, false]);
    fireEvent.click(buttons[1]);
    expect(await screen.findByText("A summary.", {}, slow)).toBeTruthy();
    expect(calls.find((c) => c.cmd === "attachments_set_main")?.args).toEqual({ args: { folderPath: "/lib/papers/p1", attachmentId: "a2" } });
  }, 30_000);

  it("adds an attachment picked in the desktop's file dialog, not a typed path", async () => {
    const { calls } = setup();
    await screen.findByText("First notes.", {}, slow);
    fireEvent.click(screen.getByRole("tab", { name: "Attachments" }));
    fireEvent.click(screen.getByRole("button", { name: "Add attachment" }));
    expect(screen.queryByText("File (full path)")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Choose file…" }));
    expect(await screen.findByText("Quokka Graphs.pdf", {}, slow)).toBeTruthy();
    expect(calls.find((c) => c.cmd === "dialog_select_file")?.args).toEqual({ filters: [{ name: "PDF", extensions: ["pdf"] }] });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "attachments_add")).toBe(true));
    expect(JSON.stringify(calls.find((c) => c.cmd === "attachments_add")?.args)).toContain("/home/ana/Downloads/Quokka Graphs.pdf");
  }, 30_000);

  it("copies a code repository into the paper's folder without its history, and says why when git refuses", async () => {
    let answer = { stdout: "", stderr: "Cloning into 'quokka'...\nfatal: repository 'https://github.com/ana/nope/' not found\n", exitCode: 128, gitMissing: false };
    const { calls, services } = setup({}, undefined, { git_clone_no_history: () => answer });
    await screen.findByText("First notes.", {}, slow);
    fireEvent.click(screen.getByRole("tab", { name: "Attachments" }));
    fireEvent.click(screen.getByRole("button", { name: "Add code repository…" }));
    fireEvent.change(screen.getByLabelText("Repository address"), { target: { value: " https://github.com/ana/nope.git " } });
    expect((screen.getByLabelText("Folder name") as HTMLInputElement).placeholder).toBe("nope");
    fireEvent.click(screen.getByRole("button", { name: "Copy into the paper's folder" }));
    expect((await screen.findByRole("alert", {}, slow)).textContent).toBe("The repository could not be copied: fatal: repository 'https://github.com/ana/nope/' not found");
    expect(calls.find((c) => c.cmd === "git_clone_no_history")?.args).toEqual({ destDir: "/lib/papers/p1", repoUrl: "https://github.com/ana/nope.git", folderName: "nope" });
    answer = { ...answer, stderr: "", exitCode: 0 };
    fireEvent.change(screen.getByLabelText("Folder name"), { target: { value: "code" } });
    fireEvent.click(screen.getByRole("button", { name: "Copy into the paper's folder" }));
    await waitFor(() => expect(screen.queryByRole("form", { name: "Add code repository" })).toBeNull());
    expect(calls.filter((c) => c.cmd === "git_clone_no_history").pop()?.args).toMatchObject({ folderName: "code" });
    expect(services.notices.store.get().items.map((n) => n.title)).toContain("The repository is in the paper's folder as “code”");
  }, 30_000);

  it("puts another file in place of the main attachment's and shows the new text", async () => {
    const files: Record<string, string> = { "/lib/papers/p1/notes.txt": "First notes.", "/lib/papers/p1/summary.md": "A summary." };
    const { calls } = setup({}, { items: [att("a1", "notes.txt", 0, true), att("a2", "summary.md", 1, false)], files }, {
      dialog_select_file: () => "/home/ana/notes-v2.txt",
      attachments_replace_file: () => { files["/lib/papers/p1/notes.txt"] = "Second notes."; return att("a1", "notes.txt", 0, true); },
    });
    await screen.findByText("First notes.", {}, slow);
    fireEvent.click(screen.getByRole("tab", { name: "Attachments" }));
    fireEvent.click(screen.getAllByRole("button", { name: "Replace…" })[0]);
    await waitFor(() => expect(calls.find((c) => c.cmd === "attachments_replace_file")?.args).toEqual({ args: { folderPath: "/lib/papers/p1", attachmentId: "a1", localPath: "/home/ana/notes-v2.txt" } }));
    expect(calls.find((c) => c.cmd === "dialog_select_file")?.args).toEqual({ filters: [{ name: "Text", extensions: ["txt"] }] });
    fireEvent.click(screen.getByRole("tab", { name: "Details" }));
    expect(await screen.findByText("Second notes.", {}, slow)).toBeTruthy();
  }, 30_000);

  it("links a paper without an arXiv id to its arXiv entry, and shows why when that fails", async () => {
    type Answer = { ok: boolean; arxivId: string | null; downloadedPdf: boolean; metadataPath: string | null; error: string | null; code: string | null };
    let answer: Answer = { ok: false, arxivId: null, downloadedPdf: false, metadataPath: null, error: "No arXiv entry has the id 2401.99999.", code: "not-found" };
    const { calls, services } = setup({ arxivId: null }, undefined, { paper_attach_arxiv: () => answer });
    fireEvent.click(await screen.findByRole("button", { name: "Attach arXiv" }, slow));
    fireEvent.change(screen.getByLabelText("arXiv link or id"), { target: { value: " 2401.99999 " } });
    fireEvent.click(screen.getByRole("button", { name: "Attach" }));
    expect((await screen.findByRole("alert")).textContent).toBe("No arXiv entry has the id 2401.99999.");
    expect(calls.find((c) => c.cmd === "paper_attach_arxiv")?.args).toEqual({ args: { rootPath: "/lib", paperId: "p1", urlOrId: "2401.99999" } });
    answer = { ok: true, arxivId: "2401.01234", downloadedPdf: true, metadataPath: "/lib/papers/p1/metadata.yaml", error: null, code: null };
    fireEvent.change(screen.getByLabelText("arXiv link or id"), { target: { value: "2401.01234" } });
    fireEvent.click(screen.getByRole("button", { name: "Attach" }));
    await waitFor(() => expect(services.notices.store.get().items.map((n) => n.title)).toContain("arXiv metadata and PDF attached"));
    expect(screen.queryByLabelText("arXiv link or id")).toBeNull();
  }, 30_000);

  it("opens a connected paper of the library in its own tab", async () => {
    const { services } = setup();
    await screen.findByText("Quokka Graphs", {}, slow);
    fireEvent.click(screen.getByRole("tab", { name: "Connections" }));
    fireEvent.click(await screen.findByRole("button", { name: "Wombat Trees" }, slow));
    await waitFor(() => expect(services.tabs.store.get().tabs.some((t) => t.kind === "paper" && t.entityKey === "p2")).toBe(true));
  }, 30_000);
});

describe("the Document page's OCR", () => {
  const cases: { name: string; answer: () => unknown; level: string; title: string; body?: string }[] = [
    { name: "this platform's fixed answer is a notice that the feature is missing here", answer: () => { throw "OCR is only available on macOS and iOS"; },
      level: "info", title: "Text recognition isn't available on this platform", body: "OCR is only available on macOS and iOS" },
    { name: "any other refusal is a failure, with the native text", answer: () => { throw "invalid args `args` for command `ocr_document`: missing field `paperId`"; },
      level: "error", title: "The document's text was not recognised", body: "invalid args `args` for command `ocr_document`: missing field `paperId`" },
    { name: "a recognition that ran says so", answer: () => null, level: "success", title: "The document's text was recognised" },
  ];
  it.each(cases)("$name", async ({ answer, level, title, body }) => {
    let finish: () => void = () => {};
    const { calls, services } = setup({}, undefined, {
      ocr_document: () => new Promise<void>((resolve) => { finish = resolve; }).then(answer),
    });
    await screen.findByText("First notes.", {}, slow);
    const button = screen.getByRole("button", { name: "OCR" });
    fireEvent.click(button);
    await waitFor(() => expect(calls.find((c) => c.cmd === "ocr_document")?.args).toEqual({ args: { rootPath: "/lib", paperId: "p1" } }));
    expect((screen.getByRole("button", { name: "Recognising…" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => finish());
    await waitFor(() => expect(services.notices.store.get().items.length).toBe(1));
    const notice = services.notices.store.get().items[0];
    expect(notice).toMatchObject({ level, source: "Document", title });
    if (body) expect(notice.body).toBe(body);
    // The paper itself is fine: its view shows no error.
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("First notes.")).toBeTruthy();
    // The button comes back in the render after the notice, once the call has returned.
    expect((await screen.findByRole("button", { name: "OCR" }, slow) as HTMLButtonElement).disabled).toBe(false);
  }, 30_000);
});

describe("the Document page and the quit", () => {
  afterEach(() => { vi.restoreAllMocks(); });

  it("writes the reading position at once when the program quits, as when the page hides", async () => {
    const flushed = vi.spyOn(DocumentStore.prototype, "flushReading");
    const { emit } = setup();
    await screen.findByText("First notes.", {}, slow);
    expect(flushed).not.toHaveBeenCalled();
    act(() => emit(QUITTING_EVENT, null));
    expect(flushed).toHaveBeenCalledTimes(1);
  });
});

describe("a document imported by a DOI that found nothing", () => {
  it("says so with the DOI, and a found one says nothing", async () => {
    setup({ title: "Untitled (doi:10.1/typo)", doi: "10.1/typo", abstract_: null });
    const warning = await screen.findByText(/no catalogue record yet for doi:10\.1\/typo/, {}, slow);
    expect(warning.id).toBe("doc-doi-warning");
    cleanup();
    setup();
    await screen.findByText("Quokka Graphs", {}, slow);
    expect(document.getElementById("doc-doi-warning")).toBeNull();
  });
});

describe("the Document page's Export", () => {
  const tools = () => ["pandoc", "typst"].map((tool) => ({
    tool, source: "installed", path: `/usr/bin/${tool}`, version: "3.10.0", outdated: null, download: null, downloaded: false, needed: "3.2", install: "",
  }));
  const exporting = (saved: string) => ({
    export_tools_status: tools,
    citation_styles_list: () => [],
    dialog_save_file: () => saved,
    export_document: (a: Record<string, unknown>) => ({ output: (a.args as { output: string }).output, warnings: [], mediaDir: null }),
  });

  it("exports the paper's notes with the papers they link to cited, or its document file", async () => {
    const { calls, services } = setup({}, {
      items: [{ ...att("a1", "draft.docx", 0, true), kind: "docx" }],
      files: { "/lib/papers/p1/notes.md": "Compare [the other](pl://paper/p2).\n" },
    }, exporting("/out/Quokka Graphs (notes).docx"));
    services.papers.store.set((s) => ({ ...s, rows: [{
      id: "p2", folderPath: "papers/p2", pdfPath: null, arxivId: null, openreviewId: null, doi: null, title: "Wombat Trees", year: 2020, published: null,
      primaryCategory: null, venue: null, venueId: null, authors: ["Grace Hopper"], tags: [], mainAttachmentKind: null, addedAt: null,
    }] }));
    await screen.findByText("Quokka Graphs", {}, slow);
    fireEvent.click(screen.getByRole("button", { name: "Export…" }));
    const source = await screen.findByLabelText("Source", {}, slow) as HTMLSelectElement;
    expect([...source.options].map((o) => o.textContent)).toEqual(["My notes on this paper", "The document file (draft.docx)"]);
    const run = () => fireEvent.click(document.getElementById("export-run")!);
    await waitFor(() => expect((document.getElementById("export-run") as HTMLButtonElement).disabled).toBe(false));
    run();
    await waitFor(() => expect(calls.filter((c) => c.cmd === "export_document")).toHaveLength(1));
    const save = calls.find((c) => c.cmd === "dialog_save_file")!;
    expect((save.args.opts as { defaultPath: string }).defaultPath).toBe("Quokka Graphs (notes).docx");
    const first = calls.find((c) => c.cmd === "export_document")!.args.args as Record<string, unknown>;
    expect(first.source).toEqual({ kind: "markdown", markdown: "Compare [the other](pl://paper/p2).\n", baseDir: "/lib/papers/p1", imageCaptions: true });
    expect(first.citeKeys).toEqual({ p2: "hopper2020" });
    expect(String(first.bibtex)).toContain("@article{hopper2020,");

    fireEvent.change(source, { target: { value: "file" } });
    run();
    await waitFor(() => expect(calls.filter((c) => c.cmd === "export_document")).toHaveLength(2));
    const second = calls.filter((c) => c.cmd === "export_document")[1].args.args as Record<string, unknown>;
    expect(second.source).toEqual({ kind: "file", path: "/lib/papers/p1/draft.docx" });
    expect(second.bibtex).toBeNull();
  }, 30_000);

  it("says why a paper with only a PDF and no notes has nothing to export, and opens its notes", async () => {
    const { calls, services } = setup({}, { items: [{ ...att("a1", "paper.pdf", 0, true), kind: "pdf" }], files: { "/lib/papers/p1/notes.md": "  \n" } },
      { ...exporting("/out/x.docx"), fs_read_binary: () => new Uint8Array() });
    await screen.findByText("Quokka Graphs", {}, slow);
    fireEvent.click(screen.getByRole("button", { name: "Export…" }));
    expect((await screen.findByTestId("export-nothing", {}, slow)).textContent).toContain("a PDF cannot be converted");
    expect((document.getElementById("export-run") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Write notes" }));
    await waitFor(() => expect(services.tabs.store.get().tabs.some((t) => t.kind === "note" && t.entityKey === "/lib/papers/p1/notes.md")).toBe(true));
    expect(screen.queryByTestId("export-nothing")).toBeNull();
    expect(calls.some((c) => c.cmd === "export_document")).toBe(false);
  }, 30_000);
});

describe("what of a paper can be exported", () => {
  const fs = (files: Record<string, string>) => ({ exists: async (p: string) => p in files, readText: async (p: string) => files[p] });
  it.each([
    ["a Word file", "draft.docx", "docx", { kind: "file", path: "/f/draft.docx" }],
    ["a LaTeX file, as a project", "src/main.TEX", "latex", { kind: "latex", mainFile: "/f/src/main.TEX" }],
    ["a PDF", "paper.pdf", "pdf", null],
    ["an image", "figure.png", "image", null],
    ["a file without extension", "README", "text", null],
  ])("%s", async (_name, path, kind, want) => {
    const got = await paperExportChoices(fs({}), "/f", "T", [{ ...att("a1", path, 0, true), kind } as never]);
    expect(got.map((c) => c.source)).toEqual(want ? [want] : []);
  });

  it("takes notes only when they hold text, and names the output after the title", async () => {
    expect(await paperExportChoices(fs({ "/f/notes.md": "\n\t" }), "/f", "T", [])).toEqual([]);
    const [notes] = await paperExportChoices(fs({ "/f/notes.md": "# Hi" }), "/f", "A/B: \"C\"?", []);
    expect(notes.sourceName).toBe("A B C (notes).md");
    expect(fileStem("  ")).toBe("Untitled document");
  });

  it("carries the paper's highlights and its notes on the PDF after the notes, in page order", async () => {
    const annotations = JSON.stringify({
      highlights: [
        { id: "h2", areas: [{ pageIndex: 4, left: 1, top: 50, width: 5, height: 1 }], quote: "Later *quote*", color: "#ffe066", comment: "Why?", createdAt: 2 },
        { id: "h1", areas: [{ pageIndex: 0, left: 1, top: 10, width: 5, height: 1 }], quote: "First\nquote", color: "yellow", createdAt: 1 },
        { id: "h0", areas: [{ pageIndex: 1, left: 1, top: 10, width: 5, height: 1 }], quote: "  ", color: "yellow", createdAt: 1 },
      ],
      freeText: [{ id: "n1", pageIndex: 2, x: 10, y: 10, text: "Check the table", createdAt: 3 }],
    });
    const want = "## Highlights\n\n> First quote\n>\n> Page 1\n\nNote on page 3: Check the table\n\n"
      + "> Later \\*quote\\*\n>\n> Page 5\n\nWhy?\n";
    const [both] = await paperExportChoices(fs({ "/f/notes.md": "# Mine\n\n", "/f/annotations.json": annotations }), "/f", "T", []);
    expect(both.label).toBe("My notes and highlights on this paper");
    expect(both.source).toEqual({ kind: "markdown", markdown: "# Mine\n\n" + want, baseDir: "/f", imageCaptions: true });
    const [only] = await paperExportChoices(fs({ "/f/annotations.json": annotations }), "/f", "T", []);
    expect(only.label).toBe("My highlights on this paper");
    expect(only.source).toMatchObject({ markdown: want });
    // Unreadable or empty annotations add nothing.
    expect(await paperExportChoices(fs({ "/f/annotations.json": "{broken" }), "/f", "T", [])).toEqual([]);
    const [plain] = await paperExportChoices(fs({ "/f/notes.md": "# Hi", "/f/annotations.json": "{\"highlights\": []}" }), "/f", "T", []);
    expect(plain).toMatchObject({ label: "My notes on this paper", source: { markdown: "# Hi" } });
  });
});
