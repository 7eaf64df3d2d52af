import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { CHANNEL_EVENT } from "../../bridge/transport";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { createServices, ServicesContext } from "../services";
import { SettingsDialog } from "./SettingsDialog";

afterEach(cleanup);

function mount(handlers: Handlers = {}) {
  let running = false;
  let token = "a".repeat(32);
  const clipboard: string[] = [];
  const { host, calls, target } = fakeHost({
    task_list: () => [],
    mcp_is_running: () => running,
    mcp_port: () => 53118,
    mcp_start: () => { running = true; return 53118; },
    mcp_stop: () => { running = false; return null; },
    mcp_set_catalog: () => null,
    mcp_get_token: () => token,
    mcp_regenerate_token: () => { token = "b".repeat(32); return token; },
    clipboard_write_text: (a) => { clipboard.push(String(a.text)); return null; },
    ...handlers,
  });
  const kv = memoryKV();
  const services = createServices(host, kv);
  services.ui.set((u) => ({ ...u, settings: { open: true, pane: "ai-assistant" } }));
  render(<ServicesContext.Provider value={services}><SettingsDialog /></ServicesContext.Provider>);
  return { services, calls, kv, clipboard, target };
}

const toggle = () => document.getElementById("mcp-enabled") as HTMLInputElement;

describe("the AI assistant pane's local MCP server", () => {
  it("switches the server on and off and shows where it listens", async () => {
    const { calls, kv } = mount();
    await waitFor(() => expect(screen.getByText("Off")).toBeTruthy());
    expect(toggle().checked).toBe(false);
    await act(async () => { fireEvent.click(toggle()); });
    await waitFor(() => expect(screen.getByText("On · listening at http://127.0.0.1:53118/mcp")).toBeTruthy());
    expect(kv.getItem(key("mcp-enabled.v1"))).toBe("1");
    expect(calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(["mcp_start", "mcp_set_catalog"]));
    const catalog = calls.find((c) => c.cmd === "mcp_set_catalog")!.args.catalog as { name: string; write: boolean }[];
    // The assistant's registry, writing tools marked (they ask in the window), chat-only tools left out.
    expect(catalog.slice(0, 2).map((t) => [t.name, t.write])).toEqual([["search_library", false], ["read_paper", false]]);
    expect(catalog.filter((t) => t.write).map((t) => t.name)).toEqual([
      "edit_file", "write_note", "edit_note", "import_paper", "create_board", "add_task", "update_task", "delete_task", "create_event", "update_event", "delete_event", "edit_canvas",
    ]);
    expect(catalog.map((t) => t.name).filter((n) => ["load_skill", "ask_user", "propose_research_plan", "list_devices"].includes(n))).toEqual([]);
    await act(async () => { fireEvent.click(toggle()); });
    await waitFor(() => expect(screen.getByText("Off")).toBeTruthy());
    expect(kv.getItem(key("mcp-enabled.v1"))).not.toBe("1");
  });

  it("names the configured port while the server is off, not the usual one", async () => {
    let running = false;
    mount({
      mcp_is_running: () => running,
      mcp_port: () => 61234,
      mcp_start: () => { running = true; return 61234; },
    });
    await waitFor(() => expect(screen.getByText("Off")).toBeTruthy());
    await waitFor(() => expect(document.getElementById("mcp-client-entry")!.textContent).toContain("http://127.0.0.1:61234/mcp"));
    expect(document.body.textContent).not.toContain("53118");
    await act(async () => { fireEvent.click(toggle()); });
    await waitFor(() => expect(screen.getByText("On · listening at http://127.0.0.1:61234/mcp")).toBeTruthy());
  });

  it("shows the token only on request, copies it and the client entry, and makes a new one", async () => {
    const { clipboard } = mount();
    expect(screen.getByText("Hidden")).toBeTruthy();
    expect(document.getElementById("mcp-client-entry")!.textContent).toContain("http://127.0.0.1:53118/mcp");
    expect(document.getElementById("mcp-client-entry")!.textContent).not.toContain("a".repeat(32));
    await act(async () => { fireEvent.click(screen.getByText("Copy")); });
    await waitFor(() => expect(screen.getByText("Token copied.")).toBeTruthy());
    expect(clipboard).toEqual(["a".repeat(32)]);
    expect(screen.getByText("Hidden")).toBeTruthy();
    await act(async () => { fireEvent.click(screen.getByText("Show")); });
    await waitFor(() => expect(document.getElementById("mcp-token")!.textContent).toBe("a".repeat(32)));
    expect(JSON.parse(document.getElementById("mcp-client-entry")!.textContent!).mcpServers.orvanta.headers.Authorization).toBe(`Bearer ${"a".repeat(32)}`);
    await act(async () => { fireEvent.click(screen.getByText("New token")); });
    await waitFor(() => expect(document.getElementById("mcp-token")!.textContent).toBe("b".repeat(32)));
    await act(async () => { fireEvent.click(screen.getByText("Copy entry")); });
    await waitFor(() => expect(screen.getByText("Client entry copied.")).toBeTruthy());
    expect(JSON.parse(clipboard[1]).mcpServers.orvanta.url).toBe("http://127.0.0.1:53118/mcp");
    expect(clipboard[1]).toContain("b".repeat(32));
    await act(async () => { fireEvent.click(screen.getByText("Hide")); });
    expect(screen.getByText("Hidden")).toBeTruthy();
  });

  it("tells why the server or the token failed", async () => {
    mount({
      mcp_start: () => { throw "Couldn't bind the MCP server to 127.0.0.1:53118: Address already in use"; },
      mcp_get_token: () => { throw "keychain unavailable: locked"; },
    });
    await act(async () => { fireEvent.click(toggle()); });
    await waitFor(() => expect(screen.getByText(/Address already in use/)).toBeTruthy());
    await act(async () => { fireEvent.click(screen.getByText("Show")); });
    await waitFor(() => expect(screen.getByText(/keychain unavailable: locked/)).toBeTruthy());
    expect(screen.getByText("Hidden")).toBeTruthy();
  });
});

