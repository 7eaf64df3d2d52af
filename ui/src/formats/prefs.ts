// Preferences in the web view's local storage. A key is "paperloom.", a
// hyphenated name and a version; a value equal to its default is removed, so an
// absent key always means the default.

import { DEFAULT_LAYOUT, restoreLayout, type ColumnLayout } from "./libraryColumns";
import { DEFAULT_ASSISTANT, restoreAssistant, type AssistantSettings } from "./assistant";
import { DEFAULT_TAB_BAR, restoreTabBar, type TabBarLayout } from "./tabBarLayout";

export const PREFIX = "paperloom.";
export const key = (name: string): string => PREFIX + name;

export interface KV {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  readonly length: number;
  key(index: number): string | null;
}

// Per-window keys are used as they stand in window "main" and with "::" and the
// window's label in every other window.
export function windowKey(name: string, label: string): string {
  return label === "main" ? key(name) : `${key(name)}::${label}`;
}

// Per-library key with the root percent-encoded (the task cache).
export function libraryKey(name: string, root: string): string {
  return `${key(name)}.${encodeURIComponent(root)}`;
}

// The keys that the native side also keeps, so that they survive a reset of the
// web view's storage.
export const MIRRORED_NAMES = [
  "orvanta-site-url.v1", "ai-settings.v2", "ai-disabled-tools.v1", "ai-memory-enabled.v1", "mcp-enabled.v1",
  "theme.v1", "font.v1", "heading-font.v1", "language.v1", "update-server-url.v1", "auto-download-updates.v1",
  "desktop-notifications.v1", "event-reminders.v1", "show-setup-guidance.v1", "tts-engine.v1", "tts-voice.v1",
  "tts-speed.v1", "stt-enabled.v1", "stt-model.v1", "stt-language.v1", "stt-device.v1", "stt-echo-cancel.v1",
  "audio-cues.v1", "voice-echo-mode.v1", "voice-prefer-builtin-mic.v1", "voice-responsiveness.v1",
  "voice-barge-in.v1", "wake-word.v1", "ultra-auto-approve-edits.v1", "ultra-provider.v1", "device-awareness.v1",
  "device-name.v1", "device-awareness-machine.v1", "ai-device-id.v1", "editor-theme.v1", "editor-font-size.v1",
  "editor-word-wrap.v1", "editor-line-numbers.v1", "editor-minimap.v1", "editor-vim-mode.v1",
  "editor-relative-line-numbers.v1", "editor-vimrc.v1", "latex-sync-follow.v1", "latex-ai-suggestions.v1",
  "notes-reading-mode.v1", "canvas-theme.v1", "canvas-minimap.v1", "pdf-zoom-sensitivity.v1", "pdf-page-theme.v1",
  "graph-preferences.v1", "max-mounted-tabs.v1", "dashboard-hidden-sections.v1", "reprocess-settings.v1",
  "git-accounts.v1", "app-lock-enabled.v1", "app-lock-grace.v1", "app-lock-privacy.v1", "app-lock-biometric.v1",
] as const;
export const MIRRORED_KEYS: readonly string[] = MIRRORED_NAMES.map(key);
export const SECRET_KEYS: readonly string[] = [key("session.v1")];

const RETIRED = [
  "tips-on-startup.v1", "tips-last-index.v1", "plugins-enabled.v1", "canvas-toolbar-position.v1", "compact-bar.v1",
  "preview-tabs.v1", "offer-to-report-errors.v1", "weekly-feedback-prompt.v1", "auto-install-updates.v1",
];

// ---- codecs ----

export interface Codec<T> {
  read(raw: string | null): T;
  // The stored text, or null when the value is the default (the key is removed).
  write(value: T): string | null;
  readonly defaultValue: T;
}

// A switch that is on by default is stored as "0" while off, one that is off by
// default as "1" while on.
export function switchPref(defaultOn: boolean): Codec<boolean> {
  return {
    defaultValue: defaultOn,
    read: (raw) => (defaultOn ? raw !== "0" : raw === "1"),
    write: (v) => (v === defaultOn ? null : v ? "1" : "0"),
  };
}

