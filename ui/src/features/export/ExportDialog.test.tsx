import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import type { PaperRow } from "../../bridge/api";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { ExportDialog } from "./ExportDialog";
import { bibtexFor, citeKeys, defaultOutputName, linkedPaperIds, PREFS_KEY, readPrefs } from "./exportArgs";

afterEach(cleanup);

// Drawing needs a real canvas; the picture's bytes stand in for it.
vi.mock("../canvas/render", () => ({ renderCanvas: async () => ({ png: btoa("PNG"), svg: "<svg/>", width: 10, height: 10 }) }));

const paper = (id: string, authors: string[], year: number | null, title = "A title"): PaperRow => ({
  id, folderPath: `/lib/${id}`, pdfPath: null, arxivId: null, openreviewId: null, doi: "10.1/x", title, year, published: null,
  primaryCategory: null, venue: "Journal of Things", venueId: null, authors, tags: [], mainAttachmentKind: null, addedAt: null,
});

const status = (tool: string, source = "installed") => ({
  tool, source, path: source === "missing" ? null : `/usr/bin/${tool}`, version: source === "missing" ? null : "3.10.0", outdated: null,
  download: source === "missing" ? { version: "3.13", sizeBytes: 36101020 } : null, downloaded: false,
  needed: tool === "pandoc" ? "3.2" : "0.12", install: tool === "pandoc" ? PANDOC_HINT : "Install Typst 0.12 or newer.",
});
const PANDOC_HINT = "Install Pandoc 3.2 or newer (Debian 12's pandoc package is too old: take the .deb from pandoc.org/installing.html), then choose Look again.";

describe("export arguments", () => {
  it("reads the last choices, refusing what it does not know", () => {
    expect(readPrefs(null).format).toBe("docx");
    expect(readPrefs("{bad")).toEqual(readPrefs(null));
    expect(readPrefs(JSON.stringify({ format: "pdf", paperSize: "letter", toc: true, style: "apa" }))).toMatchObject({ format: "pdf", paperSize: "letter", toc: true, style: "apa" });
    expect(readPrefs(JSON.stringify({ format: "rtf", paperSize: "a3" }))).toMatchObject({ format: "docx", paperSize: "a4" });
  });

  it("finds the linked papers and gives them distinct keys and BibTeX", () => {
    expect(linkedPaperIds("See [a](pl://paper/P1) and [b](pl://paper/P2?page=3), [a again](pl://paper/P1#x).")).toEqual(["P1", "P2"]);
    const rows = [paper("P1", ["Smith, Jane"], 2020), paper("P2", ["Jane Smith"], 2020), paper("P3", [], null)];
    const keys = citeKeys(rows);
    expect([...keys.values()]).toEqual(["smith2020", "smith2020a", "paper"]);
    const bib = bibtexFor(rows[0], "smith2020");
    expect(bib).toContain("@article{smith2020,");
    expect(bib).toContain("author = {Smith, Jane}");
    expect(bib).toContain("year = {2020}");
    expect(defaultOutputName("Findings.md", "pdf")).toBe("Findings.pdf");
    expect(defaultOutputName("notes", "latex")).toBe("notes.tex");
  });
});

