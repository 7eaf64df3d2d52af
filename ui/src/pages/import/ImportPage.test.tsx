import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import ImportPage from "./ImportPage";
import { peekIdentifier, type PeekItem } from "./ImportPeek";
import { deliverNativeDrop } from "../../stores/nativeDrops";

const ROOT = "/lib";

function mount(handlers: Handlers, kv = memoryKV()) {
  const { host, calls } = fakeHost({ task_list: () => [], fs_list_dir_tree: () => null, ...handlers });
  const services = createServices(host, kv);
  services.library.store.set((s) => ({ ...s, root: ROOT, status: "open" }));
  const opened: [string, string][] = [];
  const open = services.tabs.open.bind(services.tabs);
  services.tabs.open = ((kind: Parameters<typeof open>[0], key: string, ...rest: unknown[]) => {
    opened.push([kind, key]);
    return (open as (...a: unknown[]) => unknown)(kind, key, ...rest);
  }) as typeof services.tabs.open;
  render(<ServicesContext.Provider value={services}><ImportPage tabId="t1" entityKey="main" active /></ServicesContext.Provider>);
  return { calls, opened, services };
}

afterEach(cleanup);

describe("the Import page", { timeout: 20_000 }, () => {
  it("imports a vault with the chosen options and shows what happened, grouped by kind", async () => {
    const { calls, opened } = mount({
      obsidian_import: () => ({
        jobId: 1, importedNotes: 12, mergedNotes: 2, copiedAttachments: 5, skipped: 1, destPath: "/lib/notes/Archive/Vault",
        issues: [
          { kind: "unresolved_wikilink", source: "a.md", detail: "could not resolve `[[x]]`" },
          { kind: "unresolved_wikilink", source: "b.md", detail: "could not resolve `[[y]]`" },
          { kind: "oversize", source: "big.png", detail: "52428801 bytes exceeds the 50 MB limit" },
        ],
      }),
    });
    fireEvent.change(await screen.findByLabelText("Vault folder"), { target: { value: "/home/ana/Vault" } });
    fireEvent.change(screen.getAllByLabelText(/Into notes/)[0], { target: { value: "Archive" } });
    fireEvent.click(screen.getByLabelText(/Merge a note whose front matter/));
    fireEvent.click(screen.getByRole("button", { name: "Import vault" }));
    expect(await screen.findByText("12 imported")).toBeTruthy();
    const call = calls.find((c) => c.cmd === "obsidian_import")!;
    expect(call.args.args).toEqual({
      vaultPath: "/home/ana/Vault", rootPath: ROOT, destSubpath: "Archive",
      options: { convertWikilinks: true, copyAttachments: true, convertCalloutsAndMath: true, stripComments: true, mergeIntoPapers: true, keepObsidianSyntax: false },
    });
    expect(String(call.args.channel)).toMatch(/^__CHANNEL__:\d+$/);
    expect(screen.getByText("2 merged into papers")).toBeTruthy();
    const groups = [...document.querySelectorAll(".import-issues details")].map((d) => d.getAttribute("data-kind"));
    expect(groups).toEqual(["unresolved_wikilink", "oversize"]);
    // The names the importer quotes read as code, not with their backticks.
    const first = document.querySelector(".import-issue-list li")!;
    expect(first.textContent).toBe("a.md could not resolve [[x]]");
    expect(first.querySelector("code")?.textContent).toBe("[[x]]");
    fireEvent.click(screen.getByRole("button", { name: "Show in notes" }));
    expect(opened).toContainEqual(["folder", "/lib/notes/Archive/Vault"]);
  });

  it("says when the import replaced an interrupted one of the same vault, and only then", async () => {
    let replaced = 1;
    mount({
      obsidian_import: () => ({
        jobId: 2, importedNotes: 901, mergedNotes: 0, copiedAttachments: 0, skipped: 0, destPath: "/lib/notes/Vault",
        issues: [], replacedUnfinished: replaced,
      }),
    });
    fireEvent.change(await screen.findByLabelText("Vault folder"), { target: { value: "/home/ana/Vault" } });
    fireEvent.click(screen.getByRole("button", { name: "Import vault" }));
    expect(await screen.findByText("901 imported")).toBeTruthy();
    expect(screen.getByTestId("import-replaced").textContent).toMatch(/earlier import of this vault was interrupted/);
    replaced = 0;
    fireEvent.click(screen.getByRole("button", { name: "Import vault" }));
    await waitFor(() => expect(screen.queryByTestId("import-replaced")).toBeNull());
  });

  it("refuses a sub-folder that climbs out before asking the native side, and shows its errors", async () => {
    const { calls } = mount({ notion_import: () => { throw "Notion export folder does not exist: /nope"; } });
    fireEvent.change(await screen.findByLabelText("Export folder or .zip"), { target: { value: "/nope" } });
    const sub = screen.getAllByLabelText(/Into notes/)[1];
    fireEvent.change(sub, { target: { value: "../up" } });
    expect(screen.getByText(/plain folder names/)).toBeTruthy();
    expect((screen.getByRole("button", { name: "Import export" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(sub, { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Import export" }));
    const notion = within(document.querySelector<HTMLElement>("[data-section=notion]")!);
    expect((await notion.findByRole("alert")).textContent).toBe("Notion export folder does not exist: /nope");
    await waitFor(() => expect(calls.filter((c) => c.cmd === "notion_import")).toHaveLength(1));
    // The error was about the old path: it goes once the path changes.
    fireEvent.change(screen.getByLabelText("Export folder or .zip"), { target: { value: "/home/ana/Export.zip" } });
    expect(notion.queryByRole("alert")).toBeNull();
  });

  it("takes the vault from a folder dialog and the export from a file dialog, and says when the dialog fails", async () => {
    let fail = false;
    const { calls } = mount({
      dialog_select_folder: () => "/home/ana/Picked Vault",
      dialog_select_file: () => { if (fail) throw "no display"; return "/home/ana/Export.zip"; },
      obsidian_import: () => ({ jobId: 3, importedNotes: 1, mergedNotes: 0, copiedAttachments: 0, skipped: 0, destPath: "/lib/notes/V", issues: [] }),
    });
    const obsidian = within(document.querySelector<HTMLElement>("[data-section=obsidian]")!);
    fireEvent.click(await obsidian.findByRole("button", { name: "Choose…" }));
    await waitFor(() => expect((screen.getByLabelText("Vault folder") as HTMLInputElement).value).toBe("/home/ana/Picked Vault"));
    fireEvent.click(screen.getByRole("button", { name: "Import vault" }));
    await waitFor(() => expect(calls.find((c) => c.cmd === "obsidian_import")?.args.args).toMatchObject({ vaultPath: "/home/ana/Picked Vault" }));
    const notion = within(document.querySelector<HTMLElement>("[data-section=notion]")!);
    fireEvent.click(notion.getByRole("button", { name: "Choose…" }));
    await waitFor(() => expect((screen.getByLabelText("Export folder or .zip") as HTMLInputElement).value).toBe("/home/ana/Export.zip"));
    expect(calls.find((c) => c.cmd === "dialog_select_file")?.args).toEqual({ filters: [{ name: "Notion export", extensions: ["zip"] }] });
    fail = true;
    fireEvent.click(notion.getByRole("button", { name: "Choose…" }));
    expect((await notion.findByRole("alert")).textContent).toBe("Could not open the file dialog: no display");
    expect((screen.getByLabelText("Export folder or .zip") as HTMLInputElement).value).toBe("/home/ana/Export.zip");
  });

  it("takes a Notion export's folder, as Notion writes it, from a folder dialog beside the .zip", async () => {
    const { calls } = mount({
      dialog_select_folder: () => "/home/ana/Downloads/Export 0123",
      notion_import: () => ({ jobId: 4, importedNotes: 2, mergedNotes: 0, copiedAttachments: 0, skipped: 0, skippedCsvs: 0, destPath: "/lib/notes/Export", issues: [] }),
    });
    const notion = within(document.querySelector<HTMLElement>("[data-section=notion]")!);
    fireEvent.click(await notion.findByRole("button", { name: "Choose folder…" }));
    await waitFor(() => expect((screen.getByLabelText("Export folder or .zip") as HTMLInputElement).value).toBe("/home/ana/Downloads/Export 0123"));
    expect(calls.filter((c) => c.cmd === "dialog_select_file")).toEqual([]);
    fireEvent.click(notion.getByRole("button", { name: "Import export" }));
    await waitFor(() => expect(calls.find((c) => c.cmd === "notion_import")?.args.args).toMatchObject({ exportPath: "/home/ana/Downloads/Export 0123", rootPath: "/lib" }));
    expect(await notion.findByText("2 imported")).toBeTruthy();
  });

  it("offers no folder to show when every note was merged into papers", async () => {
    mount({
      obsidian_import: () => ({ jobId: 2, importedNotes: 0, mergedNotes: 3, copiedAttachments: 0, skipped: 0, destPath: "/lib/notes/Vault", issues: [] }),
    });
    fireEvent.change(await screen.findByLabelText("Vault folder"), { target: { value: "/home/ana/Vault" } });
    fireEvent.click(screen.getByRole("button", { name: "Import vault" }));
    expect(await screen.findByText("3 merged into papers")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Show in notes" })).toBeNull();
    expect(screen.queryByText("/lib/notes/Vault")).toBeNull();
  });

  it("imports a document on disk chosen with Browse file, with the fields typed for it", async () => {
    const { calls, services } = mount({
      dialog_select_file: () => "/home/ana/Quokka Paper.pdf",
      manual_import_local_pdf: () => ({ ok: true, mode: "local", folderPath: "/lib/p-1", pdfPath: "/lib/p-1/p.pdf", metadataPath: null, error: null, code: null, snapshotStatus: null, snapshotDetail: null }),
      pipeline_reprocess_batch: () => ({ counts: {} }),
      papers_list: () => [],
    });
    const hint = await screen.findByText("Paste a URL, DOI, arXiv ID, OpenReview, NeurIPS, or PMLR URL, or click Browse file.");
    expect(hint).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Browse file…" }));
    expect((await screen.findByTestId("link-import-file")).textContent).toContain("/home/ana/Quokka Paper.pdf");
    const filters = calls.find((c) => c.cmd === "dialog_select_file")!.args.filters as { extensions: string[] }[];
    expect(filters[0].extensions).toEqual(["pdf", "docx", "xlsx", "xls", "pptx", "epub", "txt", "md", "markdown", "rst", "tex", "csv"]);
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "Quokka Graphs" } });
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(services.notices.store.get().items.map((n) => n.title)).toContain("Imported 1 document"));
    expect(calls.find((c) => c.cmd === "manual_import_local_pdf")!.args.args).toEqual({ localPath: "/home/ana/Quokka Paper.pdf", parentDir: ROOT, title: "Quokka Graphs" });
    expect(calls.find((c) => c.cmd === "pipeline_reprocess_batch")!.args.args).toMatchObject({ rootPath: ROOT, paperIds: ["p-1"] });
    await waitFor(() => expect(document.getElementById("link-import-progress")?.dataset.stage).toBe("done"));
    expect(screen.queryByTestId("link-import-file")).toBeNull();
  });

  it("names the token it does not know and imports nothing", async () => {
    const { calls } = mount({});
    fireEvent.change(await screen.findByLabelText("Links or identifiers"), { target: { value: "2401.01234 quokka" } });
    expect(screen.getByText("Don't recognize: quokka")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Import" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Links or identifiers"), { target: { value: "2401.01234 2401.01235" } });
    expect(screen.getByText("2 arXiv documents queued")).toBeTruthy();
    expect(calls.some((c) => /import/.test(c.cmd))).toBe(false);
  });

  it("resolves a DOI list first and imports it, saying how many came in", async () => {
    const { calls, services } = mount({
      resolve_dois_for_import: (a) => ((a.args as { dois: string[] }).dois).map((doi) => ({ doi, arxivId: null, error: null })),
      manual_import: (a) => ({ ok: true, mode: "doi", folderPath: `/lib/${(a.args as { urlOrId: string }).urlOrId.replace(/\W/g, "")}`, pdfPath: null, metadataPath: null, error: null, code: null, snapshotStatus: null, snapshotDetail: null }),
      pipeline_reprocess_batch: () => ({ counts: {} }),
      papers_list: () => [],
    });
    fireEvent.change(await screen.findByLabelText("Links or identifiers"), { target: { value: "10.1000/one\n10.1000/two" } });
    expect(screen.getByText("2 DOIs queued")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(services.notices.store.get().items.map((n) => n.title)).toContain("Imported 2 documents"));
    const resolve = calls.find((c) => c.cmd === "resolve_dois_for_import")!;
    expect(resolve.args.args).toEqual({ rootPath: ROOT, dois: ["10.1000/one", "10.1000/two"] });
    expect(String(resolve.args.channel)).toMatch(/^__CHANNEL__:\d+$/);
    expect(calls.filter((c) => c.cmd === "manual_import").map((c) => (c.args.args as { urlOrId: string }).urlOrId)).toEqual(["10.1000/one", "10.1000/two"]);
  });

  it("takes a file another program shared and asks for a pending quick action", async () => {
    const { calls } = mount({ incoming_share_take_pending: () => [{ kind: "file", path: "/home/ana/shared.pdf" }], quick_action_take_pending: () => null });
    expect((await screen.findByTestId("link-import-file")).textContent).toContain("/home/ana/shared.pdf");
    expect(calls.some((c) => c.cmd === "quick_action_take_pending")).toBe(true);
  });

  // A drop as the web view gives it: the files' addresses, or only their bytes.
  const dropOf = (o: { uris?: string; files?: File[] }) => ({
    types: [...(o.files ? ["Files"] : []), ...(o.uris ? ["text/uri-list"] : [])],
    files: o.files ?? [],
    getData: (t: string) => (t === "text/uri-list" ? o.uris ?? "" : ""),
    dropEffect: "none",
  });
  const fail = (error: string) => ({ ok: false, mode: null, folderPath: null, pdfPath: null, metadataPath: null, error, code: null, snapshotStatus: null, snapshotDetail: null });
  const IMPORTED = { ok: true, mode: "local", folderPath: "/lib/p-1", pdfPath: "/lib/p-1/p.pdf", metadataPath: null, error: null, code: null, snapshotStatus: null, snapshotDetail: null };

  it("takes a PDF dropped on the field as the chosen file, from its address or staged from its bytes", async () => {
    const staged: { name: string; dataBase64: string }[] = [];
    const { calls, services } = mount({
      fs_stage_dropped_file: (a) => { staged.push(a as { name: string; dataBase64: string }); return "/tmp/orvanta-dropped-7-0/Wombat Notes.pdf"; },
      manual_import_local_pdf: () => IMPORTED, pipeline_reprocess_batch: () => ({ counts: {} }), papers_list: () => [],
    });
    const field = await screen.findByLabelText("Links or identifiers");
    fireEvent.dragOver(field, { dataTransfer: dropOf({ uris: "file:///home/ana/Quokka%20Paper.pdf" }) });
    expect(document.querySelector("form.drop-target")).toBeTruthy();
    fireEvent.drop(field, { dataTransfer: dropOf({ uris: "file:///home/ana/Quokka%20Paper.pdf\r\n" }) });
    expect((await screen.findByTestId("link-import-file")).textContent).toContain("/home/ana/Quokka Paper.pdf");
    expect(screen.queryByText(/Don't recognize/)).toBeNull();
    expect(staged).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Clear the file" }));

    fireEvent.drop(screen.getByLabelText("Links or identifiers"), { dataTransfer: dropOf({ files: [new File(["%PDF-1.4 wombat"], "Wombat Notes.pdf", { type: "application/pdf" })] }) });
    expect((await screen.findByTestId("link-import-file")).textContent).toContain("/tmp/orvanta-dropped-7-0/Wombat Notes.pdf");
    expect(staged).toEqual([{ name: "Wombat Notes.pdf", dataBase64: btoa("%PDF-1.4 wombat") }]);
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(services.notices.store.get().items.map((n) => n.title)).toContain("Imported 1 document"));
    expect(calls.find((c) => c.cmd === "manual_import_local_pdf")!.args.args).toEqual({ localPath: "/tmp/orvanta-dropped-7-0/Wombat Notes.pdf", parentDir: ROOT });
  });

  it("reads a file address pasted into the field as that file", async () => {
    mount({});
    fireEvent.change(await screen.findByLabelText("Links or identifiers"), { target: { value: "file:///home/ana/Quokka%20Paper.pdf" } });
    expect((await screen.findByTestId("link-import-file")).textContent).toContain("/home/ana/Quokka Paper.pdf");
    expect(screen.queryByText(/Don't recognize/)).toBeNull();
  });

  it("reads a file address typed key by key when it is whole, not at its third slash", async () => {
    const { calls } = mount({
      manual_import_local_pdf: (a) => ({ ok: true, mode: "local", folderPath: "/lib/p-1", pdfPath: "x.pdf", metadataPath: null, error: null, code: null,
        echo: a }),
      pipeline_reprocess_batch: () => ({ counts: {} }),
    });
    const field = (await screen.findByLabelText("Links or identifiers")) as HTMLTextAreaElement;
    const address = "file:///home/ana/Quokka%20Paper.pdf";
    for (let i = 1; i <= address.length; i++) fireEvent.change(field, { target: { value: address.slice(0, i) } });
    expect(field.value).toBe(address);
    expect(screen.queryByTestId("link-import-file")).toBeNull();
    expect(await screen.findByText("Local file: Quokka Paper.pdf")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(calls.find((c) => c.cmd === "manual_import_local_pdf")).toBeTruthy());
    expect(calls.find((c) => c.cmd === "manual_import_local_pdf")!.args.args).toEqual({ localPath: "/home/ana/Quokka Paper.pdf", parentDir: ROOT });

    // Typed and the field left: the chip shows the whole path, also when it is too long to show in full.
    const again = "file:///home/ana/Papers/2024/A%20very%20long%20folder%20name/Wombat.pdf";
    for (let i = 1; i <= again.length; i++) fireEvent.change(field, { target: { value: again.slice(0, i) } });
    fireEvent.blur(field);
    const chip = await screen.findByTestId("link-import-file");
    expect(chip.getAttribute("title")).toBe("/home/ana/Papers/2024/A very long folder name/Wombat.pdf");
  });

  it("takes a file another program dropped on the field, as the native side handed it over", async () => {
    const { calls, services } = mount({
      manual_import_local_pdf: () => ({ ok: true, mode: "local", folderPath: "/lib/p-1", pdfPath: "x.pdf", metadataPath: null, error: null, code: null }),
      pipeline_reprocess_batch: () => ({ counts: {} }),
    });
    const field = await screen.findByLabelText("Links or identifiers");
    Object.defineProperty(document, "elementFromPoint", { value: () => field, configurable: true });
    const took = deliverNativeDrop(document, { paths: ["/home/ana/Quokka Paper.pdf"], links: [], skipped: [], x: 5, y: 5, width: 0, height: 0 },
      (n) => services.notices.push(n));
    expect(took).toBe(true);
    expect((await screen.findByTestId("link-import-file")).textContent).toContain("/home/ana/Quokka Paper.pdf");
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(calls.find((c) => c.cmd === "manual_import_local_pdf")).toBeTruthy());
    expect(calls.find((c) => c.cmd === "manual_import_local_pdf")!.args.args).toEqual({ localPath: "/home/ana/Quokka Paper.pdf", parentDir: ROOT });
    expect(calls.some((c) => c.cmd === "fs_stage_dropped_file")).toBe(false);
  });

  // The native side's answer for a file nobody picked, as its scope check words it.
  const REFUSED = "not allowed to read /home/ana/Private/Wombat.pdf: only files inside a library, the program's own folders, or a place picked in a file dialog or dropped on the window are used";

  it.each([
    ["pasted", (field: HTMLElement, address: string) => fireEvent.change(field, { target: { value: address } })],
    ["typed and the field left", (field: HTMLElement, address: string) => {
      for (let i = 1; i <= address.length; i++) fireEvent.change(field, { target: { value: address.slice(0, i) } });
      fireEvent.blur(field);
    }],
    ["typed and Import pressed", (field: HTMLElement, address: string) => {
      for (let i = 1; i <= address.length; i++) fireEvent.change(field, { target: { value: address.slice(0, i) } });
      fireEvent.click(screen.getByRole("button", { name: "Import" }));
    }],
    ["typed, without leaving the field", (field: HTMLElement, address: string) => {
      for (let i = 1; i <= address.length; i++) fireEvent.change(field, { target: { value: address.slice(0, i) } });
    }],
  ])("says under the field to browse or drop a file whose %s address the program may not read, keeps the text, and offers nothing", async (_how, enter) => {
    const { calls, services } = mount({ fs_exists: (a) => { if (String(a.filePath).startsWith("/home/ana/Private/")) throw REFUSED.replace("/home/ana/Private/Wombat.pdf", String(a.filePath)); return true; } });
    const field = await screen.findByLabelText("Links or identifiers");
    // What the line under the field said on the way: the file is never offered.
    const lines: string[] = [];
    const watch = new MutationObserver(() => { const h = document.getElementById("link-import-hint"); if (h) lines.push(h.textContent ?? ""); });
    watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    enter(field, "file:///home/ana/Private/Wombat.pdf");
    const said = await screen.findByText("Orvanta can't read Wombat.pdf from a typed address: use Browse file… or drop the file here.");
    expect(said.getAttribute("role")).toBe("alert");
    expect(document.getElementById("link-import-hint")!.contains(said)).toBe(true);
    watch.disconnect();
    expect(lines.filter((l) => l.startsWith("Local file:"))).toEqual([]);
    expect(screen.queryByTestId("link-import-file")).toBeNull();
    expect(screen.queryByRole("list", { name: "To import" })).toBeNull();
    expect(screen.queryByText("Title, authors and abstract (optional)")).toBeNull();
    expect((field as HTMLTextAreaElement).value).toBe("file:///home/ana/Private/Wombat.pdf");
    expect((screen.getByRole("button", { name: "Import" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await new Promise((r) => setTimeout(r, 50));
    expect(calls.some((c) => c.cmd.startsWith("manual_import"))).toBe(false);
    expect(document.getElementById("link-import-progress")).toBeNull();
    // One notice only: the line under the field.
    const form = screen.getByRole("form", { name: "Import links, identifiers or a file" });
    expect([...form.querySelectorAll("[role=alert]")].filter((a) => a.textContent)).toEqual([said]);
    expect(services.notices.store.get().items.filter((n) => n.source === "Import" || `${n.title} ${n.body}`.includes("Wombat"))).toEqual([]);
  });

  it("keeps a typed address of a file the program may read, and imports it", async () => {
    const { calls } = mount({ fs_exists: () => true, manual_import_local_pdf: () => IMPORTED, pipeline_reprocess_batch: () => ({ counts: {} }), papers_list: () => [] });
    fireEvent.change(await screen.findByLabelText("Links or identifiers"), { target: { value: "file:///lib/inbox/Quokka.pdf" } });
    await waitFor(() => expect(calls.some((c) => c.cmd === "fs_exists")).toBe(true));
    expect(screen.getByTestId("link-import-file").textContent).toContain("/lib/inbox/Quokka.pdf");
    expect(screen.queryByText(/typed address/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(document.getElementById("link-import-progress")?.textContent).toBe("Done"));
    expect(calls.find((c) => c.cmd === "manual_import_local_pdf")!.args.args).toEqual({ localPath: "/lib/inbox/Quokka.pdf", parentDir: ROOT });
  });

  it("says a failed import failed, and clears the last run's line when a new file is dropped or a text typed", async () => {
    let answer: unknown = fail("not allowed to read /media/x.pdf: only files inside a library are used");
    mount({
      dialog_select_file: () => "/media/x.pdf",
      manual_import_local_pdf: () => answer, pipeline_reprocess_batch: () => ({ counts: {} }), papers_list: () => [],
    });
    fireEvent.click(await screen.findByRole("button", { name: "Browse file…" }));
    await screen.findByTestId("link-import-file");
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(document.getElementById("link-import-progress")?.textContent).toBe("The import failed"));
    expect(document.getElementById("link-import-progress")!.className).toContain("form-error");

    // A file dropped next: its chip stands alone, with no line of the run before.
    answer = IMPORTED;
    fireEvent.drop(screen.getByLabelText("Links or identifiers"), { dataTransfer: dropOf({ uris: "file:///home/ana/Quokka%20Paper.pdf" }) });
    expect((await screen.findByTestId("link-import-file")).textContent).toContain("Quokka Paper.pdf");
    expect(document.getElementById("link-import-progress")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(document.getElementById("link-import-progress")?.textContent).toBe("Done"));
    // A text typed next: the "Done" of the file goes.
    fireEvent.change(screen.getByLabelText("Links or identifiers"), { target: { value: "2401.01234" } });
    expect(document.getElementById("link-import-progress")).toBeNull();
  });

  it("says so when a dropped file cannot be staged", async () => {
    const { calls } = mount({ fs_stage_dropped_file: () => { throw "No space left on device (os error 28)"; } });
    fireEvent.drop(await screen.findByLabelText("Links or identifiers"), { dataTransfer: dropOf({ files: [new File(["x"], "big.pdf")] }) });
    expect((await screen.findByText("big.pdf could not be taken in: No space left on device (os error 28)")).getAttribute("role")).toBe("alert");
    expect(screen.queryByTestId("link-import-file")).toBeNull();
    expect(calls.some((c) => c.cmd === "manual_import_local_pdf")).toBe(false);
  });
});

describe("the import preview", { timeout: 20_000 }, () => {
  const row = (id: string, extra: Record<string, unknown> = {}) => ({
    id, folderPath: `/lib/${id}`, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title: null, year: null, published: null,
    primaryCategory: null, venue: null, venueId: null, authors: [], tags: [], mainAttachmentKind: null, addedAt: null, ...extra,
  });
  const preview = () => screen.getByRole("complementary", { name: "Import preview" });
  const WIDTH_KEY = "paperloom.import-peek-width.v1";

  it.each<[PeekItem, string, string]>([
    [{ kind: "arxiv", text: "https://arxiv.org/pdf/2401.01234v3.pdf" }, "arXiv ID", "2401.01234"],
    [{ kind: "arxiv", text: "arXiv:hep-th/9901001" }, "arXiv ID", "hep-th/9901001"],
    [{ kind: "openreview", text: "https://openreview.net/forum?id=AbCdEf12345&noteId=x" }, "OpenReview ID", "AbCdEf12345"],
    [{ kind: "doi", text: "https://doi.org/10.1145/3290605.3300857" }, "DOI", "10.1145/3290605.3300857"],
    [{ kind: "pdf", text: "https://example.org/a.pdf" }, "Address", "https://example.org/a.pdf"],
    [{ kind: "file", text: "/home/ana/Quokka Paper.pdf" }, "File", "/home/ana/Quokka Paper.pdf"],
  ])("reads %j as its identifier", (item, label, value) => {
    expect(peekIdentifier(item)).toEqual({ label, value });
  });

  it("shows what a chosen item will import, and the paper of the library it names already", async () => {
    const { services, opened } = mount({});
    services.papers.store.set((s) => ({ ...s, rows: [row("p-arx", { arxivId: "2401.01234v1", title: "Sparse Quokkas", authors: ["Ada Lovelace"], year: 2024 })] }));
    fireEvent.change(await screen.findByLabelText("Links or identifiers"), { target: { value: "https://arxiv.org/abs/2401.01234v2 10.1145/3290605.3300857 nonsense" } });
    const list = screen.getByRole("list", { name: "To import" });
    // Only what was recognised can be previewed.
    expect(within(list).getAllByRole("button").map((b) => b.textContent)).toEqual(["https://arxiv.org/abs/2401.01234v2", "10.1145/3290605.3300857"]);
    expect(screen.queryByRole("complementary", { name: "Import preview" })).toBeNull();
    fireEvent.click(within(list).getAllByRole("button")[0]);
    expect(preview().textContent).toContain("arXiv paper");
    expect(preview().textContent).toContain("2401.01234");
    expect(within(preview()).getByRole("status").textContent).toBe("Already in this library: importing it again is skipped.");
    expect(preview().textContent).toContain("Sparse Quokkas");
    fireEvent.click(within(preview()).getByRole("button", { name: "Open the paper" }));
    expect(opened).toContainEqual(["paper", "p-arx"]);
    // Hovering another item shows that one.
    fireEvent.mouseEnter(within(list).getAllByRole("button")[1]);
    expect(preview().textContent).toContain("DOI10.1145/3290605.3300857");
    expect(preview().textContent).toContain("fetched when the import runs");
    expect(preview().textContent).not.toContain("Sparse Quokkas");
    fireEvent.click(within(preview()).getByRole("button", { name: "Close the preview" }));
    expect(screen.queryByRole("complementary", { name: "Import preview" })).toBeNull();
  });

  it("shows the title typed for a single item, and what a run made of it", async () => {
    let ok = true;
    const { services, opened } = mount({
      manual_import: () => (ok ? { ok: true, mode: "doi", folderPath: "/lib/p-9", pdfPath: null, metadataPath: null, error: null, code: null, snapshotStatus: null, snapshotDetail: null }
        : { ok: false, mode: "doi", folderPath: null, pdfPath: null, metadataPath: null, error: "DOI not found at Crossref", code: "not-found", snapshotStatus: null, snapshotDetail: null }),
      pipeline_reprocess_batch: () => ({ counts: {} }),
      papers_list: () => [row("p-9", { doi: "10.1000/one", title: "Quokka Graphs", venue: "CHI", year: 2019 })],
    });
    fireEvent.change(await screen.findByLabelText("Links or identifiers"), { target: { value: "10.1000/one" } });
    fireEvent.change(screen.getByLabelText("Title"), { target: { value: "My Quokkas" } });
    fireEvent.focus(within(screen.getByRole("list", { name: "To import" })).getByRole("button"));
    expect(preview().textContent).toContain("Title (yours)My Quokkas");
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(within(preview()).getByRole("status").textContent).toBe("Imported without a PDF."));
    // The run's line comes in its own render, after the status.
    await waitFor(() => expect(within(screen.getByRole("list", { name: "Last import" })).getByRole("button").textContent).toBe("10.1000/oneimported"));
    expect(preview().textContent).toContain("Quokka Graphs");
    expect(preview().textContent).toContain("CHI · 2019");
    fireEvent.click(within(preview()).getByRole("button", { name: "Open the paper" }));
    expect(opened).toContainEqual(["paper", "p-9"]);
    expect(services.notices.store.get().items.map((n) => n.title)).toContain("Imported 1 document");

    ok = false;
    services.papers.store.set((s) => ({ ...s, rows: [] }));
    fireEvent.change(screen.getByLabelText("Links or identifiers"), { target: { value: "10.1000/two" } });
    fireEvent.click(within(screen.getByRole("list", { name: "To import" })).getByRole("button"));
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(within(preview()).getByRole("alert").textContent).toBe("The import failed: DOI not found at Crossref"));
    await waitFor(() => expect(within(screen.getByRole("list", { name: "Last import" })).getByRole("button").textContent).toBe("10.1000/twofailed"));
  });

  it("is resized by dragging or from the keyboard, held in 340 to 800 px and kept", async () => {
    const kv = memoryKV();
    kv.setItem(WIDTH_KEY, "100");
    const { services } = mount({}, kv);
    fireEvent.change(await screen.findByLabelText("Links or identifiers"), { target: { value: "2401.01234" } });
    fireEvent.click(within(screen.getByRole("list", { name: "To import" })).getByRole("button"));
    const handle = screen.getByRole("separator", { name: "Resize the import preview" });
    expect(handle.getAttribute("aria-valuenow")).toBe("340");
    expect(preview().style.width).toBe("340px");
    // The handle is on the panel's left edge: leftwards widens it.
    fireEvent.keyDown(handle, { key: "ArrowLeft" });
    expect(handle.getAttribute("aria-valuenow")).toBe("356");
    expect(services.kv.getItem(WIDTH_KEY)).toBe("356");
    for (let i = 0; i < 10; i++) fireEvent.keyDown(handle, { key: "ArrowLeft", shiftKey: true });
    expect(preview().style.width).toBe("800px");
    expect(services.kv.getItem(WIDTH_KEY)).toBe("800");
    fireEvent.pointerDown(handle, { clientX: 500 });
    fireEvent.pointerMove(window, { clientX: 700 });
    fireEvent.pointerUp(window);
    expect(handle.getAttribute("aria-valuenow")).toBe("600");
    fireEvent.keyDown(handle, { key: "Home" });
    expect(preview().style.width).toBe("420px");
    // The default is kept as no value at all.
    expect(services.kv.getItem(WIDTH_KEY)).toBeNull();
  });
});
