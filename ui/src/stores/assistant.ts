// The research assistant: its threads, the chosen provider and model, and the
// turn in progress. A turn streams over the channel of `ai_chat_start`; a hosted
// model's tool calls run here (a call of a tool that changes something waits for
// the user's approval) and their results go back in a follow-up turn; an agent
// tool's calls are answered at once with `ai_chat_tool_result`.
import type { CommandClient } from "../bridge";
import { errorText } from "../bridge/api";
import type { Bridge } from "../bridge/transport";
import {
  offersTools, PERSONAS, personaOf, providerInfo, providerSettings, type AssistantSettings, type ProviderKind, type Thread, type ThreadMessage,
} from "../formats/assistant";
import { readPref, writePref, type KV } from "../formats/prefs";
import { Store } from "../lib/store";
import {
  approveCall, callsSettled, declineCall, finishCall, reduceTurn, startTurn, turnMessages, type ChatEvent, type TurnState,
} from "./chatTurn";
import { resultText, type McpTool } from "./mcpServer";
import {
  budgetNotice, effortOf, invokedSkill, MAX_PASSES, MEMORY_NOTE, parseSkill, SKILLS_FOLDER, systemPrompt, todayText, withContext, type Skill,
} from "./assistantPrompt";

export const KEY_PREFIX = "ai-provider-key:";

export interface AssistantState {
  settings: AssistantSettings;
  threads: Thread[];
  activeThread: string | null;
  turn: TurnState | null;
  // The thread the turn belongs to.
  turnThread: string | null;
  error: string | null;
  dockOpen: boolean;
  // Keys the keychain refused, kept for this run only.
  memoryKeys: Partial<Record<ProviderKind, true>>;
}

type AssistantCommands = Pick<CommandClient, "aiChatStart" | "aiChatCancel" | "aiChatToolResult" | "aiListModels" | "secretStoreGet" | "secretStoreSet" | "secretStoreDelete" | "assistantReadFile" | "fsListDir">;

export interface AssistantDeps {
  commands: AssistantCommands;
  bridge: Pick<Bridge, "channel">;
  kv: KV;
  tools: () => readonly McpTool[];
  // Brings tools that come and go with an outside account up to date before a turn offers them.
  prepareTools?: () => Promise<void>;
  root: () => string | null;
  notify: (title: string, body?: string) => void;
  now?: () => number;
  newId?: () => string;
}

function titleOf(text: string): string {
  const line = text.trim().split("\n")[0] ?? "";
  return line.length > 60 ? `${line.slice(0, 57)}…` : line || "Conversation";
}

export class AssistantStore {
  readonly store: Store<AssistantState>;
  private readonly memory = new Map<ProviderKind, string>();
  private streamId: string | null = null;
  // Tool calls of the question in progress, for the budget notice.
  private callsUsed = 0;
  private settleWaiters: (() => void)[] = [];

  constructor(private readonly d: AssistantDeps) {
    this.store = new Store<AssistantState>({
      settings: readPref(d.kv, "assistant"), threads: readPref(d.kv, "assistantThreads"), activeThread: null,
      turn: null, turnThread: null, error: null, dockOpen: false, memoryKeys: {},
    });
    const threads = this.store.get().threads;
    if (threads.length) this.store.set((s) => ({ ...s, activeThread: [...threads].sort((a, b) => b.updatedAt - a.updatedAt)[0].id }));
  }

  private now(): number { return this.d.now ? this.d.now() : Date.now(); }
  private id(): string { return this.d.newId ? this.d.newId() : `${this.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`; }

  toggleDock(): void { this.store.set((s) => ({ ...s, dockOpen: !s.dockOpen })); }

  // ---- settings ----
  updateSettings(change: (s: AssistantSettings) => AssistantSettings): void {
    const settings = change(this.store.get().settings);
    writePref(this.d.kv, "assistant", settings);
    this.store.set((s) => ({ ...s, settings }));
  }

