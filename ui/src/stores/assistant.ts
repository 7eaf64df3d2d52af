// The research assistant: its threads, the chosen provider and model, and the
// turn in progress. A turn streams over the channel of `ai_chat_start`; a hosted
// model's tool calls run here (a call of a tool that changes something waits for
// the user's approval) and their results go back in a follow-up turn; an agent
// tool's calls are answered at once with `ai_chat_tool_result`.
import type { CommandClient } from "../bridge";
import { errorText } from "../bridge/api";
import { keychainProblem } from "../lib/keychainText";
import type { Bridge } from "../bridge/transport";
import {
  modelMessages, PERSONAS, personaOf, planTokenLimitOf, providerInfo, providerSettings, toolModeOf, type AssistantSettings, type ProviderKind, type SavedToolCall, type Thread,
  type ThreadMessage,
} from "../formats/assistant";
import { key, readPref, safeGet, writePref, type KV } from "../formats/prefs";
import { Store } from "../lib/store";
import type { ProviderEventLog } from "./providerEvents";
import {
  addCalls, approveCall, callsSettled, declineCall, finishCall, reduceTurn, startTurn, turnMessages, type ChatEvent, type TurnState,
} from "./chatTurn";
import { canvasContext } from "./canvasTools";
import { agentPayload, isImageResult, resultText, toolWrites, type McpTool } from "./mcpServer";
import {
  budgetNotice, effortOf, elideEarlier, invokedSkill, MAX_PASSES, MEMORY_CUT, MEMORY_MIN_QUESTION, MEMORY_NOTE, MEMORY_PROMPT, memoryMessage,
  chatTitle, parseSkill, pushPrompt, QUERY_EXPANSION_PROMPT, TITLE_PROMPT, readQueries, readRanking, RERANK_PROMPT, rerankMessage, SEARCH_BROADENING_PROMPT, SKILLS_FOLDER,
  systemPrompt, todayText, CONNECTION_CHECK_PROMPT, LATEX_AUTOCOMPLETE_PROMPT, latexAutocompleteMessage, latexInsertion, viewText, withContext, type ScreenView, type Skill,
} from "./assistantPrompt";
import type { DiscoverySupport } from "./workspaceTools";
import {
  FORMATTER_PROMPT, formatterMessage, looksLikeToolCall, parseToolCall, toolProtocolSection, TOOL_USE_REQUIRED_MCP, TOOL_USE_REQUIRED_TEXT,
} from "./toolProtocol";
import { headlessToolLoop, type StreamAnswer, type StreamRequest, type ToolMode } from "./toolLoop";
import {
  PLAN_LIMITS, PLAN_THIS_REQUEST, planFolder, planReport, readPlan, repairPlan, RESEARCH_PLANNING_PROMPT, restorePlans, runPlan, plansToTasks, tasksToPlans, type PlanRunState, type PlanTool, type ResearchPlan,
} from "./researchPlan";
import { assistantOwnTools, type AskUser } from "./assistantOwnTools";
import { loadThreads, migrateLegacyThreads, threadFileName, writeThread, type ThreadFileCommands } from "./threadFiles";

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
  // Research plans proposed in this run, with their progress.
  plans: PlanRunState[];
  // The next question asks for a research plan.
  planMode: boolean;
  // A question of the assistant waiting for the user's answer (ask_user).
  question: AskUser | null;
}

// The tools that edit the library's notes and canvases, which an agent tool may
// run without the approval card (`ultra-auto-approve-edits.v1`).
export const AGENT_EDIT_TOOLS: ReadonlySet<string> = new Set(["write_note", "edit_note", "create_note", "edit_canvas"]);

export const UNIVERSE_CLOSED = "The universe this chat started in is no longer open. Stop now - do not call any more tools.";
const PLAN_ASK = /^\/plan(?:\s+|$)/i;
const DISCOVERY = /^(?:find_papers_online|find_patents|recommend_papers|search_|alphaxiv_discover)/;

type AssistantCommands = Pick<CommandClient, "aiChatStart" | "aiChatCancel" | "aiChatToolResult" | "aiListModels" | "secretStoreGet" | "secretStoreSet" | "secretStoreDelete" | "assistantReadFile" | "fsListDir"> &
  Partial<Pick<CommandClient, "assistantEditNote" | "fsTrash">> & Partial<ThreadFileCommands>;

// How long a connection check waits for the provider's reply.
export const CHECK_WAIT_MS = 30_000;

export interface AssistantDeps {
  commands: AssistantCommands;
  bridge: Pick<Bridge, "channel">;
  kv: KV;
  tools: () => readonly McpTool[];
  // Brings tools that come and go with an outside account up to date before a turn offers them.
  prepareTools?: () => Promise<void>;
  root: () => string | null;
  notify: (title: string, body?: string) => void;
  // What is on screen, told to the model with the question.
  view?: () => ScreenView;
  now?: () => number;
  newId?: () => string;
  // The log of requests to model providers.
  events?: ProviderEventLog;
}

// The cards of a turn's calls, as they are kept with its answer.
function savedCalls(turn: TurnState): SavedToolCall[] {
  return turn.toolCalls.map((c) => ({ id: c.id, name: c.name, args: c.args, state: c.state, ...(c.result !== undefined ? { result: c.result } : {}) }));
}

function titleOf(text: string): string {
  const line = text.trim().split("\n")[0] ?? "";
  return line.length > 60 ? `${line.slice(0, 57)}…` : line || "Conversation";
}

// The saved plans: the task index, or once, the plain list an earlier version
// kept, which is then folded into the index.
const EARLIER_PLANS = key("assistant-plans.v1");
function savedTasks(kv: KV): unknown[] {
  const earlier = safeGet(kv, EARLIER_PLANS);
  if (earlier === null || safeGet(kv, key("ai-tasks.v1")) !== null) return tasksToPlans(readPref(kv, "aiTasks"));
  try {
    kv.removeItem(EARLIER_PLANS);
  } catch {
    // Read again next time.
  }
  try {
    const list = JSON.parse(earlier) as unknown;
    return Array.isArray(list) ? list : [];
  } catch {
    return [];
  }
}

