// Settings that had a name but no place: each is shown in its pane, written
// when changed, and read back by a new start over the same storage.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { ChatPanel } from "../../features/assistant/ChatPanel";
import { planTokenLimitOf } from "../../formats/assistant";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import { createServices, ServicesContext } from "../services";
import { SettingsDialog } from "./SettingsDialog";

afterEach(cleanup);

function start(kv: ReturnType<typeof memoryKV>, pane: string) {
  const { host } = fakeHost({
    task_list: () => [],
    mcp_is_running: () => false,
    mcp_port: () => 53118,
    ai_find_agent_cli: () => null,
    ai_on_device_model_status: () => ({ available: false, reason: "Not on this computer." }),
    update_server_default_url: () => null,
  });
  const services = createServices(host, kv);
  services.ui.set((u) => ({ ...u, settings: { open: true, pane } }));
  render(<ServicesContext.Provider value={services}><SettingsDialog /></ServicesContext.Provider>);
  return services;
}

// The next start: what storage kept, in fresh services.
const restart = (kv: ReturnType<typeof memoryKV>) => memoryKV(Object.fromEntries(kv.data));
const el = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

describe("kept settings", () => {
  it("a research plan's spend limit: shown with its default, changed, held in its range and kept", () => {
    const kv = memoryKV();
    start(kv, "ai-assistant");
    const field = el<HTMLInputElement>("settings-plan-token-limit");
    expect(field.value).toBe("400000");
    act(() => { fireEvent.change(field, { target: { value: "50000" } }); fireEvent.blur(field); });
    expect(JSON.parse(kv.getItem(key("ai-settings.v2"))!).planTokenLimit).toBe(50_000);
    cleanup();
    const next = restart(kv);
    const services = start(next, "ai-assistant");
    expect(el<HTMLInputElement>("settings-plan-token-limit").value).toBe("50000");
    expect(planTokenLimitOf(services.assistant.store.get().settings)).toBe(50_000);
    act(() => { fireEvent.change(el("settings-plan-token-limit"), { target: { value: "5" } }); fireEvent.blur(el("settings-plan-token-limit")); });
    expect(JSON.parse(next.getItem(key("ai-settings.v2"))!).planTokenLimit).toBe(10_000);
  });

  it("the agent host's tool and its edits without asking; a chat then offers to hand itself over", () => {
    const kv = memoryKV();
    start(kv, "ai-assistant");
    expect(el<HTMLSelectElement>("settings-agent-host-provider").value).toBe("");
    expect(el<HTMLInputElement>("settings-agent-auto-approve").checked).toBe(true);
    act(() => { fireEvent.change(el("settings-agent-host-provider"), { target: { value: "claude-code-cli" } }); });
    act(() => { fireEvent.click(el("settings-agent-auto-approve")); });
    expect([kv.getItem(key("ultra-provider.v1")), kv.getItem(key("ultra-auto-approve-edits.v1"))]).toEqual(["claude-code-cli", "0"]);
    cleanup();
    const next = restart(kv);
    const services = start(next, "ai-assistant");
    expect(el<HTMLSelectElement>("settings-agent-host-provider").value).toBe("claude-code-cli");
    expect(el<HTMLInputElement>("settings-agent-auto-approve").checked).toBe(false);
    cleanup();
    render(<ServicesContext.Provider value={services}><ChatPanel assistant={services.assistant} /></ServicesContext.Provider>);
    const hand = screen.getByRole("button", { name: "Hand to Claude Code CLI" });
    act(() => { fireEvent.click(hand); });
    expect(services.assistant.store.get().settings.active).toBe("claude-code-cli");
    expect(screen.queryByRole("button", { name: "Hand to Claude Code CLI" })).toBeNull();
  });

  it("without an agent tool chosen, a chat offers no hand-over", () => {
    const services = start(memoryKV(), "ai-assistant");
    cleanup();
    render(<ServicesContext.Provider value={services}><ChatPanel assistant={services.assistant} /></ServicesContext.Provider>);
    expect(document.getElementById("assistant-hand-to-agent")).toBeNull();
  });

  it("the language and the canvas overview in Appearance", () => {
    const kv = memoryKV();
    start(kv, "appearance");
    expect(el<HTMLSelectElement>("settings-language").value).toBe("");
    expect(el<HTMLInputElement>("settings-canvas-minimap").checked).toBe(true);
    act(() => { fireEvent.change(el("settings-language"), { target: { value: "en-US" } }); });
    act(() => { fireEvent.click(el("settings-canvas-minimap")); });
    expect([kv.getItem(key("language.v1")), kv.getItem(key("canvas-minimap.v1"))]).toEqual(["en-US", "0"]);
    cleanup();
    start(restart(kv), "appearance");
    expect(el<HTMLSelectElement>("settings-language").value).toBe("en-US");
    expect(el<HTMLInputElement>("settings-canvas-minimap").checked).toBe(false);
  });

  it("downloading updates by themselves in Updates", () => {
    const kv = memoryKV();
    start(kv, "updates");
    expect(el<HTMLInputElement>("settings-update-auto-download").checked).toBe(true);
    act(() => { fireEvent.click(el("settings-update-auto-download")); });
    expect(kv.getItem(key("auto-download-updates.v1"))).toBe("0");
    cleanup();
    const services = start(restart(kv), "updates");
    expect(el<HTMLInputElement>("settings-update-auto-download").checked).toBe(false);
    expect(services.updates.autoDownload()).toBe(false);
  });

  it("the LaTeX switches in Settings ▸ Editor", () => {
    const kv = memoryKV();
    start(kv, "editor");
    expect([el<HTMLInputElement>("settings-latex-sync-follow").checked, el<HTMLInputElement>("settings-latex-ai").checked]).toEqual([false, true]);
    act(() => { fireEvent.click(el("settings-latex-sync-follow")); });
    act(() => { fireEvent.click(el("settings-latex-ai")); });
    expect([kv.getItem(key("latex-sync-follow.v1")), kv.getItem(key("latex-ai-suggestions.v1"))]).toEqual(["1", "0"]);
    cleanup();
    start(restart(kv), "editor");
    expect([el<HTMLInputElement>("settings-latex-sync-follow").checked, el<HTMLInputElement>("settings-latex-ai").checked]).toEqual([true, false]);
  });
});
