// Outside MCP servers that this program connects to as a client: programs on
// this computer spoken to over standard I/O, and services over HTTP. The list
// lives in ai-mcp-clients.v1; an HTTP server's bearer token never does, it is
// kept in the keychain under "mcp-client:" and the server's id, so the settings
// file and its mirror never carry it. Connections live in the native registry,
// keyed by the same id.
import type { CommandClient } from "../bridge";
import { errorText } from "../bridge/api";
import { readPref, writePref, type KV, type McpClientEntry, type McpTransport } from "../formats/prefs";

export type { McpClientEntry, McpTransport };
import { Store } from "../lib/store";

export interface McpClientTool {
  name: string;
  description: string;
  inputSchema: unknown;
  readOnlyHint: boolean;
}

export type McpClientStatus =
  | { state: "off" }
  | { state: "connecting" }
  | { state: "connected"; tools: McpClientTool[] }
  | { state: "failed"; error: string };

export interface McpClientsState {
  entries: McpClientEntry[];
  status: Record<string, McpClientStatus>;
}

export interface McpClientDraft {
  name: string;
  transport: McpTransport;
  command?: string;
  // The arguments as typed: split at blanks, quotes keep blanks inside one.
  args?: string;
  url?: string;
  token?: string;
}

export const SECRET_PREFIX = "mcp-client:";
export const secretKey = (id: string): string => SECRET_PREFIX + id;
const BAD_URL = "Enter the server's full http:// or https:// address.";

// Splits an argument line the way a shell would for plain words and quotes,
// without expanding anything: the program gets exactly these texts.
export function splitArgs(line: string): string[] {
  const out: string[] = [];
  let cur = "";
  let quote: '"' | "'" | null = null;
  let started = false;
  for (let i = 0; i < line.length; i++) {
    const ch = line[i];
    if (quote) {
      if (ch === quote) quote = null;
      else if (ch === "\\" && quote === '"' && (line[i + 1] === '"' || line[i + 1] === "\\")) cur += line[++i];
      else cur += ch;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
      started = true;
    } else if (ch === "\\" && i + 1 < line.length) {
      cur += line[++i];
      started = true;
    } else if (/\s/.test(ch)) {
      if (started) out.push(cur);
      cur = "";
      started = false;
    } else {
      cur += ch;
      started = true;
    }
  }
  if (quote) throw new Error("An argument's quotation mark is not closed.");
  if (started) out.push(cur);
  return out;
}