export function numberPref(defaultValue: number, min: number, max: number, round = false): Codec<number> {
  const clamp = (n: number) => Math.min(max, Math.max(min, round ? Math.round(n) : n));
  return {
    defaultValue,
    read(raw) {
      if (raw === null || raw.trim() === "") return defaultValue;
      const n = Number(raw);
      return Number.isFinite(n) ? clamp(n) : defaultValue;
    },
    write: (v) => {
      const n = clamp(v);
      return n === defaultValue ? null : String(n);
    },
  };
}

export function choicePref<T extends string>(defaultValue: T, others: readonly T[]): Codec<T> {
  const all = new Set<string>([defaultValue, ...others]);
  return {
    defaultValue,
    read: (raw) => (raw !== null && all.has(raw) ? (raw as T) : defaultValue),
    write: (v) => (v === defaultValue || !all.has(v) ? null : v),
  };
}

export function textPref(defaultValue = "", normalise: (s: string) => string = (s) => s): Codec<string> {
  return {
    defaultValue,
    read: (raw) => (raw === null ? defaultValue : normalise(raw)),
    write: (v) => {
      const n = normalise(v);
      return n === defaultValue ? null : n;
    },
  };
}

// `ai-tasks.v1`: each task's saved state under its id, and the ids in order.
export interface TaskIndex {
  tasks: Record<string, unknown>;
  order: string[];
}

function restoreTaskIndex(v: unknown): TaskIndex | undefined {
  if (!v || typeof v !== "object" || Array.isArray(v)) return undefined;
  const r = v as Record<string, unknown>;
  const tasks = r.tasks && typeof r.tasks === "object" && !Array.isArray(r.tasks) ? (r.tasks as Record<string, unknown>) : {};
  const order = Array.isArray(r.order) ? r.order.filter((id): id is string => typeof id === "string" && id in tasks) : [];
  return { tasks, order };
}

export function jsonPref<T>(defaultValue: T, restore: (v: unknown) => T | undefined = (v) => v as T): Codec<T> {
  const defaultText = JSON.stringify(defaultValue);
  return {
    defaultValue,
    read(raw) {
      if (raw === null) return defaultValue;
      try {
        return restore(JSON.parse(raw)) ?? defaultValue;
      } catch {
        return defaultValue;
      }
    },
    write: (v) => {
      const text = JSON.stringify(v);
      return text === defaultText ? null : text;
    },
  };
}

export interface GitAccount {
  host: string;
  method: "token" | "ssh";
  username: string;
}

// An outside MCP server the user listed (its token, if any, is in the keychain).
export type McpTransport = "stdio" | "http";

export interface McpClientEntry {
  id: string;
  name: string;
  transport: McpTransport;
  command?: string;
  args?: string[];
  url?: string;
  // Whether a token for it is in the keychain; the token itself is not here.
  hasToken?: boolean;
  // Connected when the user last left it: connected again at the next start.
  connectAtStart?: boolean;
}

// Reads a stored list back, keeping only well-formed entries: a hand-edited or
// older settings file must not break the pane.
export function restoreClients(v: unknown): McpClientEntry[] {
  if (!Array.isArray(v)) return [];
  const out: McpClientEntry[] = [];
  for (const x of v) {
    if (!x || typeof x !== "object") continue;
    const e = x as Record<string, unknown>;
    if (typeof e.id !== "string" || !e.id || typeof e.name !== "string") continue;
    const atStart = e.connectAtStart === true ? { connectAtStart: true } : {};
    if (e.transport === "stdio" && typeof e.command === "string") {
      const args = Array.isArray(e.args) ? e.args.filter((a): a is string => typeof a === "string") : [];
      out.push({ id: e.id, name: e.name, transport: "stdio", command: e.command, args, ...atStart });
    } else if (e.transport === "http" && typeof e.url === "string") {
      out.push({ id: e.id, name: e.name, transport: "http", url: e.url, ...(e.hasToken === true ? { hasToken: true } : {}), ...atStart });
    }
  }
  return out;
}

