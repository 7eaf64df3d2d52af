// The routines of the open library: their files (through the native file
// commands), the scheduler of this window, the runs through the assistant's
// chat turn, and the user's decisions on what the runs proposed.
import type { CommandClient } from "../bridge";
import { errorText } from "../bridge/api";
import type { Channel } from "../bridge/transport";
import { CALENDAR_FILE, parseCalendar, type CalendarEvent } from "../formats/calendar";
import {
  emptyState, parseRoutine, parseState, routineSlug, ROUTINES_DIR, serializeRoutine, serializeState,
  type Routine, type RoutineState,
} from "../formats/routine";
import { decideProposal, runRoutine, stepAllowed, type ProviderSetup, type TurnEvent, type TurnRequest } from "../features/routines/run";
import { RoutineScheduler, type LoadedRoutine, type QueuedRun } from "../features/routines/scheduler";
import { PROVIDERS, providerSettings, type ProviderKind } from "../formats/assistant";
import { Store } from "../lib/store";
import type { AssistantStore } from "./assistant";
import type { McpTool } from "./mcpServer";
import type { NoticeInput } from "./notices";

export interface RoutinesState {
  root: string | null;
  routines: LoadedRoutine[];
  running: string | null;
  queued: string[];
  error: string | null;
  // Whether the program starts at login (so that routines run on time): null
  // until asked; the service's failure in `autostartError`.
  autostart: boolean | null;
  autostartError: string | null;
}

type RoutineCommands = Pick<CommandClient,
  "fsListDir" | "fsReadText" | "fsWriteText" | "fsEnsureDir" | "fsExists" | "aiChatStart" | "aiChatToolResult" |
  "routinesSetNextWake" | "routinesHoldAwake" | "routinesReleaseAwake" | "papersList" |
  "routinesAutostartEnabled" | "routinesAutostartSet">;

// The newest documents are where new ones appear; the "paper-added" trigger looks at these.
export const WATCHED_DOCUMENTS = 500;

export interface RoutinesDeps {
  commands: RoutineCommands;
  channel(onMessage: (m: TurnEvent) => void): Channel<TurnEvent>;
  tools(root: string): McpTool[];
  deviceId(): string;
  notify(n: NoticeInput): void;
  provider(id: string | undefined): Promise<ProviderSetup | null> | ProviderSetup | null;
  // "routines://wake" (the native side's wake-up) and window focus.
  listen?: (event: string, handler: () => void) => () => void;
  onFocus?: (handler: () => void) => () => void;
  now?: () => number;
  newId?: () => string;
}

const AGENT_PROVIDERS = new Set(["claude-code-cli", "codex-cli", "cursor-agent", "opencode", "openclaw"]);

// An agent command-line tool runs with its defaults (found on the search
// path), or with the program and model the user set for it in the assistant's
// settings; a hosted or local model with the assistant's settings for it.
export function agentProvider(id: string | undefined, set?: { baseUrl?: string; model?: string }): ProviderSetup | null {
  if (id && AGENT_PROVIDERS.has(id)) return { provider: id, baseUrl: set?.baseUrl?.trim() ?? "", model: set?.model?.trim() ?? "" };
  return null;
}

export async function routineProvider(assistant: AssistantStore, id: string | undefined): Promise<ProviderSetup | null> {
  const agent = agentProvider(id, id ? assistant.store.get().settings.providers[id as ProviderKind] : undefined);
  if (agent) return agent;
  const info = PROVIDERS.find((p) => p.kind === id);
  if (!info) return null;
  const p = providerSettings(assistant.store.get().settings, info.kind);
  const apiKey = await assistant.key(info.kind);
  if (info.needsKey && !apiKey) throw new Error(`Add a key for ${info.label} in Settings, AI assistant.`);
  return { provider: info.kind, baseUrl: p.baseUrl, model: p.model, apiKey };
}

const sep = (root: string) => root.replace(/\/+$/, "");

// A note the routine proposes: a new Markdown file in the notes folder, named
// by its title (never a path), and never over an existing note.
export function createNoteTool(commands: Pick<CommandClient, "fsWriteText" | "fsExists">, root: string): McpTool {
  return {
    name: "create_note",
    description: "Proposes a new Markdown note in the library's notes folder. The user approves it before it is written.",
    inputSchema: {
      type: "object",
      properties: { title: { type: "string" }, text: { type: "string" } },
      required: ["title", "text"],
    },
    write: true,
    async run(args) {
      const title = typeof args.title === "string" ? args.title.trim() : "";
      const text = typeof args.text === "string" ? args.text : "";
      const name = title.replace(/[/\\\0]/g, "-").replace(/^\.+/, "").trim();
      if (!name) throw new Error("The note needs a title.");
      const path = `${sep(root)}/notes/${name}.md`;
      if (await commands.fsExists({ filePath: path })) throw new Error(`A note “${name}” already exists.`);
      await commands.fsWriteText({ filePath: path, contents: text.endsWith("\n") ? text : `${text}\n` });
      return { written: `notes/${name}.md` };
    },
  };
}

