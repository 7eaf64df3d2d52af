import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Services } from "../../app/services";
import { ServicesContext } from "../../app/services";
import type { SavedToolCall } from "../../formats/assistant";
import { memoryKV } from "../../lib/memoryKV";
import { Store } from "../../lib/store";
import { AssistantStore } from "../../stores/assistant";
import { ChatPanel } from "./ChatPanel";

afterEach(cleanup);

function mount(kv = memoryKV()) {
  const assistant = new AssistantStore({
    commands: {} as never, bridge: { channel: (() => ({ id: 1 })) as never }, kv: memoryKV(),
    tools: () => [], root: () => "/home/ana/Lib", notify: () => {},
  });
  const open = vi.fn();
  const ui = new Store({ voiceToggle: false, paletteOpen: false, tabSearch: false, settings: { open: false, pane: null as string | null } });
  const services = {
    host: { commands: { sttModelsListInstalled: async () => [] } }, kv, ui, notices: { push: () => "" },
    library: { store: new Store({ root: "/home/ana/Lib" }) }, tabs: { open },
  } as unknown as Services;
  render(<ServicesContext.Provider value={services}><ChatPanel assistant={assistant} /></ServicesContext.Provider>);
  return { assistant, kv, ui, open };
}

const showCalls = (assistant: AssistantStore, tools: SavedToolCall[]) => act(() => {
  assistant.store.set((s) => ({
    ...s, activeThread: "t", threads: [{
      id: "t", title: "T", updatedAt: 1, messages: [
        { role: "user", parts: [{ kind: "text", text: "Summarise it into a note" }] },
        { role: "assistant", parts: [{ kind: "text", text: "Done." }], tools },
      ],
    }],
  }));
});

describe("the assistant's first-run setup", () => {
  it.each([
    { press: "Open AI settings", pane: "ai-assistant" },
    { press: "Not now", pane: null },
  ])("is offered until $press is pressed, and not at the next start", ({ press, pane }) => {
    const { kv, ui } = mount();
    const card = screen.getByRole("region", { name: "Set up the assistant" });
    expect(card.textContent).toContain("Ollama (local), which runs on this computer");
    fireEvent.click(screen.getByRole("button", { name: press }));
    expect(screen.queryByRole("region", { name: "Set up the assistant" })).toBeNull();
    expect(kv.getItem("paperloom.ai-first-run-setup.v1")).toBe("1");
    expect(ui.get().settings).toEqual({ open: pane !== null, pane });
    cleanup();
    mount(kv);
    expect(screen.queryByRole("region", { name: "Set up the assistant" })).toBeNull();
  });

  it("is put aside by asking the first question", () => {
    const { kv } = mount();
    fireEvent.change(screen.getByLabelText("Question"), { target: { value: "Hello" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    expect(kv.getItem("paperloom.ai-first-run-setup.v1")).toBe("1");
  });
});

describe("the follow-up after a saved note", () => {
  const wrote = (path: string, state: SavedToolCall["state"] = "done"): SavedToolCall => ({ id: path, name: "write_note", args: { path, content: "# x" }, state, result: "{}" });

  it("opens the note the assistant saved, with .md added as the tool adds it", () => {
    const { assistant, open } = mount();
    showCalls(assistant, [wrote("Research/GNN summary"), wrote("Declined.md", "declined"), { id: "s", name: "search_library", args: { query: "gnn" }, state: "done" }]);
    const offers = [...document.querySelectorAll<HTMLElement>("[data-note-followup]")].map((el) => el.dataset.noteFollowup);
    expect(offers).toEqual(["Research/GNN summary.md"]);
    fireEvent.click(screen.getByRole("button", { name: "Open note" }));
    expect(open).toHaveBeenCalledWith("note", "/home/ana/Lib/notes/Research/GNN summary.md", { preview: false });
  });

  it("is not offered again once turned down, and comes back when the key is gone", () => {
    const { assistant, kv } = mount();
    showCalls(assistant, [wrote("a.md")]);
    fireEvent.click(screen.getByRole("button", { name: "Don't offer this again" }));
    expect(document.querySelector("[data-note-followup]")).toBeNull();
    expect(kv.getItem("paperloom.ai-note-followup.v1")).toBe("0");
    cleanup();
    const again = mount(kv);
    showCalls(again.assistant, [wrote("b.md")]);
    expect(document.querySelector("[data-note-followup]")).toBeNull();
    cleanup();
    kv.removeItem("paperloom.ai-note-followup.v1");
    const third = mount(kv);
    showCalls(third.assistant, [wrote("b.md")]);
    expect(document.querySelector("[data-note-followup]")).not.toBeNull();
  });
});