const FONTS = ["inter", "system", "mono", "lora", "source-serif", "geist", "ibm-plex"] as const;
export type FontChoice = (typeof FONTS)[number];

// `graph-preferences.v1`: the Network graph's view. `kindFilter` holds the kinds
// switched off (false) among papers, notes and LaTeX documents; the cited works
// have their own switch. The layout's members are kept as they were stored.
export interface GraphPreferences {
  kindFilter: Record<string, boolean>;
  showGhosts: boolean;
  clusterMode: string;
  hierarchical: boolean;
  panelCollapsed: boolean;
}

export const DEFAULT_GRAPH_PREFERENCES: GraphPreferences = { kindFilter: {}, showGhosts: true, clusterMode: "none", hierarchical: false, panelCollapsed: false };

function restoreGraphPreferences(v: unknown): GraphPreferences | undefined {
  if (!v || typeof v !== "object" || Array.isArray(v)) return undefined;
  const o = v as Record<string, unknown>;
  const kindFilter: Record<string, boolean> = {};
  if (o.kindFilter && typeof o.kindFilter === "object" && !Array.isArray(o.kindFilter)) {
    for (const [k, on] of Object.entries(o.kindFilter as Record<string, unknown>)) if (on === false) kindFilter[k] = false;
  }
  const d = DEFAULT_GRAPH_PREFERENCES;
  return {
    kindFilter,
    showGhosts: typeof o.showGhosts === "boolean" ? o.showGhosts : d.showGhosts,
    clusterMode: typeof o.clusterMode === "string" ? o.clusterMode : d.clusterMode,
    hierarchical: typeof o.hierarchical === "boolean" ? o.hierarchical : d.hierarchical,
    panelCollapsed: typeof o.panelCollapsed === "boolean" ? o.panelCollapsed : d.panelCollapsed,
  };
}