export class RoutinesStore {
  readonly store = new Store<RoutinesState>({ root: null, routines: [], running: null, queued: [], error: null, autostart: null, autostartError: null });
  private scheduler: RoutineScheduler | null = null;
  private offs: (() => void)[] = [];
  private events: CalendarEvent[] = [];
  private readonly now: () => number;
  private readonly newId: () => string;

  constructor(private readonly deps: RoutinesDeps) {
    this.now = deps.now ?? Date.now;
    this.newId = deps.newId ?? (() => crypto.randomUUID());
  }

  // Asks the system's autostart service whether the program starts at login.
  async loadAutostart(): Promise<void> {
    try {
      const on = await this.deps.commands.routinesAutostartEnabled();
      this.store.set((x) => ({ ...x, autostart: on === true, autostartError: null }));
    } catch (err) {
      this.store.set((x) => ({ ...x, autostartError: `Starting at login could not be checked: ${errorText(err)}` }));
    }
  }

  async setAutostart(on: boolean): Promise<void> {
    try {
      await this.deps.commands.routinesAutostartSet({ enabled: on });
      this.store.set((x) => ({ ...x, autostart: on, autostartError: null }));
    } catch (err) {
      this.store.set((x) => ({ ...x, autostartError: `Starting at login could not be ${on ? "turned on" : "turned off"}: ${errorText(err)}` }));
    }
  }

  private dir(root: string, slug?: string): string {
    return slug ? `${sep(root)}/${ROUTINES_DIR}/${slug}` : `${sep(root)}/${ROUTINES_DIR}`;
  }

  private sync(): void {
    const s = this.scheduler;
    this.store.set((x) => ({
      ...x,
      routines: s ? [...s.list()] : [],
      running: s?.runningSlug() ?? null,
      queued: s ? s.queued().map((q) => q.slug) : [],
    }));
  }

  async attach(root: string): Promise<void> {
    await this.detach();
    this.store.set((x) => ({ ...x, root, routines: [], running: null, queued: [], error: null }));
    const c = this.deps.commands;
    this.scheduler = new RoutineScheduler({
      now: this.now,
      deviceId: this.deps.deviceId(),
      load: () => this.load(root),
      saveState: (slug, state) => this.saveState(root, slug, state),
      run: (item, loaded) => this.runOne(root, item, loaded),
      skip: async (loaded, detail, scheduledFor) => {
        const at = this.now();
        const state: RoutineState = {
          ...loaded.state,
          runs: [{ id: this.newId(), startedAt: at, finishedAt: at, status: "skipped" as const, cause: "event", scheduledFor, detail,
            tokens: 0, tokensEstimated: false, proposals: [] }, ...loaded.state.runs].slice(0, 50),
        };
        loaded.state = state;
        await this.saveState(root, loaded.routine.slug, state);
        this.deps.notify({ level: "info", source: "Routines", title: `${loaded.routine.name} was skipped`, body: detail });
      },
      setNextWake: async (at) => { await c.routinesSetNextWake({ atMs: at }); },
      holdAwake: async () => { await c.routinesHoldAwake(); },
      releaseAwake: async () => { await c.routinesReleaseAwake(); },
      events: () => this.events,
      documents: async () => {
        const rows = await c.papersList({ args: { rootPath: root, page: 0, pageSize: WATCHED_DOCUMENTS } });
        return rows.map((r) => ({ id: r.id, title: r.title, tags: r.tags ?? [] }));
      },
      onChange: () => this.sync(),
      onError: (err) => this.store.set((x) => ({ ...x, error: errorText(err) })),
    });
    await this.scheduler.start();
    // A due wake-up or a computer that slept: look again at once.
    if (this.deps.listen) this.offs.push(this.deps.listen("routines://wake", () => { void this.reload().then(() => this.check()); }));
    if (this.deps.onFocus) this.offs.push(this.deps.onFocus(() => { void this.reload(); }));
  }

  async detach(): Promise<void> {
    const s = this.scheduler;
    this.scheduler = null;
    this.offs.forEach((off) => off());
    this.offs = [];
    if (s) await s.stop();
    this.store.set((x) => ({ ...x, root: null, routines: [], running: null, queued: [], error: null }));
  }

  // The library's calendar events as last read, for choosing a routine's event.
  calendarEvents(): readonly CalendarEvent[] {
    return this.events;
  }

  async reload(): Promise<void> {
    await this.scheduler?.reload();
  }

  // Looks for due routines now (the scheduler also does so on its own timer).
  async check(): Promise<void> {
    await this.scheduler?.check();
  }

