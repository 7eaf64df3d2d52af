import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { memoryKV } from "../../lib/memoryKV";
import { AgentClisStore } from "../../stores/agentClis";
import { AssistantStore } from "../../stores/assistant";
import { ServicesContext, type Services } from "../../app/services";
import { ChatPanel } from "./ChatPanel";

afterEach(cleanup);

function mount(where: Record<string, string>) {
  const find = vi.fn(async ({ command }: { command: string }) => where[command] ?? null);
  const clis = new AgentClisStore({ aiFindAgentCli: find } as never);
  const assistant = new AssistantStore({
    commands: {} as never, bridge: { channel: (() => ({ id: 1 })) as never }, kv: memoryKV(),
    tools: () => [], root: () => null, notify: () => {},
  });
  // Voice mode asks for installed recognition models; none here, so it stays hidden.
  const services = { host: { commands: { sttModelsListInstalled: async () => [] } }, kv: memoryKV() } as unknown as Services;
  render(<ServicesContext.Provider value={services}><ChatPanel assistant={assistant} clis={clis} /></ServicesContext.Provider>);
  return { find, assistant };
}

describe("the chat's provider picker", () => {
  it("offers the agent tools and says where the chosen one is, or that it is missing", async () => {
    const { find, assistant } = mount({ claude: "/home/me/.local/bin/claude" });
    const picker = screen.getByLabelText("Provider") as HTMLSelectElement;
    expect([...picker.options].map((o) => o.value)).toEqual([
      "ollama", "openrouter", "openai", "anthropic", "claude-code-cli", "codex-cli", "opencode", "cursor-agent", "openclaw",
    ]);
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