// The application settings of the front end, each with its default and range.
export const PREFS = {
  theme: { name: "theme.v1", codec: choicePref("system", ["light", "dark"] as const) },
  font: { name: "font.v1", codec: choicePref<FontChoice>("ibm-plex", FONTS) },
  headingFont: { name: "heading-font.v1", codec: choicePref<FontChoice | "default">("default", FONTS) },
  navSide: { name: "nav-side.v1", codec: choicePref("left", ["right"] as const) },
  maxMountedTabs: { name: "max-mounted-tabs.v1", codec: numberPref(15, 1, 50, true) },
  editorTheme: { name: "editor-theme.v1", codec: textPref("auto") },
  editorFontSize: { name: "editor-font-size.v1", codec: numberPref(13, 8, 32) },
  editorVimrc: { name: "editor-vimrc.v1", codec: textPref("") },
  canvasTheme: { name: "canvas-theme.v1", codec: choicePref("app", ["light", "dark"] as const) },
  pdfZoomSensitivity: { name: "pdf-zoom-sensitivity.v1", codec: numberPref(1, 0.25, 2.5) },
  pdfScrollMode: { name: "pdf-scroll-mode.v1", codec: numberPref(0, 0, 3, true) },
  pdfSpreadMode: { name: "pdf-spread-mode.v1", codec: numberPref(0, 0, 2, true) },
  pdfPageTheme: { name: "pdf-page-theme.v1", codec: choicePref("auto", ["dark", "light"] as const) },
  calendarWeekStart: { name: "calendar-week-start.v1", codec: choicePref("1", ["0", "6"] as const) },
  calendarDefaultDuration: { name: "calendar-default-duration.v1", codec: numberPref(60, 5, 1440, true) },
  sttModel: { name: "stt-model.v1", codec: textPref("ggml-base.en.bin") },
  sttLanguage: { name: "stt-language.v1", codec: textPref("en") },
  sttDevice: { name: "stt-device.v1", codec: textPref("") },
  ttsOutputDevice: { name: "tts-output-device.v1", codec: textPref("") },
  ttsEngine: { name: "tts-engine.v1", codec: choicePref("native", ["kokoro"] as const) },
  ttsVoice: { name: "tts-voice.v1", codec: textPref("af_heart") },
  ttsSpeed: { name: "tts-speed.v1", codec: numberPref(1, 0.5, 2) },
  voiceEchoMode: { name: "voice-echo-mode.v1", codec: choicePref("auto", ["headphones", "speakers"] as const) },
  voiceResponsiveness: { name: "voice-responsiveness.v1", codec: choicePref("balanced", ["quick", "patient"] as const) },
  ultraProvider: { name: "ultra-provider.v1", codec: textPref("") },
  deviceName: { name: "device-name.v1", codec: textPref("", (s) => s.trim().slice(0, 64)) },
  appLockGrace: { name: "app-lock-grace.v1", codec: choicePref("1m", ["immediate", "5m"] as const) },
  analyticsConsent: { name: "analytics-consent.v1", codec: choicePref("unset", ["granted", "denied"] as const) },
  siteUrl: { name: "orvanta-site-url.v1", codec: textPref("https://orvanta.app") },
  // The services the assistant's web search asks.
  webSearchDuckDuckGoUrl: { name: "web-search-duckduckgo-url.v1", codec: textPref("https://api.duckduckgo.com") },
  webSearchWikipediaUrl: { name: "web-search-wikipedia-url.v1", codec: textPref("https://en.wikipedia.org") },
  disabledToolIds: {
    name: "ai-disabled-tools.v1",
    codec: jsonPref<string[]>([], (v) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [])),
  },
  reprocessSettings: {
    name: "reprocess-settings.v1",
    codec: jsonPref<{ concurrency: number }>({ concurrency: 4 }, (v) => {
      const n = Number((v as { concurrency?: unknown } | null)?.concurrency);
      return { concurrency: Number.isFinite(n) ? Math.min(16, Math.max(1, Math.round(n))) : 4 };
    }),
  },
  // One account per git host with its sign-in method; tokens and keys stay in the keychain.
  gitAccounts: {
    name: "git-accounts.v1",
    codec: jsonPref<{ accounts: GitAccount[] }>({ accounts: [] }, (v) => {
      const list = (v as { accounts?: unknown } | null)?.accounts;
      if (!Array.isArray(list)) return { accounts: [] };
      const seen = new Set<string>();
      const accounts: GitAccount[] = [];
      for (const a of list as Partial<GitAccount>[]) {
        if (!a || typeof a.host !== "string" || !a.host || seen.has(a.host)) continue;
        seen.add(a.host);
        accounts.push({ host: a.host, method: a.method === "ssh" ? "ssh" : "token", username: typeof a.username === "string" ? a.username : "" });
      }
      return { accounts };
    }),
  },
  dashboardLayout: {
    name: "dashboard-layout.v1",
    codec: jsonPref<{ main: string[]; side: string[] }>({ main: [], side: [] }, (v) => {
      const o = v as { main?: unknown; side?: unknown } | null;
      const ids = (x: unknown) => (Array.isArray(x) ? x.filter((y): y is string => typeof y === "string") : []);
      return { main: ids(o?.main), side: ids(o?.side) };
    }),
  },
  libraryColumns: {
    name: "library-columns.v1",
    codec: jsonPref<ColumnLayout>(DEFAULT_LAYOUT, restoreLayout),
  },
  mcpClients: { name: "ai-mcp-clients.v1", codec: jsonPref<McpClientEntry[]>([], restoreClients) },
  dashboardHiddenSections: {
    name: "dashboard-hidden-sections.v1",
    codec: jsonPref<string[]>([], (v) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [])),
  },
  // Switches on by default.
  desktopNotifications: { name: "desktop-notifications.v1", codec: switchPref(true) },
  eventReminders: { name: "event-reminders.v1", codec: switchPref(true) },
  showSetupGuidance: { name: "show-setup-guidance.v1", codec: switchPref(true) },
  // Whether a note the assistant saved is followed by the offer to open it.
  aiNoteFollowup: { name: "ai-note-followup.v1", codec: switchPref(true) },
  aiMemoryEnabled: { name: "ai-memory-enabled.v1", codec: switchPref(true) },
  sttEnabled: { name: "stt-enabled.v1", codec: switchPref(true) },
  sttEchoCancellation: { name: "stt-echo-cancel.v1", codec: switchPref(true) },
  audioCues: { name: "audio-cues.v1", codec: switchPref(true) },
  voicePreferBuiltInMic: { name: "voice-prefer-builtin-mic.v1", codec: switchPref(true) },
  voiceBargeIn: { name: "voice-barge-in.v1", codec: switchPref(true) },
  ultraAutoApproveEdits: { name: "ultra-auto-approve-edits.v1", codec: switchPref(true) },
  autoDownloadUpdates: { name: "auto-download-updates.v1", codec: switchPref(true) },
  appLockPrivacyScreen: { name: "app-lock-privacy.v1", codec: switchPref(true) },
  appLockBiometric: { name: "app-lock-biometric.v1", codec: switchPref(true) },
  // Switches off by default.
  wakeWordEnabled: { name: "wake-word.v1", codec: switchPref(false) },
  deviceAwarenessEnabled: { name: "device-awareness.v1", codec: switchPref(false) },
  mcpEnabled: { name: "mcp-enabled.v1", codec: switchPref(false) },
  // Whether the assistant's first-run setup was finished or put aside.
  aiFirstRunSetupDone: { name: "ai-first-run-setup.v1", codec: switchPref(false) },
  tabBarLayout: { name: "tab-bar-layout.v1", codec: jsonPref<TabBarLayout>(DEFAULT_TAB_BAR, restoreTabBar) },
  assistant: { name: "ai-settings.v2", codec: jsonPref<AssistantSettings>(DEFAULT_ASSISTANT, restoreAssistant) },
  // The assistant's background tasks (its research plans), by id and in order.
  aiTasks: { name: "ai-tasks.v1", codec: jsonPref<TaskIndex>({ tasks: {}, order: [] }, restoreTaskIndex) },
  appLockEnabled: { name: "app-lock-enabled.v1", codec: switchPref(false) },
  notesReadingModeDefault: { name: "notes-reading-mode.v1", codec: switchPref(false) },
  // Editor switches, stored only while they differ from their default.
  editorWordWrap: { name: "editor-word-wrap.v1", codec: switchPref(true) },
  editorLineNumbers: { name: "editor-line-numbers.v1", codec: switchPref(true) },
  editorMinimap: { name: "editor-minimap.v1", codec: switchPref(false) },
  editorVimMode: { name: "editor-vim-mode.v1", codec: switchPref(false) },
  editorRelativeLineNumbers: { name: "editor-relative-line-numbers.v1", codec: switchPref(false) },
  latexSyncFollow: { name: "latex-sync-follow.v1", codec: switchPref(false) },
  latexAiSuggestions: { name: "latex-ai-suggestions.v1", codec: switchPref(true) },
  canvasMinimapVisible: { name: "canvas-minimap.v1", codec: switchPref(true) },
  graphPreferences: { name: "graph-preferences.v1", codec: jsonPref<GraphPreferences>(DEFAULT_GRAPH_PREFERENCES, restoreGraphPreferences) },
  // Written when a language is chosen; the interface itself runs in English (United States).
  language: { name: "language.v1", codec: textPref("") },
} as const;