  private async load(root: string): Promise<LoadedRoutine[]> {
    const c = this.deps.commands;
    try {
      const cal = `${sep(root)}/${CALENDAR_FILE}`;
      this.events = (await c.fsExists({ filePath: cal })) ? parseCalendar(await c.fsReadText({ filePath: cal }), cal).events : [];
    } catch {
      this.events = [];
    }
    const dir = this.dir(root);
    if (!(await c.fsExists({ filePath: dir }))) return [];
    const out: LoadedRoutine[] = [];
    for (const entry of await c.fsListDir({ dirPath: dir })) {
      if (!entry.isDirectory) continue;
      const file = `${entry.path}/routine.md`;
      if (!(await c.fsExists({ filePath: file }))) continue;
      const routine = parseRoutine(await c.fsReadText({ filePath: file }), entry.name);
      if (!routine) continue;
      const statePath = `${entry.path}/.state.json`;
      const state = (await c.fsExists({ filePath: statePath })) ? parseState(await c.fsReadText({ filePath: statePath })) : emptyState();
      out.push({ routine, state });
    }
    out.sort((a, b) => a.routine.name.localeCompare(b.routine.name));
    return out;
  }

  private async saveState(root: string, slug: string, state: RoutineState): Promise<void> {
    await this.deps.commands.fsWriteText({ filePath: `${this.dir(root, slug)}/.state.json`, contents: serializeState(state) });
  }

  private async runOne(root: string, item: QueuedRun, loaded: LoadedRoutine): Promise<void> {
    const c = this.deps.commands;
    const tools = [...this.deps.tools(root), createNoteTool(c, root)];
    const out = await runRoutine({
      now: this.now,
      newId: this.newId,
      tools,
      provider: (id) => this.deps.provider(id),
      turn: (req, onEvent) => this.turn(root, req, onEvent),
      toolResult: async (id, ok, payload) => { await c.aiChatToolResult({ id, ok, payload }); },
      noteNames: async (dir) => new Set((await c.fsListDir({ dirPath: `${sep(root)}/${dir}` })).map((e) => e.name)),
      writeNote: async (path, text) => { await c.fsWriteText({ filePath: `${sep(root)}/${path}`, contents: text }); },
      saveState: (slug, state) => this.saveState(root, slug, state),
      notify: (n) => this.deps.notify({ level: n.kind, source: "Routines", title: n.title, body: n.body, system: n.kind !== "info" }),
    }, loaded.routine, loaded.state, item);
    loaded.state = out.state;
    this.sync();
  }

  private async turn(root: string, req: TurnRequest, onEvent: (e: TurnEvent) => void): Promise<void> {
    const channel = this.deps.channel((m) => { if (m && typeof m === "object" && "type" in m) onEvent(m); });
    try {
      await this.deps.commands.aiChatStart({
        args: { streamId: `routine-${this.newId()}`, provider: req.provider, baseUrl: req.baseUrl, apiKey: req.apiKey ?? null,
          model: req.model, system: req.system, temperature: null, messages: req.messages, tools: req.tools, rootPath: root },
        channel: channel as never,
      });
    } catch (err) {
      onEvent({ type: "error", message: errorText(err) });
    }
  }

  // The tools a step of a routine may use in the open library.
  stepTools(): McpTool[] {
    const root = this.store.get().root;
    if (!root) return [];
    return [...this.deps.tools(root), createNoteTool(this.deps.commands, root)].filter(stepAllowed);
  }

  runNow(slug: string): boolean {
    return this.scheduler?.enqueue({ slug, cause: "manual" }) ?? false;
  }

  // Writes routine.md (a new routine gets its folder and this device).
  async save(draft: Routine, previous: Routine | null): Promise<Routine> {
    const root = this.store.get().root;
    if (!root) throw new Error("Open a library first.");
    const c = this.deps.commands;
    let r = draft;
    if (!previous) {
      const taken = new Set(this.store.get().routines.map((l) => l.routine.slug));
      r = { ...draft, slug: routineSlug(draft.name, taken, this.now), id: draft.id || this.newId(), created: this.now(),
        device: draft.device ?? this.deps.deviceId() };
    }
    await c.fsEnsureDir({ dirPath: this.dir(root, r.slug) });
    await c.fsWriteText({ filePath: `${this.dir(root, r.slug)}/routine.md`, contents: serializeRoutine(r) });
    // Nothing of the past is made up for after a new trigger or a switch back on.
    const changed = !previous || previous.trigger !== r.trigger || previous.start !== r.start || previous.repeat !== r.repeat ||
      (!previous.enabled && r.enabled);
    if (changed) {
      const loaded = this.store.get().routines.find((l) => l.routine.slug === r.slug);
      await this.saveState(root, r.slug, { ...(loaded?.state ?? emptyState()), handledThrough: this.now() });
    }
    await this.reload();
    return r;
  }

  async claim(slug: string): Promise<void> {
    const loaded = this.store.get().routines.find((l) => l.routine.slug === slug);
    if (loaded) await this.save({ ...loaded.routine, device: this.deps.deviceId() }, loaded.routine);
  }

  async decide(slug: string, runId: string, proposalId: string, approve: boolean, args?: Record<string, unknown>): Promise<void> {
    const root = this.store.get().root;
    const loaded = this.scheduler?.list().find((l) => l.routine.slug === slug);
    if (!root || !loaded) return;
    const tools = [...this.deps.tools(root), createNoteTool(this.deps.commands, root)];
    loaded.state = await decideProposal(tools, loaded.state, runId, proposalId, approve, args);
    await this.saveState(root, slug, loaded.state);
    this.sync();
  }
}
