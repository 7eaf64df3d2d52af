import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { QUITTING_EVENT } from "../../stores/startHealth";
import NotePage from "./NotePage";

const P = "/lib/notes/Plan.md";

function mount(files: Record<string, string>, handlers: Handlers = {}, init: Record<string, string> = {}) {
  const writes: { filePath: string; contents: string }[] = [];
  const { host, calls, emit } = fakeHost({
    task_list: () => [],
    fs_exists: (a) => String(a.filePath) in files,
    fs_read_text: (a) => {
      const t = files[String(a.filePath)];
      if (t === undefined) throw "No such file or directory (os error 2)";
      return t;
    },
    fs_write_text: (a) => { files[String(a.filePath)] = String(a.contents); writes.push(a as never); return null; },
    fs_watch: () => 7,
    fs_unwatch: () => null,
    notes_inline_assets: () => ({}),
    ...handlers,
  });
  const services = createServices(host, memoryKV(init));
  const view = render(<ServicesContext.Provider value={services}><NotePage tabId="t1" entityKey={P} active /></ServicesContext.Provider>);
  return { services, calls, emit, writes, files, view };
}

// jsdom lays nothing out; the editor measures text ranges all the same.
beforeAll(() => {
  Range.prototype.getClientRects ??= () => ({ length: 0, item: () => null, [Symbol.iterator]: [][Symbol.iterator] }) as unknown as DOMRectList;
  Range.prototype.getBoundingClientRect ??= () => new DOMRect();
});
// Under a loaded machine the first editor and canvas mounts are slow.
const slow = { timeout: 10_000 };

afterEach(cleanup);