export class AssistantStore {
  readonly store: Store<AssistantState>;
  private readonly memory = new Map<ProviderKind, string>();
  private streamId: string | null = null;
  // Tool calls of the question in progress, for the budget notice.
  private callsUsed = 0;
  private settleWaiters: (() => void)[] = [];
  // The library the question in progress started in.
  private startRoot: string | null = null;
  // The question in progress searched for documents: a push round asks whether the net was wide enough.
  private discovering = false;
  // The caller's extra system text for the question being answered.
  private sendExtra: string | null = null;
  // Streams of plans, memory updates and formatter calls, stopped with the turn.
  private sideStreams = new Set<string>();
  private planDeciders = new Map<string, (ok: boolean) => void>();
  private planCancels = new Set<string>();
  private questionAnswer: ((answer: string) => void) | null = null;
  private skillsCache: Skill[] = [];
  private savedPlans: PlanRunState[] | null = null;
  // The tools of this store itself (skills, plans, questions), beside the registry's.
  private readonly own: McpTool[];
  // The library whose files hold the threads, once they are read from it.
  private threadsRoot: string | null = null;
  private threadFiles = new Map<string, string>();
  private dirtyThreads = new Set<string>();
  // Deleted conversations on their way to the trash, shown again if it refuses them.
  private trashed = new Map<string, Thread>();
  private flushing: Promise<void> | null = null;
  private opening = 0;

  constructor(private readonly d: AssistantDeps) {
    this.store = new Store<AssistantState>({
      settings: readPref(d.kv, "assistant"), threads: [], activeThread: null,
      turn: null, turnThread: null, error: null, dockOpen: false, memoryKeys: {}, plans: [], planMode: false, question: null,
    });
    // Saved plans read every kind of tool step back; the tools are checked again when a step runs.
    const planTools = (raw: unknown[]) => restorePlans(raw, raw.flatMap((p) => {
      const steps = (p as { plan?: { steps?: { toolId?: unknown }[] } })?.plan?.steps ?? [];
      return steps.flatMap((st) => (typeof st?.toolId === "string" ? [{ name: st.toolId, readOnly: true }] : []));
    }));
    this.store.set((s) => ({ ...s, plans: planTools(savedTasks(d.kv)) }));
    // Written back at once, so plans read from the earlier list are not lost.
    this.savedPlans = this.store.get().plans;
    writePref(d.kv, "aiTasks", plansToTasks(this.savedPlans));
    this.store.subscribe(() => {
      const plans = this.store.get().plans;
      if (plans === this.savedPlans) return;
      this.savedPlans = plans;
      writePref(this.d.kv, "aiTasks", plansToTasks(plans));
    });
    this.own = assistantOwnTools({
      skills: () => this.skillsCache,
      readSkill: (slug) => this.readSkill(slug),
      proposePlan: (args) => this.proposePlan(args),
      ask: (q) => this.askUser(q),
    });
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
  // A key being saved: what reads the key meanwhile (List models pressed at once) waits for it.
  private readonly keySaves = new Map<ProviderKind, Promise<void>>();

  setKey(kind: ProviderKind, key: string): Promise<void> {
    const save = this.saveKey(kind, key);
    const done = save.catch(() => undefined);
    this.keySaves.set(kind, done);
    void done.then(() => { if (this.keySaves.get(kind) === done) this.keySaves.delete(kind); });
    return save;
  }

  private async saveKey(kind: ProviderKind, key: string): Promise<void> {
    await this.keySaves.get(kind);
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
      this.d.notify("The key is kept until Orvanta closes", `It is not stored, since ${keychainProblem(errorText(err))} Until then, enter it again at each start.`);
    }
    this.updateSettings((s) => ({ ...s, providers: { ...s.providers, [kind]: { ...providerSettings(s, kind), hasKey: !!trimmed } } }));
  }

  async key(kind: ProviderKind): Promise<string | null> {
    await this.keySaves.get(kind);
    const held = this.memory.get(kind);
    if (held) return held;
    if (!providerSettings(this.store.get().settings, kind).hasKey) return null;
    return this.d.commands.secretStoreGet({ key: KEY_PREFIX + kind });
  }

  async listModels(kind: ProviderKind) {
    const p = providerSettings(this.store.get().settings, kind);
    return this.d.commands.aiListModels({ provider: kind, baseUrl: p.baseUrl, apiKey: await this.key(kind).catch(() => null) });
  }

  // One short call to a provider with its saved address, model and key,
  // answering whether it replied: "ok" with the reply, or the failure's text.
  // The call is stopped after CHECK_WAIT_MS so a silent service does not hang the check.
  async checkConnection(kind: ProviderKind): Promise<{ ok: true; reply: string } | { ok: false; error: string }> {
    const info = providerInfo(kind);
    const p = providerSettings(this.store.get().settings, kind);
    if (!p.baseUrl.trim()) return { ok: false, error: "No AI provider configured." };
    if (!p.model.trim()) return { ok: false, error: "No model selected." };
    let apiKey: string | null;
    try {
      apiKey = await this.key(kind);
    } catch (err) {
      return { ok: false, error: `The provider's key could not be read from the system keychain: ${errorText(err)}` };
    }
    if (info.needsKey && !apiKey) return { ok: false, error: "No API key set for the selected provider." };
    const streamId = this.id();
    let text = "";
    let failure: string | null = null;
    let timedOut = false;
    const channel = this.d.bridge.channel<ChatEvent>((e) => {
      if (e.type === "delta") text += e.text;
      else if (e.type === "error") failure = e.message;
    });
    const timer = setTimeout(() => {
      timedOut = true;
      void this.d.commands.aiChatCancel({ streamId }).catch(() => {});
    }, CHECK_WAIT_MS);
    try {
      await this.d.commands.aiChatStart({
        args: {
          streamId, provider: kind, baseUrl: p.baseUrl, apiKey, model: p.model, fallbackModels: [],
          system: CONNECTION_CHECK_PROMPT, temperature: 0, messages: [{ role: "user", parts: [{ kind: "text", text: "Connection check." }] }],
          tools: [], rootPath: this.d.root(),
        },
        channel: channel as never,
      });
    } catch (err) {
      failure = errorText(err);
    } finally {
      clearTimeout(timer);
    }
    if (timedOut) return { ok: false, error: `No answer within ${CHECK_WAIT_MS / 1000} seconds.` };
    if (failure) return { ok: false, error: failure };
    const reply = text.trim();
    return reply ? { ok: true, reply } : { ok: false, error: "The provider answered with an empty reply." };
  }