describe("the AI assistant pane's agent tools", () => {
  it("shows where each tool is found and checks another path", async () => {
    const asked: string[] = [];
    const { calls } = mount({
      ai_find_agent_cli: (a) => {
        const cmd = String(a.command);
        asked.push(cmd);
        if (cmd === "claude") return "/home/u/.local/bin/claude";
        if (cmd === "/opt/tools/codex") return "/opt/tools/codex";
        if (cmd === "/broken") throw new Error("permission denied");
        return null;
      },
    });
    const row = (cli: string) => document.querySelector(`[data-cli="${cli}"]`) as HTMLElement;
    await waitFor(() => expect(row("claude").dataset.state).toBe("found"));
    expect(row("claude").textContent).toContain("/home/u/.local/bin/claude");
    await waitFor(() => expect(row("codex").dataset.state).toBe("missing"));
    expect(row("codex").textContent).toContain("Not found on this computer");
    expect(asked.sort()).toEqual(["claude", "codex", "cursor-agent", "openclaw", "opencode"]);

    const input = document.getElementById("agent-cli-path") as HTMLInputElement;
    fireEvent.change(input, { target: { value: " /opt/tools/codex " } });
    await act(async () => { fireEvent.submit(document.getElementById("agent-cli-check")!); });
    await waitFor(() => expect(document.getElementById("agent-cli-checked")!.textContent).toBe("Found: /opt/tools/codex"));
    fireEvent.change(input, { target: { value: "/broken" } });
    await act(async () => { fireEvent.submit(document.getElementById("agent-cli-check")!); });
    await waitFor(() => expect(document.getElementById("agent-cli-checked")!.textContent).toContain("permission denied"));
    expect(calls.filter((c) => c.cmd === "ai_find_agent_cli").map((c) => c.args.command)).toContain("/opt/tools/codex");
  });

  it("looks for a tool as its chat provider runs it, at the program set there", async () => {
    const { services } = mount({ ai_find_agent_cli: (a) => (String(a.command) === "/opt/tools/codex" ? "/opt/tools/codex" : null) });
    const row = (cli: string) => document.querySelector(`[data-cli="${cli}"]`) as HTMLElement;
    await waitFor(() => expect(row("codex").dataset.state).toBe("missing"));
    act(() => { services.assistant.setProvider("codex-cli", { baseUrl: "/opt/tools/codex" }); });
    await waitFor(() => expect(row("codex").dataset.state).toBe("found"));
    expect(row("codex").textContent).toContain("/opt/tools/codex");
  });
});