describe("the Export window", () => {
  function setup(handlers: Handlers, rows: PaperRow[] = [], markdown = "As in [x](pl://paper/P1).") {
    const { host, calls } = fakeHost({
      citation_styles_list: () => [{ id: "apa", title: "APA", shortTitle: "APA", note: false, numeric: false }],
      export_tools_status: () => [status("pandoc"), status("typst")],
      ...handlers,
    });
    const kv = memoryKV();
    const services = createServices(host, kv);
    services.papers.store.set((s) => ({ ...s, rows }));
    render(
      <ServicesContext.Provider value={services}>
        <ExportDialog source={{ kind: "markdown", markdown, baseDir: "/lib/notes", imageCaptions: true }}
          sourceName="Findings.md" sourceDir="/lib/notes" onClose={() => {}} />
      </ServicesContext.Provider>,
    );
    return { calls, kv };
  }

  it("exports with the linked paper cited, the destination chosen and the warnings shown", async () => {
    const { calls, kv } = setup({
      dialog_save_file: () => "/out/Findings.pdf",
      export_document: (a) => ({ output: (a.args as { output: string }).output, warnings: ["Couldn't find the image a.png."], mediaDir: null }),
    }, [paper("P1", ["Bar, Baz"], 2001)]);
    await waitFor(() => expect(screen.getByText("APA")).toBeTruthy());
    fireEvent.change(screen.getByLabelText("Format"), { target: { value: "pdf" } });
    fireEvent.change(screen.getByLabelText("Citation style"), { target: { value: "apa" } });
    fireEvent.change(screen.getByLabelText("Paper size"), { target: { value: "letter" } });
    fireEvent.click(screen.getByText("Export…"));
    await waitFor(() => expect(screen.getByTestId("export-done").textContent).toContain("Exported to /out/Findings.pdf."));
    expect(screen.getByText("Couldn't find the image a.png.")).toBeTruthy();
    const save = calls.find((c) => c.cmd === "dialog_save_file")!;
    expect((save.args.opts as { defaultPath: string }).defaultPath).toBe("/lib/notes/Findings.pdf");
    const args = calls.find((c) => c.cmd === "export_document")!.args.args as Record<string, unknown>;
    expect(args).toMatchObject({ format: "pdf", output: "/out/Findings.pdf", style: "apa", paperSize: "letter", citeKeys: { P1: "bar2001" } });
    expect(String(args.bibtex)).toContain("@article{bar2001,");
    expect(JSON.parse(kv.getItem(PREFS_KEY)!)).toMatchObject({ format: "pdf", style: "apa", paperSize: "letter" });
  });

  it("offers CSL files for a style and Word or OpenDocument files for a reference document, all files second", async () => {
    const { calls } = setup({ dialog_select_file: (a) => ((a.filters as { extensions: string[] }[])[0].extensions[0] === "csl" ? "/styles/ieee.csl" : "/tpl/reference.odt") });
    await waitFor(() => expect(screen.getByText("APA")).toBeTruthy());
    fireEvent.change(screen.getByLabelText("Citation style"), { target: { value: "__file" } });
    await waitFor(() => expect(screen.getByText("File: /styles/ieee.csl")).toBeTruthy());
    fireEvent.click(screen.getByText("Choose…"));
    await waitFor(() => expect(screen.getByText("Reference document: /tpl/reference.odt")).toBeTruthy());
    expect(calls.filter((c) => c.cmd === "dialog_select_file").map((c) => c.args)).toEqual([
      { filters: [{ name: "Citation styles (.csl)", extensions: ["csl"] }, { name: "All files", extensions: ["*"] }] },
      { filters: [{ name: "Reference documents (.docx, .odt)", extensions: ["docx", "odt"] }, { name: "All files", extensions: ["*"] }] },
    ]);
  });

  it("draws the canvases a note embeds into a stage folder of the export's own, and removes it when the export can't start", async () => {
    const canvas = JSON.stringify({ type: "excalidraw", version: 2, elements: [], appState: {}, files: {} });
    const files: Record<string, string> = { "/lib/notes/plan.excalidraw": canvas, "/lib/boards/map.excalidraw": canvas };
    const { calls } = setup({
      dialog_save_file: () => "/out/Findings.docx",
      export_stage_dir: () => "/tmp/orvanta-export/s1",
      export_stage_remove: () => null,
      fs_read_text: (a) => { const t = files[a.filePath as string]; if (t === undefined) throw "No such file"; return t; },
      fs_write_binary: () => null,
      export_document: (a) => ({ output: (a.args as { output: string }).output, warnings: [], mediaDir: null }),
    }, [], "Plan: ![[plan.excalidraw|The plan]]\n\nMap: ![map](../boards/map.excalidraw) and again ![[plan.excalidraw]].");
    await waitFor(() => expect(screen.getByText("APA")).toBeTruthy());
    fireEvent.click(screen.getByText("Export…"));
    await waitFor(() => expect(screen.getByTestId("export-done")).toBeTruthy());
    const source = (calls.find((c) => c.cmd === "export_document")!.args.args as { source: Record<string, unknown> }).source;
    expect(source).toMatchObject({ kind: "markdown", stageDir: "/tmp/orvanta-export/s1", baseDir: "/lib/notes" });
    expect(source.markdown).toBe("Plan: ![The plan](</tmp/orvanta-export/s1/canvas-1.png>)\n\nMap: ![map](</tmp/orvanta-export/s1/canvas-2.png>) and again ![](</tmp/orvanta-export/s1/canvas-1.png>).");
    expect(calls.filter((c) => c.cmd === "fs_write_binary").map((c) => [c.args.filePath, c.args.data]))
      .toEqual([["/tmp/orvanta-export/s1/canvas-1.png", [80, 78, 71]], ["/tmp/orvanta-export/s1/canvas-2.png", [80, 78, 71]]]);
    expect(calls.some((c) => c.cmd === "export_stage_remove")).toBe(false);
    // A canvas that can't be read stops the export before it starts, and its stage folder goes.
    delete files["/lib/boards/map.excalidraw"];
    fireEvent.click(screen.getByText("Export…"));
    expect((await screen.findByRole("alert")).textContent).toBe("The canvas map.excalidraw couldn't be read: No such file");
    expect(calls.filter((c) => c.cmd === "export_stage_remove").map((c) => c.args)).toEqual([{ dir: "/tmp/orvanta-export/s1" }]);
    expect(calls.filter((c) => c.cmd === "export_document")).toHaveLength(1);
  });

  it("asks for no stage folder when the note embeds no canvas", async () => {
    const { calls } = setup({ dialog_save_file: () => "/out/F.docx", export_document: (a) => ({ output: (a.args as { output: string }).output, warnings: [], mediaDir: null }) });
    await waitFor(() => expect(screen.getByText("APA")).toBeTruthy());
    fireEvent.click(screen.getByText("Export…"));
    await waitFor(() => expect(screen.getByTestId("export-done")).toBeTruthy());
    expect(calls.some((c) => c.cmd === "export_stage_dir")).toBe(false);
    expect((calls.find((c) => c.cmd === "export_document")!.args.args as { source: object }).source).not.toHaveProperty("stageDir");
  });

  it("offers the missing tool's download instead of a failing export, and shows a refusal", async () => {
    setup({
      export_tools_status: () => [status("pandoc", "missing"), status("typst")],
      dialog_save_file: () => "/out/x.docx",
      export_document: () => { throw "Export needs Pandoc, and none usable is on this computer."; },
    });
    await waitFor(() => expect(screen.getByTestId("export-missing-pandoc")).toBeTruthy());
    expect(screen.getByTestId("export-missing-pandoc").textContent).toBe("Pandoc 3.2 or newer is needed.Download Pandoc 3.13");
    expect((screen.getByText("Export…") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Download Pandoc 3.13")).toBeTruthy();
  });

  it("says which version is needed and how to install it where no download can succeed, and looks again when asked", async () => {
    let installed = false;
    setup({ export_tools_status: () => [installed ? status("pandoc") : { ...status("pandoc", "missing"), outdated: "2.17.1", download: null }, status("typst")] });
    await waitFor(() => expect(screen.getByTestId("export-missing-pandoc")).toBeTruthy());
    expect(screen.getByTestId("export-missing-pandoc").querySelector("span")!.textContent).toBe(`Pandoc 3.2 or newer is needed (version 2.17.1 was found). ${PANDOC_HINT}`);
    expect(screen.queryByText(/Download Pandoc/)).toBeNull();
    // The hint's "Look again" is a button of the window itself.
    installed = true;
    fireEvent.click(screen.getByText("Look again"));
    await waitFor(() => expect(screen.queryByTestId("export-missing-pandoc")).toBeNull());
  });

  it("shows the native side's error text", async () => {
    setup({ dialog_save_file: () => "/out/x.docx", export_document: () => { throw "The folder to save into doesn't exist."; } });
    await waitFor(() => expect((screen.getByText("Export…") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByText("Export…"));
    await waitFor(() => expect(screen.getByTestId("export-error").textContent).toBe("The folder to save into doesn't exist."));
  });
});
