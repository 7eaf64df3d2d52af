import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { memoryKV } from "../../lib/memoryKV";
import { Store } from "../../lib/store";
import { AgentClisStore } from "../../stores/agentClis";
import { AssistantStore } from "../../stores/assistant";
import { ServicesContext, type Services } from "../../app/services";
import { ChatPanel, STILL_WAITING_MS } from "./ChatPanel";

afterEach(cleanup);

function mount(where: Record<string, string>) {
  const find = vi.fn(async ({ command }: { command: string }) => where[command] ?? null);
  const clis = new AgentClisStore({ aiFindAgentCli: find } as never);
  const assistant = new AssistantStore({
    commands: {} as never, bridge: { channel: (() => ({ id: 1 })) as never }, kv: memoryKV(),
    tools: () => [], root: () => null, notify: () => {},
  });
  // Voice mode asks for installed recognition models; none here, so it stays hidden.
  const services = { host: { commands: { sttModelsListInstalled: async () => [] } }, kv: memoryKV(), ui: new Store({ voiceToggle: false }), notices: { push: () => "" } } as unknown as Services;
  render(<ServicesContext.Provider value={services}><ChatPanel assistant={assistant} clis={clis} /></ServicesContext.Provider>);
  return { find, assistant };
}

describe("the chat's provider picker", () => {
  it("offers the agent tools and says where the chosen one is, or that it is missing", async () => {
    const { find, assistant } = mount({ claude: "/home/me/.local/bin/claude" });
    const picker = screen.getByLabelText("Provider") as HTMLSelectElement;
    expect([...picker.options].map((o) => o.value)).toEqual([
      "ollama", "openrouter", "openai", "anthropic", "claude-code-cli", "codex-cli", "opencode", "cursor-agent", "openclaw", "apple-foundation",
    ]);
    // The on-device model: listed, but this computer's native side has none.
    const onDevice = [...picker.options].find((o) => o.value === "apple-foundation")!;
    expect([onDevice.textContent, onDevice.disabled]).toEqual(["Apple Foundation Model (not available on this computer)", true]);
    // A hosted service needs no program.
    expect(document.querySelector("[data-cli-state]")).toBeNull();
    act(() => { fireEvent.change(picker, { target: { value: "claude-code-cli" } }); });
    await waitFor(() => expect(document.querySelector("[data-cli-state]")?.getAttribute("data-cli-state")).toBe("found"));
    expect(screen.getByRole("status").textContent).toBe("Claude Code CLI: /home/me/.local/bin/claude");
    expect((screen.getByLabelText("Model") as HTMLInputElement).value).toBe("sonnet");
    act(() => { fireEvent.change(picker, { target: { value: "codex-cli" } }); });
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toBe("Codex CLI isn't installed here (looked for codex). Install it, or set its program under Settings › AI assistant.");
    // A program set in the settings is looked for as given.
    act(() => { assistant.setProvider("codex-cli", { baseUrl: "/opt/codex/bin/codex" }); });
    await waitFor(() => expect(find).toHaveBeenCalledWith({ command: "/opt/codex/bin/codex" }));
  });
});

describe("a finished conversation", () => {
  it("shows each failed or stopped turn under its question, in words and styled as an error, and keeps the tool cards", () => {
    const { assistant } = mount({});
    act(() => {
      assistant.store.set((s) => ({
        ...s, activeThread: "t", threads: [{
          id: "t", title: "T", updatedAt: 1, messages: [
            { role: "user", parts: [{ kind: "text", text: "One" }] },
            { role: "assistant", parts: [], failure: { kind: "error", message: "HTTP 401 - Incorrect API key provided." } },
            { role: "user", parts: [{ kind: "text", text: "Two" }] },
            { role: "assistant", parts: [{ kind: "text", text: "Part" }], failure: { kind: "stopped", message: "Cancelled" } },
            { role: "user", parts: [{ kind: "text", text: "Three" }] },
            {
              role: "assistant", parts: [{ kind: "text", text: "Found one.\n<tool_call name=\"search_library\" id=\"c\">{}</tool_call>" }],
              tools: [{ id: "c", name: "search_library", args: { query: "axolotl" }, state: "done", result: "[{\"title\":\"Axolotls\"}]" }],
            },
          ],
        }],
      }));
    });
    const alert = screen.getByRole("alert");
    expect(alert.className).toContain("error");
    expect(alert.textContent).toBe("The provider refused the API key (HTTP 401). Check the key under Settings › AI assistant. It said: Incorrect API key provided.");
    expect(document.querySelector("[data-failure=stopped]")?.textContent).toBe("Stopped.");
    const card = document.querySelector("details.assistant-tool[data-tool=search_library]") as HTMLDetailsElement;
    expect(card.open).toBe(false);
    expect(card.textContent).toContain("axolotl");
    expect(card.textContent).toContain("Axolotls");
    expect(document.querySelector(".assistant-messages")!.textContent).not.toContain("tool_call");
  });
});

describe("a turn that hears nothing", () => {
  it("says it is still waiting, and how it ends, until a word arrives", () => {
    vi.useFakeTimers();
    try {
      const { assistant } = mount({});
      act(() => {
        assistant.store.set((s) => ({ ...s, activeThread: "t", turnThread: "t", threads: [{ id: "t", title: "T", updatedAt: 1, messages: [] }],
          turn: { text: "", reasoning: "", toolCalls: [], status: "streaming" } }));
      });
      const waiting = () => document.querySelector("[data-still-waiting]")?.textContent ?? null;
      act(() => { vi.advanceTimersByTime(STILL_WAITING_MS - 1); });
      expect(waiting()).toBeNull();
      act(() => { vi.advanceTimersByTime(1); });
      expect(waiting()).toContain("Still waiting: the provider has sent nothing for 20 seconds.");
      expect(waiting()).toContain("Stop ends it now.");
      act(() => { assistant.store.set((s) => ({ ...s, turn: { ...s.turn!, text: "Hel" } })); });
      expect(waiting()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("counts no silence while a tool call waits for the user's approval, and starts again once it is answered", () => {
    vi.useFakeTimers();
    try {
      const { assistant } = mount({});
      const call = { id: "c1", name: "mcp_notes_search", args: {}, inline: false, state: "awaiting-approval" as const };
      act(() => {
        assistant.store.set((s) => ({ ...s, activeThread: "t", turnThread: "t", threads: [{ id: "t", title: "T", updatedAt: 1, messages: [] }],
          turn: { text: "", reasoning: "", toolCalls: [call], status: "streaming" } }));
      });
      const waiting = () => document.querySelector("[data-still-waiting]")?.textContent ?? null;
      act(() => { vi.advanceTimersByTime(STILL_WAITING_MS * 3); });
      expect(waiting()).toBeNull();
      // Answered: the provider has the result and the wait for it begins.
      act(() => { assistant.store.set((s) => ({ ...s, turn: { ...s.turn!, toolCalls: [{ ...call, state: "done" }] } })); });
      act(() => { vi.advanceTimersByTime(STILL_WAITING_MS - 1); });
      expect(waiting()).toBeNull();
      act(() => { vi.advanceTimersByTime(1); });
      expect(waiting()).toContain("Still waiting: the provider has sent nothing");
    } finally {
      vi.useRealTimers();
    }
  });
});