  // ---- threads ----

  // The threads of the library that opens, from its files; chats the web
  // view's storage kept from earlier versions move into them first. `null`
  // (no library) leaves the threads of this run unsaved.
  async openLibrary(root: string | null): Promise<void> {
    const generation = ++this.opening;
    await this.flushing;
    if (generation !== this.opening) return;
    this.threadsRoot = null;
    this.threadFiles = new Map();
    this.store.set((s) => ({ ...s, threads: [], activeThread: null }));
    const c = this.threadCommands();
    if (!root || !c) return;
    try {
      let loaded = await loadThreads(c, root);
      const moved = await migrateLegacyThreads(c, this.d.kv, root, new Set(loaded.files.keys()));
      if (moved.failed) this.d.notify("Earlier conversations could not be moved into the library", `They stay where they were and are moved the next time a library opens (${moved.failed}).`);
      if (moved.moved) loaded = await loadThreads(c, root);
      if (generation !== this.opening) return;
      // One notice for all of them: a library synced from a broken device may hold many.
      const bad = loaded.corrupt;
      if (bad.length === 1) {
        this.d.notify("A saved chat could not be read", `The file was set aside as ${bad[0]} in the library's .paperloom/ai/threads folder; the other chats are loaded.`);
      } else if (bad.length > 1) {
        this.d.notify(`${bad.length} saved chats could not be read`, `The files were set aside in the library's .paperloom/ai/threads folder (${bad.join(", ")}); the other chats are loaded.`);
      }
      this.threadsRoot = root;
      this.threadFiles = loaded.files;
      // Threads begun while the files were read are kept and saved too.
      const begun = this.store.get().threads.filter((t) => !loaded.files.has(t.id));
      this.store.set((s) => ({ ...s, threads: [...begun, ...loaded.threads], activeThread: s.activeThread ?? begun[0]?.id ?? loaded.threads[0]?.id ?? null }));
      for (const t of begun) this.queueSave(t.id);
    } catch (err) {
      if (generation === this.opening) this.d.notify("The saved conversations could not be read", errorText(err));
    }
  }

  // Resolves once every change so far is in the files.
  async whenSaved(): Promise<void> {
    while (this.flushing) await this.flushing;
  }

  private threadCommands(): ThreadFileCommands | null {
    const c = this.d.commands;
    if (!c.assistantThreadsList || !c.assistantThreadBlob || !c.assistantThreadWrite || !c.assistantThreadDelete || !c.assistantThreadSetAside) return null;
    return c as ThreadFileCommands;
  }

  private saveThreads(threads: Thread[]): void {
    const before = new Map(this.store.get().threads.map((t) => [t.id, t]));
    this.store.set((s) => ({ ...s, threads }));
    for (const t of threads) if (before.get(t.id) !== t) this.queueSave(t.id);
    const kept = new Set(threads.map((t) => t.id));
    for (const id of before.keys()) if (!kept.has(id)) this.queueSave(id);
  }

  // Each thread's file is written after each change, one write at a time, with
  // the thread as it is when its turn comes; a thread that is gone is removed.
  private queueSave(id: string): void {
    if (!this.threadsRoot) return;
    this.dirtyThreads.add(id);
    this.flushing ??= this.flush();
  }

  private async flush(): Promise<void> {
    await Promise.resolve();
    const c = this.threadCommands();
    // No await between the last look at the queue and the end: a change queued
    // after it starts a new flush.
    try {
      while (this.dirtyThreads.size && c) {
        const [id] = this.dirtyThreads;
        this.dirtyThreads.delete(id);
        const root = this.threadsRoot;
        if (!root) break;
        const thread = this.store.get().threads.find((t) => t.id === id);
        const name = this.threadFiles.get(id) ?? threadFileName(id);
        try {
          if (thread) {
            await writeThread(c, root, thread, name);
            this.threadFiles.set(id, name);
          } else if (this.d.commands.fsTrash) {
            // A deleted chat goes to the system trash, where it can be restored
            // from; where no trash takes it, it stays and shows again.
            const folder = `${root}/.paperloom/ai/threads`;
            await this.d.commands.fsTrash({ targetPath: `${folder}/${name}` });
            await this.d.commands.fsTrash({ targetPath: `${folder}/${name.replace(/\.json$/, "")}.blobs` });
            this.threadFiles.delete(id);
            this.trashed.delete(id);
          } else {
            await c.assistantThreadDelete({ rootPath: root, name });
            this.threadFiles.delete(id);
          }
        } catch (err) {
          const kept = thread ? undefined : this.trashed.get(id);
          if (kept && !this.store.get().threads.some((t) => t.id === id)) {
            this.trashed.delete(id);
            this.store.set((s) => ({ ...s, threads: [kept, ...s.threads] }));
            // Part of it may be in the trash already: written again, whole, so
            // that what the list shows is what the next start finds.
            this.dirtyThreads.add(id);
          }
          this.d.notify(thread ? "The conversation could not be saved" : "The conversation could not be moved to the trash", errorText(err));
        }
      }
      this.dirtyThreads.clear();
    } finally {
      this.flushing = null;
    }
  }

  newThread(): string {
    const t: Thread = { id: this.id(), title: "New conversation", updatedAt: this.now(), messages: [] };
    this.saveThreads([t, ...this.store.get().threads]);
    this.store.set((s) => ({ ...s, activeThread: t.id }));
    return t.id;
  }