  setProvider(kind: ProviderKind, patch: { baseUrl?: string; model?: string }): void {
    this.updateSettings((s) => ({ ...s, providers: { ...s.providers, [kind]: { ...providerSettings(s, kind), ...patch } } }));
  }

  // Keeps the key in the keychain; when the keychain refuses, for this run only, with a notice.
  async setKey(kind: ProviderKind, key: string): Promise<void> {
    const trimmed = key.trim();
    try {
      if (trimmed) await this.d.commands.secretStoreSet({ key: KEY_PREFIX + kind, value: trimmed });
      else await this.d.commands.secretStoreDelete({ key: KEY_PREFIX + kind });
      this.memory.delete(kind);
      this.store.set((s) => { const m = { ...s.memoryKeys }; delete m[kind]; return { ...s, memoryKeys: m }; });
    } catch (err) {
      if (!trimmed) throw err;
      this.memory.set(kind, trimmed);
      this.store.set((s) => ({ ...s, memoryKeys: { ...s.memoryKeys, [kind]: true } }));
      this.d.notify("The key is kept until Orvanta closes", `The system keychain refused it (${errorText(err)}), so it is not stored; enter it again next time.`);
    }
    this.updateSettings((s) => ({ ...s, providers: { ...s.providers, [kind]: { ...providerSettings(s, kind), hasKey: !!trimmed } } }));
  }

  async key(kind: ProviderKind): Promise<string | null> {
    const held = this.memory.get(kind);
    if (held) return held;
    if (!providerSettings(this.store.get().settings, kind).hasKey) return null;
    return this.d.commands.secretStoreGet({ key: KEY_PREFIX + kind });
  }

  async listModels(kind: ProviderKind) {
    const p = providerSettings(this.store.get().settings, kind);
    return this.d.commands.aiListModels({ provider: kind, baseUrl: p.baseUrl, apiKey: await this.key(kind).catch(() => null) });
  }

  // ---- threads ----
  private saveThreads(threads: Thread[]): void {
    writePref(this.d.kv, "assistantThreads", threads);
    this.store.set((s) => ({ ...s, threads }));
  }

  newThread(): string {
    const t: Thread = { id: this.id(), title: "New conversation", updatedAt: this.now(), messages: [] };
    this.saveThreads([t, ...this.store.get().threads]);
    this.store.set((s) => ({ ...s, activeThread: t.id }));
    return t.id;
  }

  selectThread(id: string): void { this.store.set((s) => ({ ...s, activeThread: id })); }

  deleteThread(id: string): void {
    const threads = this.store.get().threads.filter((t) => t.id !== id);
    this.saveThreads(threads);
    this.store.set((s) => ({ ...s, activeThread: s.activeThread === id ? (threads[0]?.id ?? null) : s.activeThread }));
  }

  private appendMessages(threadId: string, messages: ThreadMessage[], title?: string): void {
    const threads = this.store.get().threads.map((t) => t.id !== threadId ? t : {
      ...t, messages: [...t.messages, ...messages], updatedAt: this.now(), ...(title && t.messages.length === 0 ? { title } : {}),
    });
    this.saveThreads(threads);
  }

  // ---- turns ----
  busy(): boolean { return this.store.get().turn?.status === "streaming" || this.streamId !== null; }

  async send(text: string): Promise<void> {
    const question = text.trim();
    if (!question || this.busy()) return;
    const threadId = this.store.get().activeThread ?? this.newThread();
    this.appendMessages(threadId, [{ role: "user", parts: [{ kind: "text", text: question }] }], titleOf(question));
    this.store.set((s) => ({ ...s, error: null }));
    // Each follow-up turn for tool results is one pass of the effort level;
    // the turn after the last pass has no tools and is told to finish.
    const effort = effortOf(this.store.get().settings.effort);
    const passes = Math.min(MAX_PASSES, effort.passes);
    this.callsUsed = 0;
    for (let pass = 0; ; pass++) {
      const last = pass >= passes;
      const again = await this.turn(threadId, last ? budgetNotice(this.callsUsed, effort) : null);
      if (!again || last) break;
    }
  }

