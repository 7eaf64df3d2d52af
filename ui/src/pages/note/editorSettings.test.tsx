// The editor's settings as the user meets them: changed in Settings ▸ Editor,
// in force in the note editor, and still there after a restart (a new page over
// the same storage).
import { EditorView } from "@codemirror/view";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { pane as editorPane } from "../../app/settings/panes/Editor";
import { applyVimrc } from "../../features/editor/vimrc";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import NotePage from "./NotePage";

const P = "/lib/notes/Plan.md";
const TEXT = "one\ntwo\nthree\nfour";

beforeAll(() => {
  Range.prototype.getClientRects ??= () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
});
// vim keeps its mappings for the whole page: each test starts without any.
afterEach(() => { cleanup(); applyVimrc(""); });
const slow = { timeout: 10_000 };

function hostFor(files: Record<string, string>) {
  return fakeHost({
    task_list: () => [],
    fs_exists: (a) => String(a.filePath) in files,
    fs_read_text: (a) => files[String(a.filePath)] ?? (() => { throw "No such file or directory (os error 2)"; })(),
    fs_write_text: (a) => { files[String(a.filePath)] = String(a.contents); return null; },
    fs_watch: () => 7,
    fs_unwatch: () => null,
    notes_inline_assets: () => ({}),
  }).host;
}

function settings(kv: ReturnType<typeof memoryKV>) {
  const services = createServices(hostFor({}), kv);
  const Pane = editorPane.Pane;
  return render(<ServicesContext.Provider value={services}><Pane /></ServicesContext.Provider>);
}

// A start of the program: fresh services over what storage kept.
async function openNote(kv: ReturnType<typeof memoryKV>, text = TEXT) {
  const files = { [P]: text };
  const services = createServices(hostFor(files), memoryKV(Object.fromEntries(kv.data)));
  render(<ServicesContext.Provider value={services}><NotePage tabId="t1" entityKey={P} active /></ServicesContext.Provider>);
  const editor = await screen.findByTestId("note-editor", {}, slow);
  await waitFor(() => expect(editor.querySelector(".cm-content")?.textContent).toContain("one"), slow);
  return { editor, files, services, content: editor.querySelector(".cm-content") as HTMLElement };
}

const toggle = (id: string) => act(() => { fireEvent.click(document.getElementById(id)!); });

