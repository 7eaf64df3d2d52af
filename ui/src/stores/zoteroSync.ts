// The two-way Zotero synchronisation of the open library: its choices (mode,
// conflict winner, interval, whether new items are imported) kept in the
// `zotero` section of the library's settings, the stored status, a run by hand
// with its progress and report, and the background pass that runs on a timer.
import {
  errorText, type Api, type UniverseSettings, type ZoteroProgress, type ZoteroSyncResult, type ZoteroSyncStatus,
} from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";
import type { NoticeCentre } from "./notices";
import { cleanName } from "./notes";
import {
  applyCollectionChanges, folderChoices, inRoot, membershipFromFolders, NOTES_FOLDER, type AppliedChanges,
} from "./zoteroCollections";

export type ZoteroSyncMode = "off" | "pull" | "two_way";
export type ZoteroConflictWinner = "zotero" | "local";

export interface ZoteroSyncChoices {
  mode: ZoteroSyncMode;
  conflict: ZoteroConflictWinner;
  intervalMinutes: number;
  importNew: boolean;
}

export interface ZoteroSyncState {
  loaded: boolean;
  choices: ZoteroSyncChoices;
  // Where the library comes from, as the connection settings say.
  source: "local" | "web";
  userId: string;
  dataDir: string;
  status: ZoteroSyncStatus | null;
  running: boolean;
  background: boolean;
  progress: ZoteroProgress | null;
  report: ZoteroSyncResult | null;
  error: string | null;
  saving: boolean;
  // Folders of the notes tree a collection can be mapped to (null: not listed yet).
  folderChoices: string[] | null;
  savingFolders: boolean;
  folderError: string | null;
  // What the last run changed in the mapped folders.
  folderChanges: AppliedChanges | null;
}

export const DEFAULT_INTERVAL_MINUTES = 15;
export const FIRST_PASS_DELAY_MS = 20_000;

export function intervalMinutes(raw: number | null | undefined): number {
  if (!raw || !Number.isFinite(raw)) return DEFAULT_INTERVAL_MINUTES;
  return Math.max(1, Math.round(raw));
}

function modeOf(raw: string | undefined): ZoteroSyncMode {
  return raw === "pull" || raw === "two_way" ? raw : "off";
}

// Conflicts grouped by the field they were about, in the order first met.
export function conflictsByField(report: ZoteroSyncResult): Array<{ field: string; conflicts: ZoteroSyncResult["conflicts"] }> {
  const groups = new Map<string, ZoteroSyncResult["conflicts"]>();
  for (const c of report.conflicts) {
    const list = groups.get(c.field) ?? [];
    list.push(c);
    groups.set(c.field, list);
  }
  return [...groups.entries()].map(([field, conflicts]) => ({ field, conflicts }));
}

export class ZoteroSyncStore {
  readonly state = new Store<ZoteroSyncState>({
    loaded: false, choices: { mode: "off", conflict: "zotero", intervalMinutes: DEFAULT_INTERVAL_MINUTES, importNew: true },
    source: "local", userId: "", dataDir: "", status: null, running: false, background: false, progress: null,
    report: null, error: null, saving: false, folderChoices: null, savingFolders: false, folderError: null, folderChanges: null,
  });
  private stored: UniverseSettings | null = null;

  constructor(private readonly host: Host, private readonly api: Api, private readonly notices: NoticeCentre) {}

  async load(root: string): Promise<void> {
    try {
      const [settings, status] = await Promise.all([this.api.universeSettingsGet(root), this.api.zoteroSyncStatus(root).catch(() => null)]);
      this.stored = settings;
      const z = settings.zotero;
      this.state.set((s) => ({
        ...s, loaded: true, status, error: null, source: z.source === "web" ? "web" : "local", userId: z.user_id ?? "", dataDir: z.data_dir ?? "",
        choices: {
          mode: modeOf(z.sync_mode), conflict: z.sync_conflict?.toLowerCase() === "local" ? "local" : "zotero",
          intervalMinutes: intervalMinutes(z.sync_interval_minutes), importNew: z.sync_import_new ?? true,
        },
      }));
    } catch (err) {
      this.state.set((s) => ({ ...s, loaded: true, error: errorText(err) }));
    }
  }

  // Sync is possible once the connection names a library.
  configured(): boolean {
    const s = this.state.get();
    return s.source === "web" ? s.userId.trim() !== "" : s.dataDir.trim() !== "";
  }

  async saveChoices(root: string, choices: ZoteroSyncChoices): Promise<boolean> {
    this.state.set((s) => ({ ...s, saving: true, error: null }));
    try {
      const base = this.stored ?? (await this.api.universeSettingsGet(root));
      const settings: UniverseSettings = {
        ...base,
        zotero: {
          ...base.zotero, api_key: "", sync_mode: choices.mode, sync_conflict: choices.conflict,
          sync_interval_minutes: intervalMinutes(choices.intervalMinutes), sync_import_new: choices.importNew,
        },
      };
      await this.api.universeSettingsSet(root, settings);
      this.stored = settings;
      this.state.set((s) => ({ ...s, saving: false, choices: { ...choices, intervalMinutes: intervalMinutes(choices.intervalMinutes) } }));
      return true;
    } catch (err) {
      this.state.set((s) => ({ ...s, saving: false, error: errorText(err) }));
      return false;
    }
  }

