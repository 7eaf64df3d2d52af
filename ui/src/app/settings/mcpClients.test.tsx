import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { joinArgs, splitArgs } from "../../stores/mcpClients";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { createServices, ServicesContext } from "../services";
import { SettingsDialog } from "./SettingsDialog";

afterEach(cleanup);

const TOOLS = [
  { name: "echo", description: "Says it back", inputSchema: { type: "object" }, readOnlyHint: true },
  { name: "add", description: "", inputSchema: { type: "object" }, readOnlyHint: false },
];

// A native side with a keychain and a registry of connections, as the commands keep them.
function mount(handlers: Handlers = {}, stored?: unknown) {
  const keychain = new Map<string, string>();
  const connected = new Set<string>();
  const { host, calls } = fakeHost({
    task_list: () => [],
    mcp_is_running: () => false,
    mcp_port: () => 53118,
    mcp_get_token: () => "a".repeat(32),
    secret_store_get: (a) => keychain.get(String(a.key)) ?? null,
    secret_store_set: (a) => { keychain.set(String(a.key), String(a.value)); return null; },
    secret_store_delete: (a) => { keychain.delete(String(a.key)); return null; },
    mcp_client_connect: (a) => { connected.add(String((a.config as { id: string }).id)); return TOOLS; },
    mcp_client_disconnect: (a) => { connected.delete(String(a.serverId)); return null; },
    ...handlers,
  });
  const kv = memoryKV();
  if (stored !== undefined) kv.setItem(key("ai-mcp-clients.v1"), JSON.stringify(stored));
  const services = createServices(host, kv);
  services.ui.set((u) => ({ ...u, settings: { open: true, pane: "ai-assistant" } }));
  render(<ServicesContext.Provider value={services}><SettingsDialog /></ServicesContext.Provider>);
  return { services, calls, kv, keychain, connected };
}

const field = (id: string) => document.getElementById(id) as HTMLInputElement;
const type = (id: string, value: string) => fireEvent.change(field(id), { target: { value } });
const server = (name: string) => document.querySelector(`li.mcp-client[data-server="${name}"]`) as HTMLElement;
const stored = (kv: ReturnType<typeof memoryKV>) => JSON.parse(kv.getItem(key("ai-mcp-clients.v1")) ?? "[]") as Record<string, unknown>[];

async function addStdio(name: string, command: string, args: string) {
  type("mcp-client-name", name);
  fireEvent.change(field("mcp-client-transport"), { target: { value: "stdio" } });
  type("mcp-client-command", command);
  type("mcp-client-args", args);
  await act(async () => { fireEvent.click(screen.getByText("Add and connect")); });
}

async function addHttp(name: string, url: string, token: string) {
  type("mcp-client-name", name);
  fireEvent.change(field("mcp-client-transport"), { target: { value: "http" } });
  type("mcp-client-url", url);
  type("mcp-client-token", token);
  await act(async () => { fireEvent.click(screen.getByText("Add and connect")); });
}