  // The skills of the open library's notes, sorted by name; none when the
  // folder is absent. A file that cannot be read is left out.
  private async readSkills(): Promise<Skill[]> {
    const root = this.d.root();
    if (!root) return [];
    let entries: { name: string; isDirectory: boolean }[];
    try {
      entries = await this.d.commands.fsListDir({ dirPath: `${root}/${SKILLS_FOLDER}` });
    } catch {
      return [];
    }
    const skills: Skill[] = [];
    for (const e of entries) {
      if (e.isDirectory || !e.name.endsWith(".md")) continue;
      try {
        const file = await this.d.commands.assistantReadFile({ rootPath: root, path: `${SKILLS_FOLDER}/${e.name}` });
        skills.push(parseSkill(e.name.slice(0, -3), file.text));
      } catch { /* unreadable: not offered */ }
    }
    return skills.sort((a, b) => a.name.localeCompare(b.name));
  }

  // The note "Memory.md" while memory is on; nothing when it is off or absent.
  private async readMemory(): Promise<string | null> {
    const root = this.d.root();
    if (!root || !readPref(this.d.kv, "aiMemoryEnabled")) return null;
    try {
      return (await this.d.commands.assistantReadFile({ rootPath: root, path: MEMORY_NOTE })).text;
    } catch {
      return null;
    }
  }

  async cancel(): Promise<void> {
    const id = this.streamId;
    if (id) await this.d.commands.aiChatCancel({ streamId: id });
  }

  approve(id: string): void {
    const turn = this.store.get().turn;
    if (!turn) return;
    const next = approveCall(turn, id);
    if (next === turn) return;
    this.setTurn(next);
    const call = next.toolCalls.find((c) => c.id === id)!;
    void this.runCall(call.id, call.name, call.args, call.inline);
  }

  decline(id: string): void {
    const turn = this.store.get().turn;
    if (!turn) return;
    const next = declineCall(turn, id);
    if (next === turn) return;
    this.setTurn(next);
    const call = next.toolCalls.find((c) => c.id === id)!;
    if (call.inline) void this.d.commands.aiChatToolResult({ id, ok: false, payload: call.result ?? "" }).catch(() => {});
  }

  private setTurn(turn: TurnState): void {
    this.store.set((s) => ({ ...s, turn }));
    if (callsSettled(turn)) {
      const waiters = this.settleWaiters;
      this.settleWaiters = [];
      for (const w of waiters) w();
    }
  }

  // What the approval card shows of a waiting call, and its button.
  approval(name: string, args: unknown): { label: string; summary: string | null } {
    const tool = this.d.tools().find((t) => t.name === name);
    const a = args && typeof args === "object" && !Array.isArray(args) ? (args as Record<string, unknown>) : {};
    return { label: tool?.approveLabel ?? "Allow", summary: tool?.approvalSummary ? tool.approvalSummary(a) : null };
  }

  private readOnly = (name: string): boolean => this.d.tools().some((t) => t.name === name && !t.write);

  private async runCall(id: string, name: string, args: unknown, inline: boolean): Promise<void> {
    const tool = this.d.tools().find((t) => t.name === name);
    let ok = true;
    let payload: string;
    try {
      if (!tool) throw new Error(`There is no tool named ${name}.`);
      const a = args && typeof args === "object" && !Array.isArray(args) ? (args as Record<string, unknown>) : {};
      payload = resultText(await tool.run(a));
    } catch (err) {
      ok = false;
      payload = errorText(err);
    }
    const turn = this.store.get().turn;
    if (turn) this.setTurn(finishCall(turn, id, ok, payload));
    if (inline) await this.d.commands.aiChatToolResult({ id, ok, payload }).catch(() => {});
  }