describe("the AI assistant pane's list of tools", () => {
  it("turns a tool off for the chat and the local server's next catalog", async () => {
    const { services, calls, kv } = mount();
    kv.setItem(key("mcp-enabled.v1"), "1");
    await act(async () => { await services.mcp.apply(); });
    const box = () => document.querySelector<HTMLInputElement>("[data-tool-toggle=write_note]")!;
    expect(box().checked).toBe(true);
    await act(async () => { fireEvent.click(box()); });
    expect(box().checked).toBe(false);
    expect(JSON.parse(kv.getItem(key("ai-disabled-tools.v1"))!)).toEqual(["write_note"]);
    await waitFor(() => expect(calls.filter((c) => c.cmd === "mcp_set_catalog")).toHaveLength(2));
    const last = calls.filter((c) => c.cmd === "mcp_set_catalog").at(-1)!.args.catalog as { name: string }[];
    expect(last.map((t) => t.name)).not.toContain("write_note");
    expect(last.map((t) => t.name)).toContain("edit_note");
  });
});

describe("the AI assistant pane's connection check", () => {
  it("checks the provider shown with one short call and shows the outcome or the reason", async () => {
    let reply: unknown[] = [];
    let t!: EventTarget;
    const m = mount({
      secret_store_set: () => null,
      secret_store_get: () => "sk-1",
      ai_on_device_model_status: () => ({ available: false, reason: "unsupported" }),
      ai_chat_start: (a) => {
        const id = Number(String(a.channel).split(":")[1]);
        reply.forEach((message, index) => t.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id, index, message, end: index === reply.length - 1 }) })));
        return new Promise((r) => setTimeout(() => r(null), 5));
      },
    });
    t = m.target;
    const button = () => document.getElementById("ai-check-connection") as HTMLButtonElement;
    const status = () => document.getElementById("ai-connection");
    const alert = () => screen.queryByRole("alert")?.textContent ?? null;

    // The local default: no key, the word it was asked for.
    reply = [{ type: "delta", text: "OK" }, { type: "done" }];
    await act(async () => { fireEvent.click(button()); });
    await waitFor(() => expect(status()?.textContent).toBe("Connected"));
    const start = m.calls.filter((c) => c.cmd === "ai_chat_start").at(-1)!.args.args as Record<string, unknown>;
    expect(start).toMatchObject({ provider: "ollama", temperature: 0, tools: [] });
    expect(String(start.system)).toContain("single word OK");

    // A hosted provider without its key is not called at all.
    fireEvent.change(document.getElementById("ai-provider")!, { target: { value: "openai" } });
    expect(status()).toBeNull();
    await act(async () => { fireEvent.click(button()); });
    await waitFor(() => expect(alert()).toBe("Not connected: No API key set for the selected provider."));
    expect(m.calls.filter((c) => c.cmd === "ai_chat_start")).toHaveLength(1);

    // With its key: the service's own failure, then a chatty model that still answered.
    await act(async () => { await m.services.assistant.setKey("openai", "sk-1"); });
    reply = [{ type: "error", message: "The provider refused the key (HTTP 401).", status: 401, body: null }, { type: "done" }];
    await act(async () => { fireEvent.click(button()); });
    await waitFor(() => expect(alert()).toBe("Not connected: The provider refused the key (HTTP 401)."));
    reply = [{ type: "delta", text: "Sure! OK, I am here." }, { type: "done" }];
    await act(async () => { fireEvent.click(button()); });
    await waitFor(() => expect(status()?.textContent).toBe("Connected · the model answered “Sure! OK, I am here.”"));
    expect(alert()).toBeNull();
  });
});

