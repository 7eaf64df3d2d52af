import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { EditorView } from "@codemirror/view";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { registerShortcuts } from "../../app/shortcuts";
import { memoryKV } from "../../lib/memoryKV";
import { CHANNEL_EVENT } from "../../bridge/transport";
import { fakeHost } from "../../testing/fakeHost";
import type { ChatEvent } from "../../stores/chatTurn";
import { INLINE_SYSTEM_PROMPT } from "../../stores/inlineAsk";
import NotePage from "./NotePage";

const P = "/lib/notes/Burrows.md";
const NOTE = "# Burrows\n\nWombats dig long burrows at night.\n\nThe end.";
const PASSAGE = "Wombats dig long burrows at night.";
const slow = { timeout: 10_000 };

// One model call as the test drives it: events sent on its channel, then the
// command's own end (which the native side gives after the last event).
interface Call { args: Record<string, unknown>; send: (e: ChatEvent) => void; end: () => void }

function mount() {
  const files: Record<string, string> = { [P]: NOTE };
  const calls: Call[] = [];
  let target!: EventTarget;
  const fake = fakeHost({
    task_list: () => [],
    fs_exists: (a) => String(a.filePath) in files,
    fs_read_text: (a) => files[String(a.filePath)],
    fs_write_text: (a) => { files[String(a.filePath)] = String(a.contents); return null; },
    fs_watch: () => 7,
    fs_unwatch: () => null,
    notes_inline_assets: () => ({}),
    ai_chat_cancel: () => {
      const call = calls.at(-1);
      call?.send({ type: "error", message: "Cancelled", status: null, body: null });
      call?.end();
      return null;
    },
    ai_chat_start: (a) => {
      const id = Number(String(a.channel).split(":")[1]);
      let index = 0;
      return new Promise((resolve) => {
        calls.push({
          args: a.args as Record<string, unknown>,
          send: (message) => target.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id, index: index++, message, end: false }) })),
          end: () => resolve(null),
        });
      });
    },
  });
  target = fake.target;
  const services = createServices(fake.host, memoryKV());
  const offShortcuts = registerShortcuts(services);
  const onKey = (e: KeyboardEvent) => { if (services.shortcuts.handle(e, true)) e.preventDefault(); };
  window.addEventListener("keydown", onKey);
  render(<ServicesContext.Provider value={services}><NotePage tabId="t1" entityKey={P} active /></ServicesContext.Provider>);
  const cleanupAll = () => { offShortcuts(); window.removeEventListener("keydown", onKey); };
  return { services, calls, files, cleanupAll, fake };
}

let unmount: (() => void) | null = null;
afterEach(() => { unmount?.(); unmount = null; cleanup(); });

// jsdom lays nothing out: each text range gets one box, enough for the editor to place things.
beforeAll(() => {
  Range.prototype.getClientRects = function () {
    const r = new DOMRect(40, 60, 120, 18);
    return Object.assign([r], { item: () => r }) as unknown as DOMRectList;
  };
  Range.prototype.getBoundingClientRect = () => new DOMRect(40, 60, 120, 18);
});

async function editor(): Promise<EditorView> {
  await screen.findByTestId("note-editor", {}, slow);
  await waitFor(() => expect(document.querySelector(".cm-content")?.textContent).toContain("Wombats"), slow);
  // The bubble is a chunk of its own, loaded with the first editor.
  await waitFor(() => expect(document.querySelector(".inline-ask-layer")).toBeTruthy(), slow);
  return EditorView.findFromDOM(document.querySelector(".cm-editor") as HTMLElement)!;
}

function select(view: EditorView, text: string) {
  const from = view.state.doc.toString().indexOf(text);
  act(() => {
    view.focus();
    view.dispatch({ selection: { anchor: from, head: from + text.length } });
  });
}

const shortcut = () => act(() => { fireEvent.keyDown(document.querySelector(".cm-content")!, { key: "j", code: "KeyJ", ctrlKey: true }); });
const bubble = () => document.getElementById("inline-ask");
const button = (action: string) => bubble()?.querySelector<HTMLButtonElement>(`[data-action=${action}]`) ?? null;
const answer = () => screen.queryByTestId("inline-ask-answer")?.textContent ?? null;