  // The folders of the notes tree, for the collection-to-folder editor.
  async loadFolderChoices(root: string): Promise<void> {
    try {
      const notes = inRoot(root, NOTES_FOLDER);
      const tree = (await this.api.exists(notes)) ? await this.api.listTreeDeep(notes, 12) : null;
      this.state.set((s) => ({ ...s, folderChoices: folderChoices(tree), folderError: null }));
    } catch (err) {
      this.state.set((s) => ({ ...s, folderChoices: [], folderError: errorText(err) }));
    }
  }

  // A new folder of the notes tree named after a collection; its path relative to the root.
  async makeFolder(root: string, name: string): Promise<string | null> {
    const rel = `${NOTES_FOLDER}/${cleanName(name) || "Zotero collection"}`;
    try {
      await this.api.ensureDir(inRoot(root, rel));
      await this.loadFolderChoices(root);
      return rel;
    } catch (err) {
      this.state.set((s) => ({ ...s, folderError: errorText(err) }));
      return null;
    }
  }

  async saveFolders(root: string, folders: Record<string, string>): Promise<boolean> {
    this.state.set((s) => ({ ...s, savingFolders: true, folderError: null }));
    try {
      await this.api.zoteroSyncSetCollectionFolders(root, folders);
      const status = await this.api.zoteroSyncStatus(root);
      this.state.set((s) => ({ ...s, savingFolders: false, status }));
      return true;
    } catch (err) {
      this.state.set((s) => ({ ...s, savingFolders: false, folderError: errorText(err) }));
      return false;
    }
  }

  // One run. A background pass shows no notice unless it fails.
  async run(root: string, opts: { full?: boolean; background?: boolean } = {}): Promise<ZoteroSyncResult | null> {
    const s = this.state.get();
    if (s.running) return null;
    const background = opts.background ?? false;
    this.state.set((x) => ({ ...x, running: true, background, progress: null, error: null }));
    const channel = this.host.bridge.channel<ZoteroProgress>((p) => this.state.set((x) => ({ ...x, progress: p })));
    try {
      // The folder map as stored now (the pane may have changed it since the status was read).
      const mapping = (await this.api.zoteroSyncStatus(root).catch(() => s.status))?.collectionFolders ?? {};
      const derived = Object.keys(mapping).length ? await membershipFromFolders(this.api, root, mapping) : null;
      if (derived?.skipped.length) {
        this.notices.push({
          level: "warning", source: "Zotero", title: "Zotero collections left as they are",
          body: `The folders of ${derived.skipped.length} collection(s) are missing or unreadable: ${derived.skipped.map((k) => mapping[k]).join(", ")}`,
        });
      }
      const args = {
        rootPath: root, source: s.source, userId: s.userId.trim(), dataDir: s.dataDir.trim(),
        mode: s.choices.mode === "two_way" ? "two_way" : "pull", conflict: s.choices.conflict === "local" ? "local" : "",
        importNew: s.choices.importNew, full: opts.full ?? false,
        ...(derived && Object.keys(derived.membership).length ? { membership: derived.membership } : {}),
      };
      const report = await this.api.zoteroSync(args, channel as never, background);
      // Zotero's collection changes reach the folders now: left undone, the next
      // run would read them as the library's own removals and send them back.
      const folderChanges = derived ? await applyCollectionChanges(this.api, root, report, derived.folders, new Map()) : null;
      this.state.set((x) => ({ ...x, folderChanges }));
      if (folderChanges?.failures.length) {
        this.notices.push({ level: "error", source: "Zotero", title: "Zotero collections not brought into the folders", body: folderChanges.failures.join("\n") });
      }
      const status = await this.api.zoteroSyncStatus(root).catch(() => this.state.get().status);
      this.state.set((x) => ({ ...x, running: false, report, status, error: report.ok ? null : report.error }));
      if (!report.ok) {
        this.notices.push({ level: "error", source: "Zotero", title: "Zotero sync stopped", body: report.error ?? "" });
      } else if (!background) {
        const parts = [`${report.updated} updated`, `${report.pushed} sent`, `${report.imported} imported`];
        if (report.conflicts.length) parts.push(`${report.conflicts.length} conflicts`);
        if (report.failures.length) parts.push(`${report.failures.length} failed`);
        this.notices.push({ level: report.failures.length ? "warning" : "success", source: "Zotero", title: `Zotero sync: ${parts.join(", ")}` });
      }
      return report;
    } catch (err) {
      const text = errorText(err);
      this.state.set((x) => ({ ...x, running: false, error: text }));
      this.notices.push({ level: "error", source: "Zotero", title: "Zotero sync failed", body: text });
      return null;
    }
  }
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

// The background pass of an open library: first 20 s after it opens, then
// every interval, only while sync is configured and not off. Settings are read
// again before each pass, so a change in the pane takes effect at the next one.
// The returned function stops it (the library closed).
export function startZoteroBackgroundSync(store: ZoteroSyncStore, root: string, timers: Timers = realTimers): () => void {
  let stopped = false;
  let handle: unknown = null;
  const schedule = (ms: number) => {
    if (!stopped) handle = timers.setTimeout(() => void pass(), ms);
  };
  const pass = async () => {
    if (stopped) return;
    await store.load(root);
    if (stopped) return;
    const s = store.state.get();
    if (s.choices.mode !== "off" && store.configured()) await store.run(root, { background: true });
    schedule(intervalMinutes(store.state.get().choices.intervalMinutes) * 60_000);
  };
  schedule(FIRST_PASS_DELAY_MS);
  return () => {
    stopped = true;
    if (handle !== null) timers.clearTimeout(handle);
  };
}