describe("the note page", () => {
  it("shows a file it cannot read with its path and never writes to it", async () => {
    const { writes, view } = mount({ [P]: "x" }, { fs_read_text: () => { throw "invalid data: stream did not contain valid UTF-8"; } });
    const banner = await screen.findByTestId("note-error", {}, slow);
    expect(banner.textContent).toContain(P);
    expect(banner.textContent).toContain("valid UTF-8");
    view.unmount();
    await new Promise((r) => setTimeout(r, 20));
    expect(writes).toEqual([]);
  }, 30_000);

  it("opens in the reading view when that is the default, and Ctrl+E switches to the editor", async () => {
    mount({ [P]: "# Plan\n\n- [ ] read $x^2$" }, {}, { [key("notes-reading-mode.v1")]: "1" });
    const reading = await screen.findByTestId("note-reading", {}, slow);
    expect(reading.querySelector("h1")?.textContent).toBe("Plan");
    expect(reading.querySelector(".katex")).toBeTruthy();
    fireEvent.keyDown(reading, { key: "e", ctrlKey: true });
    await screen.findByTestId("note-editor", {}, slow);
    expect(document.querySelector(".cm-content")?.textContent).toContain("Plan");
  }, 30_000);

  it("saves an edit, and keeps unsaved edits against a change on disk until the user chooses", async () => {
    const { writes, files, emit } = mount({ [P]: "- [ ] one" }, {}, { [key("notes-reading-mode.v1")]: "1" });
    const reading = await screen.findByTestId("note-reading", {}, slow);
    fireEvent.click(reading.querySelector("input.task-box")!);
    await waitFor(() => expect(writes.map((w) => w.contents)).toEqual(["- [x] one"]), slow);

    fireEvent.click(screen.getByTestId("note-reading").querySelector("input.task-box")!);
    files[P] = "- [ ] one\n- [ ] two";
    await act(async () => { emit("fs:file-changed", 7); await new Promise((r) => setTimeout(r, 30)); });
    await screen.findByTestId("note-conflict", {}, slow);
    expect(files[P]).toBe("- [ ] one\n- [ ] two");
    fireEvent.click(document.getElementById("note-keep-mine")!);
    await waitFor(() => expect(files[P]).toBe("- [ ] one"), slow);
    expect(screen.queryByTestId("note-conflict")).toBeNull();
  }, 30_000);

  it("saves an edit at once when the program quits, before the save delay", async () => {
    const { writes, emit } = mount({ [P]: "- [ ] one" }, {}, { [key("notes-reading-mode.v1")]: "1" });
    const reading = await screen.findByTestId("note-reading", {}, slow);
    fireEvent.click(reading.querySelector("input.task-box")!);
    await act(async () => { emit(QUITTING_EVENT, null); await new Promise((r) => setTimeout(r, 30)); });
    expect(writes.map((w) => w.contents)).toEqual(["- [x] one"]);
  }, 30_000);

  it("reloads a change on disk when nothing is unsaved", async () => {
    const { files, emit, writes } = mount({ [P]: "old text" }, {}, { [key("notes-reading-mode.v1")]: "1" });
    await screen.findByText("old text", {}, slow);
    files[P] = "new text";
    await act(async () => { emit("fs:file-changed", 7); await new Promise((r) => setTimeout(r, 30)); });
    await screen.findByText("new text", {}, slow);
    expect(writes).toEqual([]);
  }, 30_000);

  it("shows the outline the note had open last time and remembers closing it", async () => {
    const { services } = mount({ [P]: "# Plan\n\ntext\n\n## Steps\n\n```\n# code\n```" }, {},
      { [key("notes-reading-mode.v1")]: "1", "notes.tocOpen.v1": JSON.stringify({ [P]: true, "/other.md": "yes" }) });
    const nav = await screen.findByRole("navigation", { name: "Outline" }, slow);
    expect([...nav.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Plan", "Steps"]);
    fireEvent.click(document.getElementById("note-toggle-outline")!);
    expect(screen.queryByRole("navigation", { name: "Outline" })).toBeNull();
    expect(JSON.parse(services.kv.getItem("notes.tocOpen.v1")!)).toEqual({ [P]: false });
  }, 30_000);
});

describe("a picture pasted into a note", () => {
  const PNG = [137, 80, 78, 71, 13, 10, 26, 10];
  const STAMP = "20240131093005";
  const paste = (data: { text?: string; files?: { type: string; bytes: number[] }[] }) => {
    const ev = new Event("paste", { bubbles: true, cancelable: true });
    const files = (data.files ?? []).map((f) => ({ type: f.type, arrayBuffer: async () => Uint8Array.from(f.bytes).buffer }));
    Object.defineProperty(ev, "clipboardData", { value: { files, getData: (t: string) => (t === "text/plain" ? data.text ?? "" : ""), types: data.text ? ["text/plain"] : [] } });
    document.querySelector(".cm-content")!.dispatchEvent(ev);
  };
  const written = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
    calls.filter((c) => c.cmd === "fs_write_binary").map((c) => [c.args.filePath, c.args.data]);

  afterEach(() => { vi.useRealTimers(); });

  type Given = { text?: string; files?: { type: string; bytes: number[] }[] };
  it.each<[string, Given, number[] | null, Record<string, string>, unknown[], string]>([
    ["one copied in another program is saved beside the note and linked", {}, PNG, {},
      [[`/lib/notes/Pasted image ${STAMP}.png`, PNG]], `![](Pasted%20image%20${STAMP}.png)`],
    ["one copied in the page keeps its own kind", { files: [{ type: "image/jpeg", bytes: [255, 216, 255] }] }, null, {},
      [[`/lib/notes/Pasted image ${STAMP}.jpg`, [255, 216, 255]]], `![](Pasted%20image%20${STAMP}.jpg)`],
    ["a name already taken gets a number", {}, PNG, { [`/lib/notes/Pasted image ${STAMP}.png`]: "" },
      [[`/lib/notes/Pasted image ${STAMP} 2.png`, PNG]], `![](Pasted%20image%20${STAMP}%202.png)`],
    ["a clipboard without a picture adds nothing", {}, null, {}, [], ""],
  ])("%s", async (_name, data, clipboard, taken, want, link) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2024, 0, 31, 9, 30, 5));
    const { calls, services } = mount({ [P]: "Intro ", ...taken }, { clipboard_read_image_png: () => clipboard, fs_write_binary: () => null });
    await screen.findByTestId("note-editor", {}, slow);
    await waitFor(() => expect(document.querySelector(".cm-content")?.textContent).toBe("Intro "), slow);
    paste(data);
    await waitFor(() => expect(calls.some((c) => c.cmd === (data.files ? "fs_write_binary" : "clipboard_read_image_png"))).toBe(true), slow);
    await new Promise((r) => setTimeout(r, 30));
    expect(written(calls)).toEqual(want);
    // At the caret, which a fresh editor has at the start.
    expect(document.querySelector(".cm-content")?.textContent).toBe(`${link}Intro `);
    expect(calls.some((c) => c.cmd === "clipboard_read_image_png")).toBe(!data.files);
    expect(services.notices.store.get().items).toEqual([]);
  }, 30_000);

  it("leaves a paste of text to the editor, and says why a picture couldn't be saved", async () => {
    const { calls, services } = mount({ [P]: "" }, { clipboard_read_image_png: () => PNG, fs_write_binary: () => { throw "Permission denied (os error 13)"; } });
    await screen.findByTestId("note-editor", {}, slow);
    paste({ text: "plain words" });
    await new Promise((r) => setTimeout(r, 30));
    expect(calls.filter((c) => c.cmd === "clipboard_read_image_png")).toEqual([]);
    paste({});
    await waitFor(() => expect(services.notices.store.get().items.map((n) => [n.title, n.body])).toEqual([["Couldn't paste the picture", "Permission denied (os error 13)"]]), slow);
    expect(document.querySelector(".cm-content")?.textContent).not.toContain("![](");
  }, 30_000);
});