  selectThread(id: string): void { this.store.set((s) => ({ ...s, activeThread: id })); }

  deleteThread(id: string): void {
    const gone = this.store.get().threads.find((t) => t.id === id);
    if (gone) this.trashed.set(id, gone);
    for (const p of this.store.get().plans) if (p.threadId === id) this.planCancels.add(p.id);
    this.store.set((s) => ({ ...s, plans: s.plans.filter((p) => p.threadId !== id) }));
    const threads = this.store.get().threads.filter((t) => t.id !== id);
    this.saveThreads(threads);
    this.store.set((s) => ({ ...s, activeThread: s.activeThread === id ? (threads[0]?.id ?? null) : s.activeThread }));
  }

  // A turn that could not even start: the reason goes with the question.
  private failTurn(threadId: string, message: string): void {
    this.appendMessages(threadId, [{ role: "assistant", parts: [], failure: { kind: "error", message } }]);
  }

  private appendMessages(threadId: string, messages: ThreadMessage[], title?: string): void {
    const threads = this.store.get().threads.map((t) => t.id !== threadId ? t : {
      ...t, messages: [...t.messages, ...messages], updatedAt: this.now(), ...(title && t.messages.length === 0 ? { title } : {}),
    });
    this.saveThreads(threads);
  }

  // ---- turns ----
  busy(): boolean { return this.store.get().turn?.status === "streaming" || this.streamId !== null; }

  setPlanMode(on: boolean): void { this.store.set((s) => ({ ...s, planMode: on })); }

  // Every tool a chat can offer: the registry's and the store's own. The
  // planning tool only while the user asked for a plan.
  private chatTools(planning: boolean): McpTool[] {
    const off = new Set(readPref(this.d.kv, "disabledToolIds"));
    return [...this.d.tools(), ...this.own.filter((t) => (planning || t.name !== "propose_research_plan") && !off.has(t.name))];
  }

  // The store's own tools, for the settings' list of tools.
  ownTools(): readonly McpTool[] { return this.own; }

  private findTool(name: string): McpTool | undefined {
    return this.d.tools().find((t) => t.name === name) ?? this.own.find((t) => t.name === name);
  }