describe("the AI assistant pane's outside MCP servers", () => {
  it("adds a program, connects it and lists its tools, disconnects and removes it", async () => {
    const { calls, kv, connected } = mount();
    expect(screen.getByText("No outside servers yet.")).toBeTruthy();
    await addStdio("Peer", "node", `stdio_server.mjs --label "two words"`);
    await waitFor(() => expect(server("Peer").dataset.state).toBe("connected"));
    const connect = calls.find((c) => c.cmd === "mcp_client_connect")!.args.config as Record<string, unknown>;
    expect(connect).toMatchObject({ transport: "stdio", command: "node", args: ["stdio_server.mjs", "--label", "two words"] });
    // Connected: connected again at the next start.
    expect(stored(kv)).toEqual([{ id: connect.id, name: "Peer", transport: "stdio", command: "node", args: ["stdio_server.mjs", "--label", "two words"], connectAtStart: true }]);
    const row = within(server("Peer"));
    expect(row.getByText("Connected · 2 tools")).toBeTruthy();
    expect(within(row.getByLabelText("Tools of Peer")).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["echo · reads only — Says it back", "add"]);
    // The form is ready for the next server.
    expect(field("mcp-client-name").value).toBe("");

    await act(async () => { fireEvent.click(row.getByText("Disconnect")); });
    expect(server("Peer").dataset.state).toBe("off");
    expect(connected.size).toBe(0);
    await act(async () => { fireEvent.click(within(server("Peer")).getByText("Connect")); });
    await waitFor(() => expect(server("Peer").dataset.state).toBe("connected"));

    await act(async () => { fireEvent.click(within(server("Peer")).getByText("Remove")); });
    expect(server("Peer")).toBeNull();
    expect(document.activeElement).toBe(field("mcp-client-name"));
    expect(connected.size).toBe(0);
    expect(kv.getItem(key("ai-mcp-clients.v1"))).toBeNull();
  });

  it("keeps an HTTP server's token in the keychain only, sends it on connect and deletes it on removal", async () => {
    const { calls, kv, keychain } = mount();
    await addHttp("Remote", "  https://tools.example.org/mcp ", "s3cret-token");
    await waitFor(() => expect(server("Remote").dataset.state).toBe("connected"));
    const config = calls.find((c) => c.cmd === "mcp_client_connect")!.args.config as Record<string, unknown>;
    expect(config).toMatchObject({ transport: "http", url: "https://tools.example.org/mcp", bearerToken: "s3cret-token" });
    expect([...keychain]).toEqual([[`mcp-client:${String(config.id)}`, "s3cret-token"]]);
    expect(kv.getItem(key("ai-mcp-clients.v1"))).not.toContain("s3cret");
    expect(stored(kv)[0]).toEqual({ id: config.id, name: "Remote", transport: "http", url: "https://tools.example.org/mcp", hasToken: true, connectAtStart: true });
    expect(field("mcp-client-token").value).toBe("");
    await act(async () => { fireEvent.click(within(server("Remote")).getByText("Remove")); });
    expect(keychain.size).toBe(0);
  });

  it("adds no server whose token the keychain refuses", async () => {
    const { kv, calls } = mount({ secret_store_set: () => { throw "keychain unavailable: locked"; } });
    await addHttp("Remote", "https://tools.example.org/mcp", "s3cret-token");
    await waitFor(() => expect(screen.getByText(/not added: keychain unavailable: locked/)).toBeTruthy());
    expect(server("Remote")).toBeNull();
    expect(kv.getItem(key("ai-mcp-clients.v1"))).toBeNull();
    expect(calls.some((c) => c.cmd === "mcp_client_connect")).toBe(false);
  });

  it.each<[string, { name: string; command: string; args?: string }, string]>([
    ["no name", { name: "", command: "node" }, "Name the server."],
    ["no program", { name: "P", command: " " }, "Enter the program to start."],
    ["an open quote", { name: "P", command: "node", args: `"x` }, "An argument's quotation mark is not closed."],
  ])("refuses a program with %s", async (_what, d, text) => {
    const { calls } = mount();
    await addStdio(d.name, d.command, d.args ?? "");
    await waitFor(() => expect(screen.getByText(text)).toBeTruthy());
    expect(document.querySelectorAll("li.mcp-client")).toHaveLength(0);
    expect(calls.some((c) => c.cmd === "mcp_client_connect")).toBe(false);
  });

  it("refuses an address that is not http:// or https:// and a name listed already", async () => {
    mount();
    await addHttp("Remote", "tools.example.org/mcp", "");
    await waitFor(() => expect(screen.getByText("Enter the server's full http:// or https:// address.")).toBeTruthy());
    await addStdio("Peer", "node", "");
    await waitFor(() => expect(server("Peer")).toBeTruthy());
    await addStdio("peer", "node", "");
    await waitFor(() => expect(screen.getByText(`A server named "peer" is listed already.`)).toBeTruthy());
    expect(document.querySelectorAll("li.mcp-client")).toHaveLength(1);
  });

  it("shows a failed connection with the server's text, and connects on a second try", async () => {
    let fail = true;
    mount({
      mcp_client_connect: () => {
        if (fail) throw "The MCP server exited before it answered: node: cannot find module 'nope.mjs'";
        return [];
      },
    });
    await addStdio("Peer", "node", "nope.mjs");
    await waitFor(() => expect(server("Peer").dataset.state).toBe("failed"));
    expect(within(server("Peer")).getByText(/cannot find module 'nope.mjs'/)).toBeTruthy();
    fail = false;
    await act(async () => { fireEvent.click(within(server("Peer")).getByText("Try again")); });
    await waitFor(() => expect(server("Peer").dataset.state).toBe("connected"));
    expect(within(server("Peer")).getByText("The server offers no tools.")).toBeTruthy();
  });

  it("shows the connecting state, and drops a connection that finishes after the user disconnected", async () => {
    let finish: (v: unknown) => void = () => {};
    const { calls } = mount({ mcp_client_connect: () => new Promise((r) => { finish = r; }) });
    await addStdio("Slow", "node", "");
    await waitFor(() => expect(within(server("Slow")).getByText("Connecting…")).toBeTruthy());
    await act(async () => { fireEvent.click(within(server("Slow")).getByText("Disconnect")); });
    expect(server("Slow").dataset.state).toBe("off");
    await act(async () => { finish(TOOLS); });
    await waitFor(() => expect(calls.filter((c) => c.cmd === "mcp_client_disconnect")).toHaveLength(2));
    expect(server("Slow").dataset.state).toBe("off");
  });

  it("lists stored servers, skipping malformed entries, and reads a missing keychain token as a failure", async () => {
    mount({}, [
      { id: "h1", name: "Remote", transport: "http", url: "https://tools.example.org/mcp", hasToken: true },
      { id: "x", name: "Broken", transport: "ftp", url: "ftp://x" },
      { name: "No id", transport: "stdio", command: "node" },
    ]);
    expect(document.querySelectorAll("li.mcp-client")).toHaveLength(1);
    expect(within(server("Remote")).getByText(/token in the keychain/)).toBeTruthy();
    await act(async () => { fireEvent.click(within(server("Remote")).getByText("Connect")); });
    await waitFor(() => expect(server("Remote").dataset.state).toBe("failed"));
    expect(within(server("Remote")).getByText(/token is missing from the system keychain/)).toBeTruthy();
  });
});

describe("argument lines", () => {
  it.each([
    ["a b  c", ["a", "b", "c"]],
    [`--name "two words" 'it''s'`, ["--name", "two words", "its"]],
    [`"" x`, ["", "x"]],
    [`a\\ b "q\\"uote"`, ["a b", `q"uote`]],
    ["", []],
  ])("splits %j", (line, args) => {
    expect(splitArgs(line)).toEqual(args);
    expect(splitArgs(joinArgs(args))).toEqual(args);
  });
});