describe("the editor's settings", () => {
  it("colours: chosen in the settings, kept, and the editor holds them apart from the app", async () => {
    const kv = memoryKV();
    settings(kv);
    act(() => { fireEvent.change(document.getElementById("settings-editor-theme")!, { target: { value: "dark" } }); });
    expect(kv.getItem(key("editor-theme.v1"))).toBe("dark");
    cleanup();
    settings(kv);
    expect((document.getElementById("settings-editor-theme") as HTMLSelectElement).value).toBe("dark");
    cleanup();
    const { editor } = await openNote(kv);
    expect(editor.classList.contains("editor-dark")).toBe(true);
    expect(editor.getAttribute("data-editor-theme")).toBe("dark");
    // Back to "as the app": the key goes, and so does the editor's own scheme.
    cleanup();
    settings(kv);
    act(() => { fireEvent.change(document.getElementById("settings-editor-theme")!, { target: { value: "auto" } }); });
    expect(kv.getItem(key("editor-theme.v1"))).toBeNull();
    cleanup();
    expect((await openNote(kv)).editor.className).toBe("md-editor");
  }, 30_000);

  it("the minimap: off by default, shown once switched on, and kept", async () => {
    const kv = memoryKV();
    expect((await openNote(kv)).editor.querySelector(".cm-minimap-gutter")).toBeNull();
    cleanup();
    settings(kv);
    toggle("settings-editor-minimap");
    expect(kv.getItem(key("editor-minimap.v1"))).toBe("1");
    cleanup();
    const { editor } = await openNote(kv);
    expect(editor.querySelector(".cm-minimap-gutter")).not.toBeNull();
  }, 30_000);

  it("relative line numbers count from the caret's line and follow it", async () => {
    const kv = memoryKV();
    settings(kv);
    toggle("settings-editor-relative-line-numbers");
    expect(kv.getItem(key("editor-relative-line-numbers.v1"))).toBe("1");
    cleanup();
    const { editor, content } = await openNote(kv);
    const numbers = () => [...editor.querySelectorAll(".cm-relative-line-numbers .cm-gutterElement")].map((e) => e.textContent).filter((t) => t !== "");
    // The caret starts on line 1, which shows its own number with line numbers on.
    await waitFor(() => expect(numbers().slice(-4)).toEqual(["1", "1", "2", "3"]));
    const view = EditorView.findFromDOM(editor.querySelector(".cm-editor") as HTMLElement)!;
    void content;
    act(() => { view.dispatch({ selection: { anchor: view.state.doc.line(3).from } }); });
    await waitFor(() => expect(numbers().slice(-4)).toEqual(["2", "1", "3", "1"]));
  }, 30_000);

  it("vim keys: typing in normal mode runs commands, the vim configuration's mappings hold, and both are kept", async () => {
    const kv = memoryKV();
    settings(kv);
    expect(document.getElementById("settings-editor-vimrc")).toBeNull();
    toggle("settings-editor-vim");
    expect(kv.getItem(key("editor-vim-mode.v1"))).toBe("1");
    const field = document.getElementById("settings-editor-vimrc") as HTMLTextAreaElement;
    act(() => {
      fireEvent.change(field, { target: { value: "\" my keys\nnnoremap Q dd\nset nosuchthing\nsource ~/.vimrc" } });
      fireEvent.blur(field);
    });
    expect(kv.getItem(key("editor-vimrc.v1"))).toBe("\" my keys\nnnoremap Q dd\nset nosuchthing\nsource ~/.vimrc");
    // The lines it cannot apply are said, each with its line.
    const problems = screen.getByRole("alert", { name: "Lines not applied" });
    expect([...problems.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      'Line 3 (set nosuchthing) is not applied: vim has no option "nosuchthing" here.',
      'Line 4 (source ~/.vimrc) is not applied: "source" is not supported in the vim configuration here.',
    ]);
    cleanup();
    applyVimrc("");  // a restart starts without the page's mappings
    const { editor, content, files, services } = await openNote(kv);
    expect(editor.getAttribute("data-vim")).toBe("on");
    expect(editor.querySelector(".cm-vimMode")).not.toBeNull();
    // Normal mode: "x" deletes the character under the caret instead of typing one.
    act(() => { fireEvent.keyDown(content, { key: "x" }); });
    await waitFor(() => expect(content.textContent).toBe("netwothreefour"));
    // The mapping from the configuration: Q deletes the line.
    act(() => { fireEvent.keyDown(content, { key: "Q" }); });
    await waitFor(() => expect(content.textContent).toBe("twothreefour"));
    // The note's own keys still hold beside vim's: Ctrl+S saves, Ctrl+E opens the reading view.
    act(() => { fireEvent.keyDown(content, { key: "s", ctrlKey: true }); });
    await waitFor(() => expect(files[P]).toBe("two\nthree\nfour"));
    act(() => { fireEvent.keyDown(content, { key: "e", ctrlKey: true }); });
    await screen.findByTestId("note-reading", {}, slow);
    // The note page said once which lines were left out.
    const notice = services.notices.store.get().items.find((n) => n.key === "vimrc-problems");
    expect(notice?.body).toContain("Line 3 (set nosuchthing)");
  }, 30_000);

  it("tells the vim configuration's problems when the configuration changed, not at every start", async () => {
    const told = (s: { notices: { store: { get(): { items: { key?: string }[] } } } }) =>
      s.notices.store.get().items.filter((n) => n.key === "vimrc-problems").length;
    // The storage a next start finds, without the notices the last one kept.
    const kept = (s: { kv: { length: number; key(i: number): string | null; getItem(k: string): string | null } }, extra: Record<string, string> = {}) => {
      const keys = Array.from({ length: s.kv.length }, (_, i) => s.kv.key(i)!).filter((k) => k !== "paperloom.notifications.v1");
      return memoryKV({ ...Object.fromEntries(keys.map((k) => [k, s.kv.getItem(k)!])), ...extra });
    };
    applyVimrc("");
    let { services } = await openNote(memoryKV({ [key("editor-vim-mode.v1")]: "1", [key("editor-vimrc.v1")]: "set nosuchthing" }));
    await waitFor(() => expect(told(services)).toBe(1));
    cleanup();
    applyVimrc("");
    ({ services } = await openNote(kept(services)));
    await new Promise((r) => setTimeout(r, 200));
    expect(told(services)).toBe(0);
    cleanup();
    applyVimrc("");
    ({ services } = await openNote(kept(services, { [key("editor-vimrc.v1")]: "set nosuchthing\nset otherthing" })));
    await waitFor(() => expect(told(services)).toBe(1));
    // A page start (this module has not told it) after a run that told this
    // configuration's problems, as that run left the storage: nothing again.
    cleanup();
    applyVimrc("");
    ({ services } = await openNote(kept(services, { [key("editor-vimrc.v1")]: "set fourththing", [key("editor-vimrc-told.v1")]: "set fourththing" })));
    await new Promise((r) => setTimeout(r, 200));
    expect(told(services)).toBe(0);
  }, 30_000);

  it("without vim keys the same keys type text", async () => {
    const kv = memoryKV();
    const { editor, content } = await openNote(kv);
    expect(editor.querySelector(".cm-vimMode")).toBeNull();
    expect(editor.getAttribute("data-vim")).toBeNull();
    act(() => { fireEvent.keyDown(content, { key: "x" }); });
    expect(content.textContent).toBe("onetwothreefour");
  }, 30_000);
});
