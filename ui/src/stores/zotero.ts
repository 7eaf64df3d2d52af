// The Zotero connection of the open library: its settings (source, user id,
// data folder; the web API key is write-only and lives in the keychain), the
// connection tests, the import with its progress and report, and the sending
// of papers.
import {
  errorText, type Api, type UniverseSettings, type ZoteroImportReport, type ZoteroProgress, type ZoteroPushResult,
  type ZoteroTestResult,
} from "../bridge/api";
import { toZoteroPush, type PaperForZotero } from "../formats/zoteroItem";
import type { Host } from "../host";
import { Store } from "../lib/store";
import type { NoticeCentre } from "./notices";
import type { TasksStore } from "./tasks";

export type ZoteroSource = "local" | "web";

export interface ZoteroSettingsState {
  loaded: boolean;
  source: ZoteroSource;
  userId: string;
  dataDir: string;
  // What the form shows, saved or not: tests and the import use it.
  draft: { source: ZoteroSource; userId: string; dataDir: string };
  defaultDataDir: string;
  // A key is stored for this user id (its value is never read back).
  hasKey: boolean;
  saving: boolean;
  error: string | null;
  test: { kind: "local" | "web" | "connector"; running: boolean; result: ZoteroTestResult | null; connector: boolean | null } | null;
}

export interface ZoteroImportState {
  status: "idle" | "running" | "done" | "failed";
  progress: ZoteroProgress | null;
  report: ZoteroImportReport | null;
  error: string | null;
}

export const keyAccount = (userId: string) => `zotero-api-key:${userId.trim()}`;

// The Import page and the settings each keep a store of their own: a save in
// one tells the others of the same library to read the settings again.
const saveListeners = new Set<(root: string, from: ZoteroStore) => void>();

export class ZoteroStore {
  readonly settings = new Store<ZoteroSettingsState>({
    loaded: false, source: "local", userId: "", dataDir: "", draft: { source: "local", userId: "", dataDir: "" }, defaultDataDir: "", hasKey: false, saving: false, error: null, test: null,
  });
  readonly importRun = new Store<ZoteroImportState>({ status: "idle", progress: null, report: null, error: null });
  private stored: UniverseSettings | null = null;

  constructor(
    private readonly host: Host,
    private readonly api: Api,
    private readonly notices: NoticeCentre,
    private readonly tasks: TasksStore | null = null,
  ) {}

  async load(root: string): Promise<void> {
    try {
      const [settings, defaultDataDir] = await Promise.all([this.api.universeSettingsGet(root), this.api.zoteroDefaultDataDir()]);
      this.stored = settings;
      const z = settings.zotero;
      const userId = z.user_id ?? "";
      const hasKey = userId ? (await this.api.secretGet(keyAccount(userId)).catch(() => null)) !== null : false;
      const source: ZoteroSource = z.source === "web" ? "web" : "local";
      const dataDir = z.data_dir ?? "";
      this.settings.set((s) => ({
        ...s, loaded: true, source, userId, dataDir, draft: { source, userId, dataDir }, defaultDataDir, hasKey, error: null,
      }));
    } catch (err) {
      this.settings.set((s) => ({ ...s, loaded: true, error: errorText(err) }));
    }
  }

  // Reads the settings again when another store saves those of `root`, unless
  // this one's form holds changes of its own. Returns the unsubscribe.
  followSaves(root: string): () => void {
    const listener = (saved: string, from: ZoteroStore) => {
      if (from === this || saved !== root || !this.settings.get().loaded || this.isDirty()) return;
      void this.load(root);
    };
    saveListeners.add(listener);
    return () => { saveListeners.delete(listener); };
  }

  setDraft(patch: Partial<ZoteroSettingsState["draft"]>): void {
    this.settings.set((s) => ({ ...s, draft: { ...s.draft, ...patch } }));
  }

  // The data folder chosen in the system's folder dialog (the native side lets
  // the program read what is picked there); false when none was chosen. A test
  // result of the folder named before says nothing of this one.
  async chooseDataDir(): Promise<boolean> {
    const dir = await this.host.invoke<string | null>("dialog_select_folder", {});
    if (!dir) return false;
    this.settings.set((s) => ({ ...s, draft: { ...s.draft, dataDir: dir }, test: s.test?.kind === "local" ? null : s.test }));
    return true;
  }

  isDirty(): boolean {
    const s = this.settings.get();
    return s.draft.source !== s.source || s.draft.userId.trim() !== s.userId || s.draft.dataDir.trim() !== s.dataDir;
  }

  // Saves the form's source, user id and data folder; a key given is kept in the keychain only.
  async save(root: string, apiKey?: string): Promise<boolean> {
    const d = this.settings.get().draft;
    const next = { source: d.source, userId: d.userId.trim(), dataDir: d.dataDir.trim() };
    this.settings.set((s) => ({ ...s, ...next, draft: next, saving: true, error: null }));
    try {
      const base = this.stored ?? (await this.api.universeSettingsGet(root));
      const settings: UniverseSettings = {
        ...base,
        zotero: { ...base.zotero, source: next.source, user_id: next.userId, data_dir: next.dataDir, api_key: apiKey?.trim() ?? "" },
      };
      await this.api.universeSettingsSet(root, settings);
      this.stored = { ...settings, zotero: { ...settings.zotero, api_key: "" } };
      const hasKey = next.userId ? (await this.api.secretGet(keyAccount(next.userId)).catch(() => null)) !== null : false;
      this.settings.set((s) => ({ ...s, saving: false, hasKey }));
      for (const listener of [...saveListeners]) listener(root, this);
      return true;
    } catch (err) {
      this.settings.set((s) => ({ ...s, saving: false, error: errorText(err) }));
      return false;
    }
  }

