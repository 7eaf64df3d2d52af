// The LaTeX pane's two settings: the PDF following the caret, and the
// assistant's suggestions while writing. Each is switched in the pane's bar or
// in Settings ▸ Editor, and kept across a restart.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import { DocumentsWidget, SUGGEST_AFTER_MS } from "./DocumentsWidget";
import { FOLLOW_AFTER_MS } from "./LatexPane";

afterEach(cleanup);

const SOURCE = "\\documentclass{article}\n\\begin{document}\nHello\n\\end{document}\n";

function mount(kv: ReturnType<typeof memoryKV>) {
  const { host, calls } = fakeHost({
    task_list: () => [],
    fs_list_dir_tree: () => ({ name: "p", path: "/p", isDirectory: true, children: [{ name: "main.tex", path: "/p/main.tex", isDirectory: false }] }),
    fs_read_text: () => SOURCE,
    fs_read_binary: () => new Uint8Array([37, 80, 68, 70]),
    latex_collect_references: () => [],
    latex_compile: () => ({ ok: true, exitCode: 0, pdfPath: "/p/main.pdf", pdfFresh: true, log: "", durationMs: 800, command: "latexmk -pdf main.tex" }),
    latex_synctex_view: () => ({ ok: true, page: 1, log: "" }),
  });
  const services = createServices(host, kv);
  services.library.store.set((s) => ({ ...s, root: "/p", status: "open" }));
  const suggest = vi.fn(async (_before: string, _after: string) => " World");
  services.assistant.suggestLatex = suggest;
  render(<ServicesContext.Provider value={services}>
    <DocumentsWidget tabId="t" rootPath="/p" activeFile="/p/main.tex" showTree active config={{}} />
  </ServicesContext.Provider>);
  return { calls, suggest, services };
}

const caretTo = (area: HTMLTextAreaElement, at: number) => act(() => { area.setSelectionRange(at, at); fireEvent.select(area); });
const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe("the PDF following the caret", () => {
  it.each<[string, Record<string, string>, boolean]>([
    ["off by default: the caret moves alone", {}, false],
    ["on: the PDF is shown at the caret's line once it rests", { [key("latex-sync-follow.v1")]: "1" }, true],
  ])("%s", async (_label, stored, follows) => {
    const { calls } = mount(memoryKV(stored));
    const area = (await screen.findByLabelText("Contents of main.tex")) as HTMLTextAreaElement;
    await waitFor(() => expect(area.value).toBe(SOURCE));
    expect(document.getElementById("latex-follow")!.getAttribute("aria-pressed")).toBe(String(follows));
    fireEvent.click(screen.getByText("Build"));
    await screen.findByRole("toolbar", { name: "Document view" });
    caretTo(area, SOURCE.indexOf("Hello"));
    await pause(FOLLOW_AFTER_MS + 150);
    const views = calls.filter((c) => c.cmd === "latex_synctex_view").map((c) => (c.args as { opts: { line: number } }).opts.line);
    if (follows) expect(views.at(-1)).toBe(3);
    else expect(views).toEqual([]);
  });

  it("the bar's switch is the setting, kept for the next start", async () => {
    const kv = memoryKV();
    mount(kv);
    await screen.findByLabelText("Contents of main.tex");
    fireEvent.click(document.getElementById("latex-follow")!);
    expect(kv.getItem(key("latex-sync-follow.v1"))).toBe("1");
    cleanup();
    mount(memoryKV(Object.fromEntries(kv.data)));
    await screen.findByLabelText("Contents of main.tex");
    expect(document.getElementById("latex-follow")!.getAttribute("aria-pressed")).toBe("true");
  });
});

describe("the assistant's suggestions while writing LaTeX", () => {
  const typeAt = (area: HTMLTextAreaElement, text: string) => act(() => {
    const at = SOURCE.indexOf("Hello") + 5;
    area.setSelectionRange(at, at);
    fireEvent.change(area, { target: { value: SOURCE.slice(0, at) + text + SOURCE.slice(at), selectionStart: at + text.length } });
  });

  it("on by default: after a pause the suggestion is offered for the caret and Tab inserts it", async () => {
    const { suggest } = mount(memoryKV());
    const area = (await screen.findByLabelText("Contents of main.tex")) as HTMLTextAreaElement;
    await waitFor(() => expect(area.value).toBe(SOURCE));
    typeAt(area, ",");
    const offered = await screen.findByTestId("latex-suggestion", {}, { timeout: SUGGEST_AFTER_MS + 2000 });
    expect(offered.textContent).toContain(" World");
    const [before, after] = suggest.mock.calls[0];
    expect(before.endsWith("Hello,")).toBe(true);
    expect(after.startsWith("\n\\end{document}")).toBe(true);
    fireEvent.keyDown(area, { key: "Tab" });
    await waitFor(() => expect(area.value).toContain("Hello, World\n\\end{document}"));
    expect(screen.queryByTestId("latex-suggestion")).toBeNull();
  });

  it("Esc drops the suggestion and leaves the text", async () => {
    mount(memoryKV());
    const area = (await screen.findByLabelText("Contents of main.tex")) as HTMLTextAreaElement;
    await waitFor(() => expect(area.value).toBe(SOURCE));
    typeAt(area, ",");
    await screen.findByTestId("latex-suggestion", {}, { timeout: SUGGEST_AFTER_MS + 2000 });
    fireEvent.keyDown(area, { key: "Escape" });
    expect(screen.queryByTestId("latex-suggestion")).toBeNull();
    expect(area.value).not.toContain("World");
  });

  it("switched off, nothing is asked; the switch is kept for the next start", async () => {
    const kv = memoryKV();
    const first = mount(kv);
    await screen.findByLabelText("Contents of main.tex");
    fireEvent.click(document.getElementById("latex-ai-suggestions")!);
    expect(kv.getItem(key("latex-ai-suggestions.v1"))).toBe("0");
    cleanup();
    const { suggest } = mount(memoryKV(Object.fromEntries(kv.data)));
    const area = (await screen.findByLabelText("Contents of main.tex")) as HTMLTextAreaElement;
    await waitFor(() => expect(area.value).toBe(SOURCE));
    expect(document.getElementById("latex-ai-suggestions")!.getAttribute("aria-pressed")).toBe("false");
    typeAt(area, ",");
    await pause(SUGGEST_AFTER_MS + 300);
    expect(suggest).not.toHaveBeenCalled();
    expect(first.suggest).not.toHaveBeenCalled();
    expect(screen.queryByTestId("latex-suggestion")).toBeNull();
  });

  it("a provider's failure is said once and inserts nothing", async () => {
    const { suggest } = mount(memoryKV());
    suggest.mockRejectedValue(new Error("No API key set for the selected provider."));
    const area = (await screen.findByLabelText("Contents of main.tex")) as HTMLTextAreaElement;
    await waitFor(() => expect(area.value).toBe(SOURCE));
    typeAt(area, ",");
    const alert = await screen.findByRole("alert", {}, { timeout: SUGGEST_AFTER_MS + 2000 });
    expect(alert.textContent).toBe("Suggestions are paused: No API key set for the selected provider.");
    typeAt(area, ",,");
    await pause(SUGGEST_AFTER_MS + 300);
    expect(suggest).toHaveBeenCalledTimes(1);
    expect(area.value).not.toContain("World");
  });
});