export type PrefName = keyof typeof PREFS;
export type PrefValue<N extends PrefName> = (typeof PREFS)[N]["codec"]["defaultValue"];

export function readPref<N extends PrefName>(kv: KV, name: N): PrefValue<N> {
  const p = PREFS[name];
  return (p.codec as Codec<PrefValue<N>>).read(safeGet(kv, key(p.name)));
}

export function writePref<N extends PrefName>(kv: KV, name: N, value: PrefValue<N>): void {
  const p = PREFS[name];
  const text = (p.codec as Codec<PrefValue<N>>).write(value);
  try {
    if (text === null) kv.removeItem(key(p.name));
    else kv.setItem(key(p.name), text);
  } catch {
    // A full or unavailable storage keeps the value for this run only.
  }
}

export function safeGet(kv: KV, k: string): string | null {
  try {
    return kv.getItem(k);
  } catch {
    return null;
  }
}

// The visible hours of the calendar: the start in 0..23, the end after it.
export function calendarHours(kv: KV): { start: number; end: number } {
  const start = numberPref(0, 0, 23, true).read(safeGet(kv, key("calendar-day-start-hour.v1")));
  const end = numberPref(24, start + 1, 24, true).read(safeGet(kv, key("calendar-day-end-hour.v1")));
  return { start, end: end <= start ? start + 1 : end };
}