describe("the AI assistant pane's provider key and model list", () => {
  it("says where the key is kept and for how long, and why the models could not be listed", async () => {
    let refuse = false;
    mount({
      secret_store_set: () => { if (refuse) throw "keychain unavailable: locked"; return null; },
      secret_store_get: () => "sk-1",
      ai_on_device_model_status: () => ({ available: false, reason: "unsupported" }),
      ai_list_models: () => ({ ok: false, status: 0, error: "Connection error: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", models: [] }),
    });
    fireEvent.change(document.getElementById("ai-provider")!, { target: { value: "openai" } });
    expect(screen.getByText("No key yet. A saved key is kept in the system keychain.")).toBeTruthy();
    const keyInput = document.getElementById("ai-api-key") as HTMLInputElement;
    fireEvent.change(keyInput, { target: { value: "sk-1" } });
    await act(async () => { fireEvent.click(document.getElementById("ai-api-key-save")!); });
    await waitFor(() => expect(screen.getByText("Kept in the system keychain until you remove it.")).toBeTruthy());
    refuse = true;
    fireEvent.change(keyInput, { target: { value: "sk-2" } });
    await act(async () => { fireEvent.click(document.getElementById("ai-api-key-save")!); });
    await waitFor(() => expect(screen.getByText(
      "Kept in memory only, until Orvanta closes: the system keychain refused it, so enter it again next time.")).toBeTruthy());
    await act(async () => { fireEvent.click(document.getElementById("ai-list-models")!); });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe(
      "Couldn't reach the provider at 127.0.0.1:9. Check that it is running and that the address under Settings › AI assistant is right."));
  });
});

describe("the AI assistant pane's key saved and models listed at once", () => {
  it("lists with the key being saved, and shows only the failure when listing fails", async () => {
    let stored: string | null = null;
    let finishSave: (() => void) | null = null;
    const m = mount({
      secret_store_set: (a) => new Promise((resolve) => { finishSave = () => { stored = a.value as string; resolve(null); }; }),
      secret_store_get: () => stored,
      secret_store_delete: () => { stored = null; return null; },
      ai_on_device_model_status: () => ({ available: false, reason: "unsupported" }),
      ai_list_models: (a) => (a.apiKey === "sk-new"
        ? { ok: true, status: 200, error: null, models: [{ id: "gpt-x", label: null }] }
        : { ok: false, status: 0, error: "API key required for openai.", models: [] }),
    });
    fireEvent.change(document.getElementById("ai-provider")!, { target: { value: "openai" } });
    fireEvent.change(document.getElementById("ai-api-key")!, { target: { value: "sk-new" } });
    await act(async () => { fireEvent.click(document.getElementById("ai-api-key-save")!); });
    // The keychain has not answered yet when List models is pressed.
    await act(async () => { fireEvent.click(document.getElementById("ai-list-models")!); });
    expect(m.calls.filter((c) => c.cmd === "ai_list_models")).toHaveLength(0);
    await act(async () => { finishSave!(); });
    await waitFor(() => expect(document.getElementById("ai-models")).toBeTruthy());
    expect(m.calls.filter((c) => c.cmd === "ai_list_models").at(-1)!.args).toMatchObject({ apiKey: "sk-new" });
    expect(screen.queryByText("The provider listed no models.")).toBeNull();

    // Removed, the key is no longer sent, and the failure stands alone.
    await act(async () => { await m.services.assistant.setKey("openai", ""); });
    await act(async () => { fireEvent.click(document.getElementById("ai-list-models")!); });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("API key required for openai."));
    expect(screen.queryByText("The provider listed no models.")).toBeNull();
    expect(document.getElementById("ai-models")).toBeNull();
  });
});