  // `extra` is system text of the caller for every turn of this question (the
  // spoken conduct of voice mode).
  async send(text: string, opts: { extra?: string } = {}): Promise<void> {
    let question = text.trim();
    if (!question || this.busy()) return;
    this.sendExtra = opts.extra?.trim() || null;
    const planning = this.store.get().planMode || PLAN_ASK.test(question);
    if (PLAN_ASK.test(question)) question = question.replace(PLAN_ASK, "").trim() || "Make a research plan for this.";
    const threadId = this.store.get().activeThread ?? this.newThread();
    this.appendMessages(threadId, [{ role: "user", parts: [{ kind: "text", text: question }] }], titleOf(question));
    this.store.set((s) => ({ ...s, error: null, planMode: false }));
    this.startRoot = this.d.root();
    this.discovering = false;
    // Each follow-up turn for tool results is one pass of the effort level;
    // the turn after the last pass has no tools and is told to finish.
    const effort = effortOf(this.store.get().settings.effort);
    const passes = Math.min(MAX_PASSES, effort.passes);
    const mode = toolModeOf(providerInfo(this.store.get().settings.active));
    // Push rounds ask once more after an answer; an agent reaching its tools
    // over MCP runs its own loop, and a model without tools has nothing to push with.
    let pushes = mode === "native" || mode === "text" ? effort.pushRounds : 0;
    this.callsUsed = 0;
    let pass = 0;
    let push = false;
    let finished = false;
    for (;;) {
      const last = pass >= passes;
      const result = await this.turn(threadId, { finish: last ? budgetNotice(this.callsUsed, effort) : null, planning, push });
      const wasPush = push;
      push = false;
      if (result === "again" && !last) {
        pass++;
        continue;
      }
      // A push round in which the model calls no tool ends the loop.
      if (result === "answered" && !wasPush && !last && pushes > 0) {
        pushes--;
        push = true;
        continue;
      }
      finished = result === "answered";
      break;
    }
    if (finished) {
      // Memory after titling: the two calls go one after the other.
      void this.nameThread(threadId).catch(() => {}).then(() => this.updateMemory(threadId)).catch(() => {});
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

  // The canvas on screen, summarised from its file as last saved; a file that
  // cannot be read is told by name only.
  private async canvasText(path: string): Promise<string> {
    const root = this.d.root();
    const file = root ? await this.d.commands.assistantReadFile({ rootPath: root, path }).catch(() => null) : null;
    return canvasContext(path, file);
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
    this.questionAnswer?.("(The user stopped the answer.)");
    if (id) await this.d.commands.aiChatCancel({ streamId: id });
  }

  // The name a call shows in the conversation.
  toolTitle(name: string): string {
    return this.findTool(name)?.title ?? name;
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
    const tool = this.findTool(name);
    const a = args && typeof args === "object" && !Array.isArray(args) ? (args as Record<string, unknown>) : {};
    return { label: tool?.approveLabel ?? "Allow", summary: tool?.approvalSummary ? tool.approvalSummary(a) : null };
  }

  // Runs without asking: a tool that neither writes nor says it needs approval,
  // or a writing one that opted out (its own card asks, or it only adds).
  private noApproval = (name: string): boolean => {
    const t = this.findTool(name);
    if (!t) return false;
    if (t.requiresApproval === false || !toolWrites(t)) return true;
    // The agent host applies an agent tool's edits of notes and canvases without
    // asking while its setting is on; every other change still waits.
    return AGENT_EDIT_TOOLS.has(name) && !!providerInfo(this.store.get().settings.active).agent && readPref(this.d.kv, "ultraAutoApproveEdits");
  };

  private async runCall(id: string, name: string, args: unknown, inline: boolean): Promise<void> {
    const tool = this.findTool(name);
    let ok = true;
    let payload: string;
    // What an agent tool waiting in the turn receives: the picture too, not only its text.
    let delivered: string;
    let image: { mediaType: string; url: string } | undefined;
    try {
      if (this.startRoot !== null && this.d.root() !== this.startRoot) throw new Error(UNIVERSE_CLOSED);
      if (!tool) throw new Error(`There is no tool named ${name}.`);
      if (DISCOVERY.test(name)) this.discovering = true;
      const a = args && typeof args === "object" && !Array.isArray(args) ? (args as Record<string, unknown>) : {};
      const value = await tool.run(a);
      payload = resultText(value);
      delivered = agentPayload(value);
      if (isImageResult(value)) image = { mediaType: value.mediaType, url: `data:${value.mediaType};base64,${value.data}` };
    } catch (err) {
      ok = false;
      payload = errorText(err);
      delivered = payload;
    }
    const turn = this.store.get().turn;
    if (turn) this.setTurn(finishCall(turn, id, ok, payload, image));
    if (inline) await this.d.commands.aiChatToolResult({ id, ok, payload: delivered }).catch(() => {});
  }

  private settled(): Promise<void> {
    const turn = this.store.get().turn;
    if (!turn || callsSettled(turn)) return Promise.resolve();
    return new Promise((resolve) => this.settleWaiters.push(resolve));
  }

  // One turn: "again" when its tool results call for another, "answered" when
  // the model finished its answer, "stopped" on a failure or a cancel.
  // `finish` (the budget notice) sends the turn without tools; `push` asks the
  // model whether more research would help, and its answer is kept only when
  // it calls a tool.
  private async turn(threadId: string, o: { finish: string | null; planning: boolean; push: boolean }): Promise<TurnResult> {
    const { finish } = o;
    const s = this.store.get();
    const kind = s.settings.active;
    const info = providerInfo(kind);
    const mode = toolModeOf(info);
    const p = providerSettings(s.settings, kind);
    let apiKey: string | null = null;
    try {
      apiKey = await this.key(kind);
    } catch (err) {
      this.failTurn(threadId, `The provider's key could not be read from the system keychain: ${errorText(err)}`);
      return "stopped";
    }
    if (info.needsKey && !apiKey) {
      this.failTurn(threadId, "No API key set for the selected provider.");
      return "stopped";
    }
    const persona = personaOf(s.settings.persona);
    const thread = s.threads.find((t) => t.id === threadId);
    const streamId = this.id();
    this.streamId = streamId;
    if (mode !== "none" && !finish && this.d.prepareTools) await this.d.prepareTools().catch(() => {});
    const offered = mode === "none" || finish ? [] : this.chatTools(o.planning);
    const tools = mode === "native" || mode === "mcp"
      ? offered.map((t) => ({ name: t.name, description: t.description, inputSchema: t.inputSchema, readOnly: !toolWrites(t) }))
      : [];
    const skills = await this.readSkills();
    this.skillsCache = skills;
    const question = [...(thread?.messages ?? [])].reverse().find((m) => m.role === "user" && !m.hidden)?.parts.find((p) => p.kind === "text");
    const system = systemPrompt({
      personaPrompt: persona.prompt, extra: [this.sendExtra, finish].filter(Boolean).join("\n\n"), skills, invokedSkill: question && question.kind === "text" ? invokedSkill(question.text, skills) : null,
      memory: await this.readMemory(),
      toolProtocol: mode === "text" && offered.length ? toolProtocolSection(offered) : null,
      toolUseRequired: info.toolMode === "mcp" && offered.length ? TOOL_USE_REQUIRED_MCP : info.toolMode === "text" && offered.length ? TOOL_USE_REQUIRED_TEXT : null,
      planning: o.planning && offered.length ? `${RESEARCH_PLANNING_PROMPT}\n\n${PLAN_THIS_REQUEST}` : null,
      toolsOffered: offered.length > 0, effort: effortOf(s.settings.effort),
    });
    const stored = thread?.messages ?? [];
    // The results of earlier questions go back shortened; this question's in full.
    let current = stored.length;
    for (let i = stored.length - 1; i >= 0; i--) if (stored[i].role === "user" && !stored[i].hidden && stored[i].parts.some((x) => x.kind === "text")) { current = i; break; }
    const history: ThreadMessage[] = o.push ? [...stored, { role: "user", parts: [{ kind: "text", text: pushPrompt(this.discovering) }], hidden: true }] : stored;
    const screen = this.d.view ? this.d.view() : null;
    const view = viewText(screen);
    const canvas = screen?.kind === "canvas" ? await this.canvasText(screen.path) : null;
    const messages = withContext(modelMessages(elideEarlier(history, current)), [todayText(new Date(this.now())), ...(view ? [view] : []), ...(canvas ? [canvas] : [])])
      .map((m) => ({ role: m.role, parts: m.parts }));
    let turn = startTurn();
    this.store.set((x) => ({ ...x, turn, turnThread: threadId }));
    const channel = this.d.bridge.channel<ChatEvent>((event) => {
      const before = turn;
      turn = reduceTurn(this.store.get().turn ?? turn, event, this.noApproval);
      this.setTurn(turn);
      if ((event.type === "tool-call" || event.type === "inline-tool-call") && before !== turn) {
        const call = turn.toolCalls.find((c) => c.id === event.toolCallId);
        if (call?.state === "running") void this.runCall(call.id, call.name, call.args, call.inline);
      }
    });
    const event = { id: streamId, threadId, kind, label: info.label, startedAt: this.now(), status: "running" as const };
    void this.d.events?.record(event);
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
    let final = this.store.get().turn ?? turn;
    if (final.status === "streaming") {
      // The call ended without its final event (a page reload in between).
      final = { ...final, status: "error", error: "The answer broke off." };
      this.setTurn(final);
    }
    void this.d.events?.record({
      ...event, completedAt: this.now(), status: final.status === "done" ? "done" : final.status === "cancelled" ? "cancelled" : "error",
      ...(final.status === "error" ? { errorMessage: final.error ?? "The answer broke off." } : {}),
      ...(final.inputTokens !== undefined || final.outputTokens !== undefined ? { usage: { inputTokens: final.inputTokens, outputTokens: final.outputTokens } } : {}),
      ...(final.model ? { answeredBy: final.model } : {}),
    }, {
      request: { provider: kind, model: p.model, system, temperature: persona.temperature, messages, tools: tools.map((t) => t.name) },
      response: { text: final.text, toolCalls: final.toolCalls.map((c) => ({ name: c.name, args: c.args })) },
      ...(final.status === "error" ? { error: final.error ?? "The answer broke off." } : {}),
    });
    if (final.status !== "done") {
      // The failure stays in the conversation with its reason, and what came before it.
      const failure = { kind: final.status === "cancelled" ? "stopped" as const : "error" as const, message: final.error ?? "The answer broke off." };
      this.appendMessages(threadId, [{
        role: "assistant", parts: final.text ? [{ kind: "text", text: final.text }] : [], failure,
        ...(final.toolCalls.length ? { tools: savedCalls(final) } : {}),
      }]);
      this.setTurn({ ...final, saved: true });
      return "stopped";
    }
    // The text protocol: the call is read from the answer; an answer that
    // tried to call a tool in another form is rewritten once by the formatter.
    let rawText: string | undefined;
    if (mode === "text" && offered.length && final.toolCalls.length === 0) {
      rawText = final.text;
      let parsed = parseToolCall(final.text, () => this.id());
      if (!parsed.call && looksLikeToolCall(final.text, offered.map((t) => t.name))) {
        const fixed = await this.complete(FORMATTER_PROMPT, formatterMessage(final.text, offered), 0).catch(() => "");
        const again = parseToolCall(fixed, () => this.id());
        if (again.call) {
          parsed = { call: again.call, text: parsed.text };
          rawText = `${parsed.text}\n${fixed.slice(fixed.search(/<tool_call\b/i))}`.trim();
        }
      }
      if (parsed.call) {
        const next = addCalls({ ...final, text: parsed.text }, [parsed.call], this.noApproval);
        this.setTurn(next);
        const call = next.toolCalls.find((c) => c.id === parsed.call!.id);
        if (call?.state === "running") void this.runCall(call.id, call.name, call.args, false);
      }
    }
    await this.settled();
    const done = this.store.get().turn ?? final;
    const hosted = done.toolCalls.some((c) => !c.inline);
    if (o.push && !hosted) {
      // The model confirmed its answer: the answer before stands.
      this.store.set((x) => ({ ...x, turn: null }));
      return "answered";
    }
    const added: ThreadMessage[] = turnMessages(done, mode === "text" ? "text" : "native", rawText);
    // The answer keeps its cards; in the text protocol it shows without the
    // call's markup, which the model still reads back.
    let answer = added.find((m) => m.role === "assistant");
    if (!answer && done.toolCalls.length) {
      answer = { role: "assistant", parts: [] };
      added.unshift(answer);
    }
    if (answer) {
      if (done.toolCalls.length) answer.tools = savedCalls(done);
      if (mode === "text" && rawText !== undefined && rawText !== done.text) {
        answer.modelText = rawText;
        answer.parts = [...(done.text ? [{ kind: "text" as const, text: done.text }] : []), ...answer.parts.filter((x) => x.kind !== "text")];
      }
    }
    if (o.push) added.unshift({ role: "user", parts: [{ kind: "text", text: pushPrompt(this.discovering) }], hidden: true });
    this.appendMessages(threadId, added);
    this.callsUsed += done.toolCalls.length;
    if (hosted) this.store.set((x) => ({ ...x, turn: null }));
    else this.setTurn({ ...done, saved: true });
    return hosted ? "again" : "answered";
  }

  // ---- streams of their own ----

  // One model call with the chosen provider, its answer collected: a plan's
  // steps and checks, the memory update, the formatter.
  // `spent` is told the tokens each answer reports (a plan counts its spend).
  private async stream(req: StreamRequest, spent?: (tokens: number) => void): Promise<StreamAnswer> {
    const s = this.store.get();
    const kind = s.settings.active;
    const info = providerInfo(kind);
    const p = providerSettings(s.settings, kind);
    const apiKey = await this.key(kind);
    if (info.needsKey && !apiKey) throw new Error("No API key set for the selected provider.");
    const streamId = this.id();
    let text = "";
    let failure: string | null = null;
    const toolCalls: StreamAnswer["toolCalls"] = [];
    const channel = this.d.bridge.channel<ChatEvent>((e) => {
      if (e.type === "delta") text += e.text;
      else if (e.type === "tool-call") toolCalls.push({ id: e.toolCallId, name: e.toolName, args: e.args });
      else if (e.type === "usage") spent?.((e.inputTokens ?? 0) + (e.outputTokens ?? 0));
      else if (e.type === "error") failure = e.message;
    });
    this.sideStreams.add(streamId);
    try {
      await this.d.commands.aiChatStart({
        args: {
          streamId, provider: kind, baseUrl: p.baseUrl, apiKey, model: p.model, fallbackModels: p.fallbackModels ?? [],
          system: req.system, temperature: req.temperature, messages: req.messages, tools: req.tools, rootPath: this.d.root(),
        },
        channel: channel as never,
      });
    } finally {
      this.sideStreams.delete(streamId);
    }
    if (failure) throw new Error(failure);
    return { text, toolCalls };
  }

  private async complete(system: string, user: string, temperature: number, spent?: (tokens: number) => void): Promise<string> {
    return (await this.stream({ system, temperature, tools: [], messages: [{ role: "user", parts: [{ kind: "text", text: user }] }] }, spent)).text.trim();
  }

  // ---- LaTeX ----

  // What the model would insert at the cursor of a LaTeX source; empty when nothing fits.
  async suggestLatex(before: string, after: string): Promise<string> {
    // Not trimmed: a leading blank or line break belongs to what is inserted.
    const answer = await this.stream({ system: LATEX_AUTOCOMPLETE_PROMPT, temperature: 0.2, tools: [], messages: [{ role: "user", parts: [{ kind: "text", text: latexAutocompleteMessage(before, after) }] }] });
    return latexInsertion(answer.text, after);
  }

  // ---- discovery ----

  // The search tools' helpers at the chat's effort level: query variants,
  // complementary queries and an order by fit, each a short model call.
  discovery(): DiscoverySupport {
    return {
      level: () => effortOf(this.store.get().settings.effort).discovery,
      expand: async (query) => readQueries(await this.complete(QUERY_EXPANSION_PROMPT, query, 0.3), 5),
      broaden: async (question, done, count) =>
        readQueries(await this.complete(SEARCH_BROADENING_PROMPT, `Question: ${question}\n\nQueries already run:\n${done.join("\n")}\n\nWrite ${count} more.`, 0.5), count),
      rerank: async (query, candidates) => readRanking(await this.complete(RERANK_PROMPT, rerankMessage(query, "", candidates), 0), candidates.length),
    };
  }

  // ---- titles ----

  // After the first exchange of a conversation the model names it; the first
  // line of the question stands when the answer is no short title.
  private async nameThread(threadId: string): Promise<void> {
    const thread = this.store.get().threads.find((t) => t.id === threadId);
    if (!thread) return;
    const shown = thread.messages.filter((m) => !m.hidden && m.parts.some((p) => p.kind === "text"));
    const question = shown.find((m) => m.role === "user");
    const answer = shown.find((m) => m.role === "assistant");
    if (!question || !answer || shown.filter((m) => m.role === "user").length !== 1) return;
    const textOf = (m: ThreadMessage) => m.parts.filter((x) => x.kind === "text").map((x) => (x as { text: string }).text).join("\n");
    const title = chatTitle(await this.complete(TITLE_PROMPT, `The user asked:\n${textOf(question).slice(0, 1500)}\n\nThe answer began:\n${textOf(answer).slice(0, 1500)}`, 0.3));
    if (!title) return;
    const threads = this.store.get().threads.map((t) => (t.id === threadId && t.title === thread.title ? { ...t, title } : t));
    this.saveThreads(threads);
  }

  // ---- memory ----

  // After a completed exchange: the memory prompt merges it into "Memory.md".
  private async updateMemory(threadId: string): Promise<void> {
    const root = this.d.root();
    if (!root || !readPref(this.d.kv, "aiMemoryEnabled") || !this.d.commands.assistantEditNote) return;
    const thread = this.store.get().threads.find((t) => t.id === threadId);
    if (!thread) return;
    const textOf = (m: ThreadMessage | undefined) => (m ? m.parts.filter((x) => x.kind === "text").map((x) => (x as { text: string }).text).join("\n") : "");
    const question = textOf([...thread.messages].reverse().find((m) => m.role === "user" && !m.hidden));
    const answer = textOf([...thread.messages].reverse().find((m) => m.role === "assistant" && m.parts.some((x) => x.kind === "text")));
    if (question.trim().length < MEMORY_MIN_QUESTION || !answer.trim()) return;
    const memory = (await this.readMemory()) ?? "";
    const next = await this.complete(MEMORY_PROMPT, memoryMessage(memory, question.slice(0, MEMORY_CUT), answer.slice(0, MEMORY_CUT)), 0.2);
    // The note starts with a heading, as the prompt asks; anything else (a
    // refusal, chatter) would replace what the note knew, so it is dropped.
    if (!/^#{1,6}\s+\S/.test(next.trim()) || next.trim() === memory.trim()) return;
    await this.d.commands.assistantEditNote({ rootPath: root, path: MEMORY_NOTE.replace(/^notes\//, ""), edits: null, content: `${next.trim()}\n` });
  }

  // ---- skills ----

  private async readSkill(slug: string): Promise<Skill> {
    const root = this.d.root();
    if (!root) throw new Error("No library is open in Orvanta.");
    const known = this.skillsCache.find((x) => x.slug === slug || x.name.toLowerCase() === slug.toLowerCase());
    if (!known && this.skillsCache.length) throw new Error(`There is no skill named ${slug}. The skills are: ${this.skillsCache.map((x) => x.slug).join(", ")}.`);
    const file = await this.d.commands.assistantReadFile({ rootPath: root, path: `${SKILLS_FOLDER}/${known?.slug ?? slug}.md` }).catch(() => null);
    if (!file) throw new Error(`There is no skill named ${slug}.`);
    return parseSkill(known?.slug ?? slug, file.text);
  }

  // ---- questions ----

  private askUser(q: AskUser): Promise<string> {
    this.questionAnswer?.("(The user did not answer.)");
    this.store.set((s) => ({ ...s, question: q }));
    return new Promise((resolve) => {
      this.questionAnswer = (answer) => {
        this.questionAnswer = null;
        this.store.set((s) => ({ ...s, question: null }));
        resolve(answer);
      };
    });
  }

  answerQuestion(answer: string): void { this.questionAnswer?.(answer); }

  // A question of a tool to the user, shown as the assistant's own questions are.
  ask(question: string, options: string[]): Promise<string> {
    return this.askUser({ id: this.id(), question, options });
  }

  // The provider in use can be called: it has its model and, when it needs one, its key.
  providerReady(): boolean {
    const s = this.store.get();
    const info = providerInfo(s.settings.active);
    const p = providerSettings(s.settings, s.settings.active);
    return !!p.baseUrl.trim() && !!p.model.trim() && (!info.needsKey || p.hasKey || !!s.memoryKeys[s.settings.active]);
  }

  // One call of the provider in use outside any conversation, its answer collected
  // (drafting a reply to a review).
  async answerOnce(system: string, user: string, temperature: number): Promise<string> {
    const s = this.store.get();
    if (!providerSettings(s.settings, s.settings.active).model.trim()) throw new Error("No model selected.");
    return this.complete(system, user, temperature);
  }

  // The chat's model runs at this base address.
  providerAddress(): string {
    const s = this.store.get().settings;
    return providerSettings(s, s.active).baseUrl;
  }

  // ---- research plans ----

  private planTools(): PlanTool[] {
    return this.d.tools().map((t) => ({ name: t.name, readOnly: !toolWrites(t) && !t.needsPerson }));
  }

  private updatePlan(state: PlanRunState): void {
    this.store.set((s) => ({ ...s, plans: s.plans.map((p) => (p.id === state.id ? state : p)) }));
  }

  // The planning tool: the plan is read (and repaired once when it does not
  // validate), shown to the user, and the answer waits for their decision.
  private async proposePlan(args: Record<string, unknown>): Promise<string> {
    const threadId = this.store.get().turnThread ?? this.store.get().activeThread;
    if (!threadId) throw new Error("There is no conversation to attach the plan to.");
    const tools = this.planTools();
    const raw = args.plan && typeof args.plan === "object" ? args.plan : args;
    const read = readPlan(raw, tools);
    const plan: ResearchPlan = read.plan ?? (await repairPlan(raw, read.problems, tools, (sys, user, t) => this.complete(sys, user, t)));
    const id = this.id();
    const state: PlanRunState = {
      id, threadId, plan, status: "proposed", toolPasses: 0, folder: planFolder(plan.title, this.now()),
      steps: plan.steps.map(() => ({ status: "pending", attempts: 0 })),
    };
    this.store.set((s) => ({ ...s, plans: [...s.plans, state] }));
    const approved = await new Promise<boolean>((resolve) => this.planDeciders.set(id, resolve));
    if (!approved) return "The user declined the plan. Acknowledge briefly and ask what they would like instead; do not start the work.";
    return "The user approved the plan. It now runs step by step on its own and its report will follow in this conversation. Tell the user briefly that it has started, and stop.";
  }

  planError(id: string): string | null {
    const s = this.store.get();
    const plan = s.plans.find((p) => p.id === id);
    if (!plan) return "That plan is gone.";
    if (s.plans.filter((p) => p.status === "running").length >= PLAN_LIMITS.running) return `At most ${PLAN_LIMITS.running} plans run at once; wait for one to finish.`;
    if (s.plans.some((p) => p.status === "running" && p.threadId === plan.threadId)) return "A plan is already running in this conversation.";
    return null;
  }

  approvePlan(id: string): void {
    const problem = this.planError(id);
    if (problem) {
      this.d.notify("The plan cannot start", problem);
      return;
    }
    const plan = this.store.get().plans.find((p) => p.id === id)!;
    this.updatePlan({ ...plan, status: "running" });
    const decide = this.planDeciders.get(id);
    this.planDeciders.delete(id);
    decide?.(true);
    void this.runApprovedPlan(id);
  }

  declinePlan(id: string): void {
    const plan = this.store.get().plans.find((p) => p.id === id);
    if (!plan || plan.status !== "proposed") return;
    this.updatePlan({ ...plan, status: "declined" });
    const decide = this.planDeciders.get(id);
    this.planDeciders.delete(id);
    decide?.(false);
  }

  cancelPlan(id: string): void { this.planCancels.add(id); }

  // Takes up a plan that stopped or paused where it left off.
  resumePlan(id: string): void {
    const plan = this.store.get().plans.find((p) => p.id === id);
    if (!plan || (plan.status !== "paused" && plan.status !== "stopped")) return;
    const problem = this.planError(id);
    if (problem) {
      this.d.notify("The plan cannot start", problem);
      return;
    }
    this.updatePlan({ ...plan, status: "running", startedAt: this.now(), toolPasses: 0 });
    void this.runApprovedPlan(id);
  }

  private async runApprovedPlan(id: string): Promise<void> {
    const start = this.store.get().plans.find((p) => p.id === id);
    if (!start) return;
    this.planCancels.delete(id);
    const root = this.d.root();
    const mode: ToolMode = toolModeOf(providerInfo(this.store.get().settings.active)) === "native" ? "native" : "text";
    const readTools = () => this.d.tools().filter((t) => !toolWrites(t) && !t.needsPerson && t.name !== "load_skill");
    const persona = personaOf(this.store.get().settings.persona);
    // Every model call of the plan reports its tokens; a research loop ends
    // its passes once the limit is reached, and the plan then stops.
    const tokenLimit = planTokenLimitOf(this.store.get().settings);
    let spent = 0;
    const count = (n: number) => { spent += n; };
    const final = await runPlan({
      complete: (system, user, temperature) => this.complete(system, user, temperature, count),
      research: (system, user, temperature, names, maxPasses) => headlessToolLoop({
        mode, system, user, temperature, maxPasses, tools: readTools().filter((t) => names.includes(t.name)),
        stream: (r) => this.stream(r, count), newId: () => this.id(), cancelled: () => this.planCancels.has(id) || spent >= tokenLimit,
      }),
      tokensUsed: () => spent,
      tokenLimit,
      runTool: async (name, args) => {
        const tool = this.d.tools().find((t) => t.name === name);
        if (!tool) throw new Error(`There is no tool named ${name}.`);
        return tool.run(args);
      },
      writeNote: async (path, content) => {
        if (!root || !this.d.commands.assistantEditNote) throw new Error("No library is open in Orvanta.");
        await this.d.commands.assistantEditNote({ rootPath: root, path, edits: null, content });
      },
      readOnlyTools: () => readTools().map((t) => t.name),
      now: () => this.now(),
      cancelled: () => this.planCancels.has(id) || this.d.root() !== root,
      update: (state) => this.updatePlan(state),
      temperature: persona.id === "research" ? 0.4 : persona.temperature,
    }, start);
    this.updatePlan(final);
    this.planCancels.delete(id);
    this.appendMessages(final.threadId, [{ role: "assistant", parts: [{ kind: "text", text: planReport(final) }] }]);
  }
}

type TurnResult = "again" | "answered" | "stopped";

export { PERSONAS };