  async forgetKey(): Promise<void> {
    const { userId } = this.settings.get();  // the saved user id: its key is the one stored
    try {
      await this.api.secretDelete(keyAccount(userId));
      this.settings.set((s) => ({ ...s, hasKey: false }));
    } catch (err) {
      this.notices.push({ level: "error", source: "Zotero", title: "Couldn't remove the API key", body: errorText(err) });
    }
  }

  // The data folder the form names (saved or not), else Zotero's default one.
  effectiveDataDir(): string {
    const s = this.settings.get();
    return s.draft.dataDir.trim() || s.defaultDataDir;
  }

  async testLocal(): Promise<void> {
    this.settings.set((s) => ({ ...s, test: { kind: "local", running: true, result: null, connector: null } }));
    try {
      const result = await this.api.zoteroTestLocal(this.effectiveDataDir());
      this.settings.set((s) => ({ ...s, test: { kind: "local", running: false, result, connector: null } }));
    } catch (err) {
      this.settings.set((s) => ({ ...s, test: { kind: "local", running: false, result: { ok: false, error: errorText(err), itemCount: null, attachmentCount: null }, connector: null } }));
    }
  }

  // Tests the form's user id; an empty key tests the one stored for it.
  async testWeb(apiKey: string): Promise<void> {
    this.settings.set((s) => ({ ...s, test: { kind: "web", running: true, result: null, connector: null } }));
    try {
      const result = await this.api.zoteroTestWeb(this.settings.get().draft.userId.trim(), apiKey.trim());
      this.settings.set((s) => ({ ...s, test: { kind: "web", running: false, result, connector: null } }));
    } catch (err) {
      this.settings.set((s) => ({ ...s, test: { kind: "web", running: false, result: { ok: false, error: errorText(err), itemCount: null, attachmentCount: null }, connector: null } }));
    }
  }

  async pingConnector(): Promise<void> {
    this.settings.set((s) => ({ ...s, test: { kind: "connector", running: true, result: null, connector: null } }));
    const up = await this.api.zoteroConnectorPing().catch(() => false);
    this.settings.set((s) => ({ ...s, test: { kind: "connector", running: false, result: null, connector: up } }));
  }

  // The local source reads `dataDir`; the web source reads the library of
  // `userId` with the key the keychain keeps for it (none is sent from here).
  async startImport(root: string, from: { source: "local"; dataDir: string } | { source: "web"; userId: string }): Promise<ZoteroImportReport | null> {
    if (this.importRun.get().status === "running") return null;
    this.importRun.set({ status: "running", progress: null, report: null, error: null });
    const channel = this.host.bridge.channel<ZoteroProgress>((p) => this.importRun.set((r) => ({ ...r, progress: p })));
    const args = from.source === "local"
      ? { rootPath: root, source: "local", dataDir: from.dataDir }
      : { rootPath: root, source: "web", userId: from.userId.trim() };
    try {
      const report = await this.api.zoteroImport(args, channel as never);
      this.importRun.set((r) => ({ ...r, status: report.ok ? "done" : "failed", report, error: report.error }));
      if (report.ok && report.cancelled) {
        const left = report.remaining > 0 ? `; ${report.remaining} of ${report.totalItems} items were not imported` : "";
        this.notices.push({
          level: "info", source: "Zotero", title: "Zotero import cancelled",
          body: `${report.imported} new, ${report.skippedExisting} merged before it stopped${left}.`,
        });
      } else if (report.ok) {
        this.notices.push({
          level: report.failed ? "warning" : "success", source: "Zotero",
          title: `Zotero import: ${report.imported} new, ${report.skippedExisting} merged${report.failed ? `, ${report.failed} failed` : ""}`,
        });
      } else {
        this.notices.push({ level: "error", source: "Zotero", title: "Zotero import stopped", body: report.error ?? "" });
      }
      return report;
    } catch (err) {
      const text = errorText(err);
      this.importRun.set((r) => ({ ...r, status: "failed", error: text }));
      this.notices.push({ level: "error", source: "Zotero", title: "Zotero import failed", body: text });
      return null;
    }
  }

  // Asks the running import's task to stop after the item in hand.
  async cancelImport(): Promise<boolean> {
    const tasks = this.tasks?.store.get().tasks;
    const running = tasks ? [...tasks.values()].find((t) => t.kind === "import.zotero" && t.status === "running") : undefined;
    if (!running) return false;
    await this.api.taskCancel(running.id).catch(() => false);
    return true;
  }

  async send(root: string, papers: PaperForZotero[], target: ZoteroSource): Promise<ZoteroPushResult | null> {
    const { items, paperIds } = toZoteroPush(papers, target);
    const { userId } = this.settings.get();
    try {
      const r = await this.api.zoteroPush(target, { userId, apiKey: "", items, rootPath: root, paperIds });
      const skipped = r.alreadyLinked ? `, ${r.alreadyLinked} already in Zotero` : "";
      if (r.ok) this.notices.push({ level: "success", source: "Zotero", title: `Sent ${r.pushed} to Zotero${skipped}` });
      else this.notices.push({ level: "warning", source: "Zotero", title: `Sent ${r.pushed} to Zotero, ${r.failed} failed${skipped}`, body: r.errors.join("\n") });
      return r;
    } catch (err) {
      this.notices.push({ level: "error", source: "Zotero", title: "Couldn't send to Zotero", body: errorText(err) });
      return null;
    }
  }
}