// Run at every load of the settings: retired keys go, the old feature flag is
// folded into its successor.
export function migratePrefs(kv: KV): void {
  try {
    for (const name of RETIRED) kv.removeItem(key(name));
    const flags = kv.getItem(key("feature-flags.v1"));
    if (flags !== null) {
      if (kv.getItem(key("show-setup-guidance.v1")) === null) {
        try {
          const parsed = JSON.parse(flags) as { showSetupGuidance?: unknown };
          if (parsed && parsed.showSetupGuidance === false) kv.setItem(key("show-setup-guidance.v1"), "0");
        } catch {
          // An unreadable flag record changes nothing.
        }
      }
      kv.removeItem(key("feature-flags.v1"));
    }
    migrateAssistantSettings(kv);
  } catch {
    // Storage unavailable: nothing to tidy.
  }
}

// The assistant's settings live under `ai-settings.v2`. While that key is absent
// the older forms are read once (`ai-settings.v1`, then `assistant.v1` of the
// first versions of this program), moved into it and removed.
const OLD_ASSISTANT = ["ai-settings.v1", "assistant.v1"];
function migrateAssistantSettings(kv: KV): void {
  const target = key("ai-settings.v2");
  if (kv.getItem(target) === null) {
    for (const name of OLD_ASSISTANT) {
      const raw = kv.getItem(key(name));
      if (raw === null) continue;
      const codec = PREFS.assistant.codec;
      const text = codec.write(codec.read(raw));
      if (text !== null) kv.setItem(target, text);
      break;
    }
  }
  for (const name of OLD_ASSISTANT) kv.removeItem(key(name));
}

// The mirrored copy of the preferences that goes to the native settings: every
// mirrored key with a value, the assistant's provider keys blanked out.
export function mirrorSnapshot(kv: KV): Record<string, string> {
  const out: Record<string, string> = {};
  for (const k of MIRRORED_KEYS) {
    const v = safeGet(kv, k);
    if (v === null) continue;
    if (k === key("ai-settings.v2")) {
      const blanked = blankApiKeys(v);
      if (blanked !== null) out[k] = blanked;
      continue;
    }
    out[k] = v;
  }
  return out;
}

export function blankApiKeys(text: string): string | null {
  try {
    const settings = JSON.parse(text) as Record<string, unknown>;
    const walk = (v: unknown): unknown => {
      if (Array.isArray(v)) return v.map(walk);
      if (v && typeof v === "object") {
        const o: Record<string, unknown> = {};
        for (const [k, x] of Object.entries(v as Record<string, unknown>)) o[k] = k === "apiKey" ? "" : walk(x);
        return o;
      }
      return v;
    };
    const providers = settings && typeof settings === "object" ? settings.providers : undefined;
    if (providers !== undefined) return JSON.stringify({ ...settings, providers: walk(providers) });
    return JSON.stringify(settings);
  } catch {
    return null;
  }
}

// The account session as stored; a value missing any member reads as none.
export interface Session {
  token: string;
  expiresAt: number;
  emailVerified: boolean;
  user: { email: string; name?: string };
}

export function parseSession(raw: string | null): Session | null {
  if (!raw) return null;
  try {
    const v = JSON.parse(raw) as Partial<Session>;
    if (!v || typeof v.token !== "string" || typeof v.expiresAt !== "number" || typeof v.emailVerified !== "boolean")
      return null;
    if (!v.user || typeof v.user.email !== "string") return null;
    return { token: v.token, expiresAt: v.expiresAt, emailVerified: v.emailVerified, user: v.user };
  } catch {
    return null;
  }
}

export function sessionIsValid(s: Session | null, now = Date.now()): boolean {
  return !!s && s.emailVerified && s.expiresAt > now;
}