describe("the AI assistant pane's provider address", () => {
  // Typed letter by letter, each one added to what the field shows at that moment.
  const typeInto = (el: HTMLInputElement, text: string) => {
    for (const ch of text) fireEvent.change(el, { target: { value: el.value + ch } });
  };
  const address = () => document.getElementById("ai-base-url") as HTMLInputElement;
  const typed = "http://127.0.0.1:9/openai/v1";
  const cases: { name: string; empty: (m: ReturnType<typeof mount>) => void }[] = [
    // A person empties the field, then types.
    { name: "emptied by the person", empty: () => fireEvent.change(address(), { target: { value: "" } }) },
    // A driver empties it without an input event, and the pane renders again before the first letter.
    {
      name: "emptied under the pane, which then renders again",
      empty: (m) => {
        address().value = "";
        act(() => { m.services.assistant.updateSettings((x) => ({ ...x, persona: x.persona })); });
      },
    },
  ];
  for (const c of cases) {
    it(`is the one the next List models and connection check use (${c.name})`, async () => {
      const m = mount({
        ai_on_device_model_status: () => ({ available: false, reason: "unsupported" }),
        ai_list_models: () => ({ ok: true, status: 200, error: null, models: [{ id: "m1", label: null }] }),
        ai_chat_start: () => null,
      });
      fireEvent.change(document.getElementById("ai-provider")!, { target: { value: "openai" } });
      expect(address().value).toBe("https://api.openai.com/v1");
      c.empty(m);
      expect(address().value).toBe("");
      typeInto(address(), typed);
      expect(address().value).toBe(typed);
      await act(async () => { fireEvent.click(document.getElementById("ai-list-models")!); });
      const listed = m.calls.filter((x) => x.cmd === "ai_list_models").at(-1)!.args;
      expect(listed).toMatchObject({ provider: "openai", baseUrl: typed });
      await waitFor(() => expect(document.getElementById("ai-models")).toBeTruthy());
      // Picking a listed model shows it in the model field.
      fireEvent.change(document.getElementById("ai-models")!, { target: { value: "m1" } });
      expect((document.getElementById("ai-model") as HTMLInputElement).value).toBe("m1");
      await act(async () => { await m.services.assistant.setKey("openai", "sk-1"); });
      await act(async () => { fireEvent.click(document.getElementById("ai-check-connection")!); });
      const started = m.calls.filter((x) => x.cmd === "ai_chat_start").at(-1)!.args.args as Record<string, unknown>;
      expect(started).toMatchObject({ provider: "openai", baseUrl: typed, model: "m1" });
      expect(address().value).toBe(typed);
    });
  }
});

describe("the AI assistant pane's fields as they are typed in", () => {
  it("show each key without saving or telling the assistant per key, and keep what was typed when left", async () => {
    const m = mount({ ai_on_device_model_status: () => ({ available: false, reason: "unsupported" }) });
    fireEvent.change(document.getElementById("ai-provider")!, { target: { value: "openai" } });
    let told = 0;
    const off = m.services.assistant.store.subscribe(() => { told += 1; });
    for (const id of ["ai-base-url", "ai-model"]) {
      const field = document.getElementById(id) as HTMLInputElement;
      fireEvent.change(field, { target: { value: "" } });
      for (const ch of "http://x") fireEvent.change(field, { target: { value: field.value + ch } });
      expect(field.value).toBe("http://x");
    }
    expect(told).toBe(0);
    fireEvent.blur(document.getElementById("ai-model")!);
    off();
    expect(told).toBe(1);
    expect(m.services.assistant.store.get().settings.providers.openai).toMatchObject({ baseUrl: "http://x", model: "http://x" });
  });
});

describe("the AI assistant pane's on-device model", () => {
  it("lists it, and says this computer cannot use it when the native side has none", async () => {
    const m = mount({ ai_on_device_model_status: () => ({ available: false, reason: "unsupported" }) });
    const picker = document.getElementById("ai-provider") as HTMLSelectElement;
    expect([...picker.options].find((o) => o.value === "apple-foundation")?.textContent).toBe("Apple Foundation Model (not available on this computer)");
    fireEvent.change(picker, { target: { value: "apple-foundation" } });
    expect(document.getElementById("ai-provider-unavailable")!.textContent).toBe("Apple Foundation Model runs on a Mac with Apple Intelligence; this computer cannot use it.");
    expect((document.getElementById("ai-provider-use") as HTMLButtonElement).disabled).toBe(true);
    expect((document.getElementById("ai-base-url") as HTMLInputElement).placeholder).toBe("applefm");
    expect(m.services.assistant.store.get().settings.active).toBe("ollama");
  });
});