async function askWith(m: ReturnType<typeof mount>, question: string): Promise<Call> {
  const field = await screen.findByRole("textbox", { name: "Question" });
  expect(document.activeElement).toBe(field);
  fireEvent.change(field, { target: { value: question } });
  fireEvent.keyDown(field, { key: "Enter" });
  await waitFor(() => expect(m.calls.length).toBe(1));
  return m.calls[0];
}

describe("the note's inline assistant", () => {
  it("offers itself on a selection, streams the answer and inserts it below the passage", async () => {
    const m = mount();
    unmount = m.cleanupAll;
    const view = await editor();
    select(view, PASSAGE);
    const chip = await screen.findByRole("button", { name: /Ask the assistant/ });
    expect(chip.textContent).toContain("Ctrl+J");
    fireEvent.click(chip);
    const call = await askWith(m, "Why at night?");
    expect(call.args).toMatchObject({ provider: "ollama", system: INLINE_SYSTEM_PROMPT, tools: [], rootPath: null });
    const sent = JSON.stringify(call.args.messages);
    expect(sent).toContain(`<selection>\\n${PASSAGE}\\n</selection>`);
    expect(sent).toContain("Request: Why at night?");
    expect(sent).toContain("The end.");

    act(() => call.send({ type: "delta", text: "They avoid " }));
    await waitFor(() => expect(answer()).toBe("They avoid "));
    // While it streams, nothing can go into the note yet.
    expect(button("insert")).toBeNull();
    expect(button("stop")).toBeTruthy();
    act(() => { call.send({ type: "delta", text: "the heat." }); call.send({ type: "done" }); call.end(); });
    await waitFor(() => expect(document.activeElement).toBe(button("insert")));
    expect(answer()).toBe("They avoid the heat.");
    fireEvent.click(button("insert")!);
    expect(view.state.doc.toString()).toBe(`# Burrows\n\n${PASSAGE}\n\nThey avoid the heat.\n\nThe end.`);
    expect(bubble()).toBeNull();
    await waitFor(() => expect(m.files[P]).toContain("They avoid the heat."), slow);
  });

  it("opens with the shortcut, and the answer replaces the selection, even after an edit elsewhere", async () => {
    const m = mount();
    unmount = m.cleanupAll;
    const view = await editor();
    select(view, "long burrows");
    shortcut();
    const call = await askWith(m, "Say it shorter");
    // An edit before the passage moves it; the answer still takes its place.
    act(() => view.dispatch({ changes: { from: 0, insert: "Draft. " } }));
    act(() => { call.send({ type: "delta", text: "dens" }); call.send({ type: "done" }); call.end(); });
    await waitFor(() => expect(button("replace")).toBeTruthy());
    fireEvent.click(button("replace")!);
    expect(view.state.doc.toString()).toBe("Draft. # Burrows\n\nWombats dig dens at night.\n\nThe end.");
    expect(view.state.sliceDoc(view.state.selection.main.from, view.state.selection.main.to)).toBe("dens");
  });

  it("asks about the whole note without a selection, where there is nothing to replace", async () => {
    const m = mount();
    unmount = m.cleanupAll;
    const view = await editor();
    act(() => { view.focus(); view.dispatch({ selection: { anchor: view.state.doc.length } }); });
    shortcut();
    expect(screen.getByRole("dialog", { name: "Ask the assistant about this note" })).toBeTruthy();
    const call = await askWith(m, "Summarise");
    expect(JSON.stringify(call.args.messages)).not.toContain("<selection>");
    act(() => { call.send({ type: "delta", text: "Nocturnal digging." }); call.send({ type: "done" }); call.end(); });
    await waitFor(() => expect(button("insert")).toBeTruthy());
    expect(button("replace")).toBeNull();
    fireEvent.click(button("insert")!);
    expect(view.state.doc.toString()).toBe(`${NOTE}\n\nNocturnal digging.`);
  });

  it("discards with Escape: a streaming answer is stopped and the note is left as it was", async () => {
    const m = mount();
    unmount = m.cleanupAll;
    const view = await editor();
    select(view, PASSAGE);
    shortcut();
    const call = await askWith(m, "Continue");
    act(() => call.send({ type: "delta", text: "And then" }));
    await waitFor(() => expect(answer()).toBe("And then"));
    fireEvent.keyDown(bubble()!, { key: "Escape" });
    expect(bubble()).toBeNull();
    expect(m.fake.calls.some((c) => c.cmd === "ai_chat_cancel")).toBe(true);
    expect(view.state.doc.toString()).toBe(NOTE);
    expect(document.activeElement).toBe(view.contentDOM);
    // A whole answer is discarded the same way, from the text as well.
    shortcut();
    const again = await screen.findByRole("textbox", { name: "Question" });
    fireEvent.change(again, { target: { value: "Continue" } });
    fireEvent.keyDown(again, { key: "Enter" });
    await waitFor(() => expect(m.calls.length).toBe(2));
    act(() => { m.calls[1].send({ type: "delta", text: "More." }); m.calls[1].send({ type: "done" }); m.calls[1].end(); });
    await waitFor(() => expect(button("discard")).toBeTruthy());
    fireEvent.click(button("discard")!);
    expect(bubble()).toBeNull();
    expect(view.state.doc.toString()).toBe(NOTE);
  });

  // What the provider did, and what the bubble says; none of them inserts anything.
  const failures: [string, (c: Call) => void, string, string | null][] = [
    ["a refused key", (c) => { c.send({ type: "error", message: "HTTP 401 - invalid api key", status: 401, body: null }); c.end(); },
      "The provider refused the API key (HTTP 401). Check the key under Settings › AI assistant. It said: invalid api key", null],
    ["a stream the provider cut off", (c) => {
      c.send({ type: "delta", text: "Wombats are" });
      c.send({ type: "error", message: "The answer was cut off: the connection ended before the provider finished it.", status: null, body: null });
      c.end();
    }, "The answer was cut off: the connection ended before the provider finished it. Nothing was put into the note.", "Wombats are"],
    ["a call that ended without the provider's end", (c) => { c.send({ type: "delta", text: "Half" }); c.end(); },
      "The answer broke off. Nothing was put into the note.", "Half"],
    ["an empty answer", (c) => { c.send({ type: "done" }); c.end(); }, "The provider answered with an empty reply.", null],
    ["a stream the model ended with a bare message", (c) => {
      c.send({ type: "delta", text: "Wombats" });
      c.send({ type: "error", message: "the model stopped", status: null, body: null });
      c.end();
    }, "The model stopped. Nothing was put into the note.", "Wombats"],
  ];
  it.each(failures)("shows %s as such and inserts nothing", async (_name, run, said, partial) => {
    const m = mount();
    unmount = m.cleanupAll;
    const view = await editor();
    select(view, PASSAGE);
    shortcut();
    const call = await askWith(m, "Explain");
    act(() => run(call));
    const alert = await within(bubble()!).findByRole("alert");
    expect(alert.textContent).toContain(said);
    expect(answer()).toBe(partial);
    expect(button("insert")).toBeNull();
    expect(button("replace")).toBeNull();
    fireEvent.click(button("discard")!);
    expect(view.state.doc.toString()).toBe(NOTE);
    expect(m.services.notices.store.get().items).toEqual([]);
  });

  it("asks nothing of a hosted provider without its key, and says so", async () => {
    const m = mount();
    unmount = m.cleanupAll;
    m.services.assistant.updateSettings((s) => ({ ...s, active: "openai" }));
    const view = await editor();
    select(view, PASSAGE);
    shortcut();
    const field = await screen.findByRole("textbox", { name: "Question" });
    fireEvent.change(field, { target: { value: "Explain" } });
    fireEvent.keyDown(field, { key: "Enter" });
    const alert = await within(bubble()!).findByRole("alert");
    expect(alert.textContent).toContain("No API key set for the selected provider.");
    expect(m.calls).toEqual([]);
  });
});

function within(el: HTMLElement) {
  return {
    findByRole: (role: string) => waitFor(() => {
      const found = el.querySelector<HTMLElement>(`[role=${role}]`);
      if (!found) throw new Error(`no ${role} yet`);
      return found;
    }),
  };
}