// Shows arguments so that splitArgs reads them back the same.
export function joinArgs(args: readonly string[]): string {
  return args.map((a) => (a !== "" && !/[\s"'\\]/.test(a) ? a : `"${a.replace(/["\\]/g, (c) => "\\" + c)}"`)).join(" ");
}

type ClientCommands = Pick<CommandClient, "mcpClientConnect" | "mcpClientDisconnect" | "secretStoreGet" | "secretStoreSet" | "secretStoreDelete">;

function newId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

export class McpClientsStore {
  readonly store: Store<McpClientsState>;
  // Bumped by every connect, disconnect and removal of an id, so an answer
  // that arrives after the user moved on is not shown as the server's state.
  private readonly generation = new Map<string, number>();

  constructor(
    private readonly commands: ClientCommands,
    private readonly kv: KV,
  ) {
    this.store = new Store<McpClientsState>({ entries: readPref(kv, "mcpClients"), status: {} });
  }

  status(id: string): McpClientStatus {
    return this.store.get().status[id] ?? { state: "off" };
  }

  private save(entries: McpClientEntry[]): void {
    writePref(this.kv, "mcpClients", entries);
    this.store.set((s) => ({ ...s, entries }));
  }

  private setStatus(id: string, status: McpClientStatus): void {
    this.store.set((s) => ({ ...s, status: { ...s.status, [id]: status } }));
  }

  private bump(id: string): number {
    const g = (this.generation.get(id) ?? 0) + 1;
    this.generation.set(id, g);
    return g;
  }

  // Checks a draft, keeps its token in the keychain and lists the server. A
  // keychain that refuses the token means the server is not added: keeping the
  // token anywhere else would leave it in the clear.
  async add(draft: McpClientDraft): Promise<McpClientEntry> {
    const name = draft.name.trim();
    if (!name) throw new Error("Name the server.");
    if (this.store.get().entries.some((e) => e.name.toLowerCase() === name.toLowerCase())) {
      throw new Error(`A server named "${name}" is listed already.`);
    }
    const id = newId();
    let entry: McpClientEntry;
    if (draft.transport === "stdio") {
      const command = (draft.command ?? "").trim();
      if (!command) throw new Error("Enter the program to start.");
      entry = { id, name, transport: "stdio", command, args: splitArgs(draft.args ?? "") };
    } else if (draft.transport === "http") {
      const url = (draft.url ?? "").trim();
      if (!url.startsWith("http://") && !url.startsWith("https://")) throw new Error(BAD_URL);
      const token = draft.token ?? "";
      entry = { id, name, transport: "http", url };
      if (token) {
        try {
          await this.commands.secretStoreSet({ key: secretKey(id), value: token });
        } catch (err) {
          throw new Error(`The token could not be kept in the system keychain, so the server was not added: ${errorText(err)}`);
        }
        entry.hasToken = true;
      }
    } else {
      throw new Error(`Unknown connection type "${String(draft.transport)}".`);
    }
    this.save([...this.store.get().entries, entry]);
    return entry;
  }

  async connect(id: string): Promise<void> {
    const entry = this.store.get().entries.find((e) => e.id === id);
    if (!entry) return;
    const gen = this.bump(id);
    this.setStatus(id, { state: "connecting" });
    try {
      let bearerToken: string | null = null;
      if (entry.transport === "http" && entry.hasToken) {
        bearerToken = await this.commands.secretStoreGet({ key: secretKey(id) });
        if (bearerToken === null) throw new Error("The server's token is missing from the system keychain. Remove the server and add it again with its token.");
      }
      const config = entry.transport === "stdio"
        ? { id, transport: "stdio", command: entry.command ?? "", args: entry.args ?? [] }
        : { id, transport: "http", url: entry.url ?? "", ...(bearerToken ? { bearerToken } : {}) };
      const tools = await this.commands.mcpClientConnect({ config });
      if (this.generation.get(id) !== gen) {
        // Disconnected or removed while the handshake ran: the native side has
        // registered the connection by now, so drop it again.
        if (!this.store.get().entries.some((e) => e.id === id) || this.status(id).state === "off") {
          await this.commands.mcpClientDisconnect({ serverId: id }).catch(() => {});
        }
        return;
      }
      this.setStatus(id, { state: "connected", tools });
      this.remember(id, true);
    } catch (err) {
      if (this.generation.get(id) === gen) this.setStatus(id, { state: "failed", error: errorText(err) });
    }
  }

  // Whether the server is connected again at the next start: as the user left it.
  private remember(id: string, connect: boolean): void {
    const entries = this.store.get().entries;
    const entry = entries.find((e) => e.id === id);
    if (!entry || !!entry.connectAtStart === connect) return;
    this.save(entries.map((e) => {
      if (e.id !== id) return e;
      const { connectAtStart: _, ...rest } = e;
      return connect ? { ...rest, connectAtStart: true } : rest;
    }));
  }

  // At start: the servers that were connected when the program last ran, so
  // that chats have their tools without a visit to the settings.
  async connectRemembered(): Promise<void> {
    await Promise.all(this.store.get().entries.filter((e) => e.connectAtStart && this.status(e.id).state === "off").map((e) => this.connect(e.id)));
  }

  async disconnect(id: string): Promise<void> {
    this.remember(id, false);
    this.bump(id);
    this.setStatus(id, { state: "off" });
    await this.commands.mcpClientDisconnect({ serverId: id });
  }

  // Drops the connection, then the token, then the entry. A keychain that will
  // not let go of the token keeps the entry, so the token is never left behind
  // without a way to remove it.
  async remove(id: string): Promise<void> {
    const entry = this.store.get().entries.find((e) => e.id === id);
    if (!entry) return;
    await this.disconnect(id);
    if (entry.hasToken) {
      try {
        await this.commands.secretStoreDelete({ key: secretKey(id) });
      } catch (err) {
        throw new Error(`The server's token could not be removed from the system keychain, so the server stays listed: ${errorText(err)}`);
      }
    }
    this.save(this.store.get().entries.filter((e) => e.id !== id));
    this.store.set((s) => {
      const status = { ...s.status };
      delete status[id];
      return { ...s, status };
    });
  }
}