  private settled(): Promise<void> {
    const turn = this.store.get().turn;
    if (!turn || callsSettled(turn)) return Promise.resolve();
    return new Promise((resolve) => this.settleWaiters.push(resolve));
  }

  // One turn; true when its tool results call for another. `finish` (the
  // budget notice) sends the turn without tools.
  private async turn(threadId: string, finish: string | null): Promise<boolean> {
    const s = this.store.get();
    const kind = s.settings.active;
    const info = providerInfo(kind);
    const p = providerSettings(s.settings, kind);
    let apiKey: string | null = null;
    try {
      apiKey = await this.key(kind);
    } catch (err) {
      this.store.set((x) => ({ ...x, error: `The provider's key could not be read from the system keychain: ${errorText(err)}` }));
      return false;
    }
    if (info.needsKey && !apiKey) {
      this.store.set((x) => ({ ...x, error: `${info.label} needs an API key: add it under Settings › AI assistant.` }));
      return false;
    }
    const persona = personaOf(s.settings.persona);
    const thread = s.threads.find((t) => t.id === threadId);
    const streamId = this.id();
    this.streamId = streamId;
    // An agent tool that reaches the tools over MCP gets them too; its calls come
    // back as inline calls, and a writing one waits for the same approval here.
    const withTools = offersTools(info) && !finish;
    if (withTools && this.d.prepareTools) await this.d.prepareTools().catch(() => {});
    const tools = withTools
      ? this.d.tools().map((t) => ({ name: t.name, description: t.description, inputSchema: t.inputSchema, readOnly: !t.write }))
      : [];
    const skills = await this.readSkills();
    const question = [...(thread?.messages ?? [])].reverse().find((m) => m.role === "user")?.parts.find((p) => p.kind === "text");
    const system = systemPrompt({
      personaPrompt: persona.prompt, extra: finish, skills, invokedSkill: question && question.kind === "text" ? invokedSkill(question.text, skills) : null,
      memory: await this.readMemory(), toolsOffered: tools.length > 0, effort: effortOf(s.settings.effort),
    });
    const messages = withContext(thread?.messages ?? [], [todayText(new Date(this.now()))]);
    let turn = startTurn();
    this.store.set((x) => ({ ...x, turn, turnThread: threadId }));
    const channel = this.d.bridge.channel<ChatEvent>((event) => {
      const before = turn;
      turn = reduceTurn(this.store.get().turn ?? turn, event, this.readOnly);
      this.setTurn(turn);
      if ((event.type === "tool-call" || event.type === "inline-tool-call") && before !== turn) {
        const call = turn.toolCalls.find((c) => c.id === event.toolCallId);
        if (call?.state === "running") void this.runCall(call.id, call.name, call.args, call.inline);
      }
    });
    try {
      await this.d.commands.aiChatStart({
        args: {
          streamId, provider: kind, baseUrl: p.baseUrl, apiKey, model: p.model, fallbackModels: p.fallbackModels ?? [],
          system, temperature: persona.temperature, messages, tools, rootPath: this.d.root(),
        },
        channel: channel as never,
      });
    } catch (err) {
      this.setTurn({ ...(this.store.get().turn ?? turn), status: "error", error: errorText(err) });
    } finally {
      this.streamId = null;
    }
    const final = this.store.get().turn ?? turn;
    if (final.status === "streaming") {
      // The call ended without its final event (a page reload in between).
      this.setTurn({ ...final, status: "error", error: "The answer broke off." });
      return false;
    }
    if (final.status !== "done") {
      if (final.text) this.appendMessages(threadId, [{ role: "assistant", parts: [{ kind: "text", text: final.text }] }]);
      return false;
    }
    await this.settled();
    const done = this.store.get().turn ?? final;
    this.appendMessages(threadId, turnMessages(done));
    this.callsUsed += done.toolCalls.length;
    const followUp = done.toolCalls.some((c) => !c.inline);
    if (followUp) this.store.set((x) => ({ ...x, turn: null }));
    return followUp;
  }
}

export { PERSONAS };
