// The silent update check, while the setting allows it: every 30 minutes while
// no update is on its way, counted across restarts (a start soon after a check
// does not check again), and never sooner than 30 s after start. The feed
// address is a setting; with none set there is nothing to ask.
import { errorText, isMissingCommand } from "../bridge/api";
import { key, readPref, safeGet, writePref, type KV } from "../formats/prefs";
import { Store } from "../lib/store";
import type { NoticeAction } from "./notices";

export const FIRST_CHECK_MS = 30_000;
export const CHECK_EVERY_MS = 30 * 60_000;
export const UPDATE_SERVER_KEY = key("update-server-url.v1");
// "off" stops the automatic checks; the user's own check still runs.
export const UPDATE_AUTO_KEY = key("update-auto-check.v1");
// When the last check ended (milliseconds since the epoch).
export const UPDATE_LAST_CHECK_KEY = key("update-last-check.v1");

export const autoCheck = (kv: KV) => safeGet(kv, UPDATE_AUTO_KEY) !== "off";

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes?: string;
  date?: string;
  downloaded: boolean;
  // False when this copy cannot install it itself (it was not started from an AppImage).
  installable?: boolean;
}

// The step a failure belongs to, which the pane names.
export type UpdateStep = "check" | "download" | "install";

export type UpdateStatus = "idle" | "checking" | "none" | "available" | "downloading" | "installing" | "ready" | "failed" | "unavailable";

export interface UpdatesState {
  status: UpdateStatus;
  info: UpdateInfo | null;
  error: string | null;
  checkedAt: number | null;
  // Bytes of the installer received so far while it downloads.
  progress?: { downloaded: number; total?: number } | null;
  failedStep?: UpdateStep | null;
}

export interface DownloadProgress {
  downloaded: number;
  total?: number;
}

// The native steps after a check; without them the store only checks.
export interface UpdateActions {
  download: () => Promise<unknown>;
  install: () => Promise<unknown>;
  clearCache: () => Promise<unknown>;
  // The built-in update server, used while the setting is empty.
  defaultEndpoint: () => Promise<string | null>;
  onProgress: (handler: (p: DownloadProgress) => void) => () => void;
}

export interface UpdateNotice {
  level: "info" | "error";
  source: string;
  title: string;
  body?: string;
  key: string;
  action?: NoticeAction;
}

// An update on its way is never interrupted by another check.
const BUSY: ReadonlySet<UpdateStatus> = new Set(["checking", "downloading", "installing", "ready"]);

export function updateEndpoint(kv: KV): string | null {
  const v = safeGet(kv, UPDATE_SERVER_KEY)?.trim();
  return v ? v : null;
}

const SKIPPED = key("skipped-update-version.v1");

export class UpdatesStore {
  readonly store = new Store<UpdatesState>({ status: "idle", info: null, error: null, checkedAt: null });
  private timers: ReturnType<typeof setTimeout>[] = [];
  private announced: string | null = null;

  constructor(
    private readonly kv: KV,
    private readonly check: (endpoint: string) => Promise<UpdateInfo | null>,
    private readonly notify: (n: UpdateNotice) => void,
    private readonly now: () => number = Date.now,
    private readonly actions?: UpdateActions,
  ) {}

  private fallback: string | null | undefined;

  // `skipped-update-version.v1`: the release the user chose to skip. The silent
  // check does not offer it again; a check asked for still reports it, and a
  // newer release is offered as usual.
  skippedVersion(): string | null {
    return safeGet(this.kv, SKIPPED) || null;
  }
  skip(version: string | null): void {
    try {
      if (version) this.kv.setItem(SKIPPED, version);
      else this.kv.removeItem(SKIPPED);
    } catch {
      // No storage: offered again next time.
    }
    this.store.set((x) => ({ ...x }));
  }

  // The setting's address, else the built-in server.
  async endpoint(): Promise<string | null> {
    const own = updateEndpoint(this.kv);
    if (own || !this.actions) return own;
    if (this.fallback === undefined) this.fallback = await this.actions.defaultEndpoint().catch(() => null);
    return this.fallback;
  }

  // Fetches the installer of the release the last check found.
  async download(): Promise<boolean> {
    const a = this.actions;
    if (!a || !this.store.get().info) return false;
    this.store.set((x) => ({ ...x, status: "downloading", error: null, progress: { downloaded: 0 }, failedStep: null }));
    const off = a.onProgress((p) => this.store.set((x) => (x.status === "downloading" ? { ...x, progress: p } : x)));
    try {
      await a.download();
      this.store.set((x) => ({ ...x, status: "ready", progress: null, info: x.info ? { ...x.info, downloaded: true } : x.info }));
      return true;
    } catch (err) {
      const text = errorText(err);
      this.store.set((x) => ({ ...x, status: "available", error: text, progress: null, failedStep: "download" }));
      this.notify({ level: "error", source: "Updates", title: "The update could not be downloaded", body: text, key: "update-download" });
      return false;
    } finally {
      off();
    }
  }

  // Installs and restarts; on success the program ends, so only a failure returns.
  async install(): Promise<boolean> {
    const a = this.actions;
    if (!a || !this.store.get().info) return false;
    this.store.set((x) => ({ ...x, status: "installing", error: null, failedStep: null }));
    const off = a.onProgress((p) => this.store.set((x) => ({ ...x, progress: p })));
    try {
      await a.install();
      return true;
    } catch (err) {
      const text = errorText(err);
      // The native side has let go of the release: the next check starts over.
      this.store.set((x) => ({ ...x, status: "failed", error: text, info: null, progress: null, failedStep: "install" }));
      this.notify({ level: "error", source: "Updates", title: "The update could not be installed", body: text, key: "update-install" });
      return false;
    } finally {
      off();
    }
  }

  async clearCache(): Promise<void> {
    if (!this.actions) return;
    try {
      await this.actions.clearCache();
      this.store.set((x) => ({ ...x, status: x.info ? "available" : x.status === "ready" ? "idle" : x.status,
        info: x.info ? { ...x.info, downloaded: false } : x.info }));
    } catch (err) {
      this.notify({ level: "error", source: "Updates", title: "The update cache could not be cleared", body: errorText(err), key: "update-cache" });
    }
  }

  start(): () => void {
    if (!autoCheck(this.kv)) return () => this.stop();
    const last = Number(safeGet(this.kv, UPDATE_LAST_CHECK_KEY) ?? "");
    const due = Number.isFinite(last) && last > 0 ? last + CHECK_EVERY_MS - this.now() : 0;
    this.timers.push(setTimeout(() => {
      void this.run(true);
      this.timers.push(setInterval(() => void this.run(true), CHECK_EVERY_MS));
    }, Math.max(FIRST_CHECK_MS, Math.min(due, CHECK_EVERY_MS))));
    return () => this.stop();
  }

  // `auto-download-updates.v1`: an offered update is downloaded right after the check.
  autoDownload(): boolean {
    return readPref(this.kv, "autoDownloadUpdates");
  }
  setAutoDownload(on: boolean): void {
    writePref(this.kv, "autoDownloadUpdates", on);
    this.store.set((x) => ({ ...x }));
  }

  // Turns the automatic checks on or off from now on.
  setAutoCheck(on: boolean): void {
    try {
      if (on) this.kv.removeItem(UPDATE_AUTO_KEY);
      else this.kv.setItem(UPDATE_AUTO_KEY, "off");
    } catch { /* storage refused: the setting stays as it was */ }
    this.stop();
    if (on) this.start();
  }

  private checked(): void {
    try { this.kv.setItem(UPDATE_LAST_CHECK_KEY, String(this.now())); } catch { /* only spares a check */ }
  }

  stop(): void {
    for (const t of this.timers) clearTimeout(t), clearInterval(t);
    this.timers = [];
  }

  // A check asked for by the user reports every outcome; a silent one only a
  // new release.
  async run(silent: boolean): Promise<UpdatesState> {
    const s = this.store.get();
    if (BUSY.has(s.status) || s.status === "unavailable") return s;
    const endpoint = await this.endpoint();
    if (!endpoint) {
      if (!silent) this.notify({ level: "info", source: "Updates", title: "No update server is set", body: "Set the update server address in the settings to check for updates.", key: "update-check" });
      return s;
    }
    this.store.set((x) => ({ ...x, status: "checking", error: null, failedStep: null }));
    try {
      const info = await this.check(endpoint);
      this.checked();
      this.store.set({ status: info ? (info.downloaded ? "ready" : "available") : "none", info, error: null, checkedAt: this.now() });
      if (info && silent && info.version === this.skippedVersion()) {
        // Skipped by the user: kept for the settings, not announced.
      } else if (info && (this.announced !== info.version || !silent)) {
        this.announced = info.version;
        const fetching = !info.downloaded && !!this.actions && this.autoDownload();
        this.notify({ level: "info", source: "Updates", title: `Version ${info.version} is available`,
          body: `You have ${info.currentVersion}.${fetching ? " It is being downloaded." : ""}`, key: "update-available",
          ...(this.actions ? { action: { type: "open-settings", category: "updates" } as const } : {}) });
        // The offered release comes down at once; installing it still waits for the user.
        if (fetching) await this.download();
      } else if (!info && !silent) {
        this.notify({ level: "info", source: "Updates", title: "No update is available.", key: "update-check" });
      }
    } catch (err) {
      if (isMissingCommand(err)) {
        // This build has no updater: the timer has nothing to do.
        this.stop();
        this.store.set((x) => ({ ...x, status: "unavailable", error: null }));
        if (!silent) this.notify({ level: "info", source: "Updates", title: "This build cannot check for updates", key: "update-check" });
      } else {
        // Said once: the title already says that the check failed.
        const said = errorText(err).replace(/^update check failed:\s*/i, "");
        const text = said || "The update server could not be read.";
        this.checked();
        // A refused or failed check offers nothing: what an earlier check found may no longer hold.
        this.store.set((x) => ({ ...x, status: "failed", error: text, info: null, checkedAt: this.now(), failedStep: "check" }));
        // In the notice the reason stands as a sentence of its own.
        const body = text[0].toUpperCase() + text.slice(1);
        if (!silent) this.notify({ level: "error", source: "Updates", title: "The update check failed", body, key: "update-check" });
      }
    }
    return this.store.get();
  }

  // The download and install steps set these; the timer then keeps still.
  mark(status: "downloading" | "installing" | "ready" | "available"): void {
    this.store.set((x) => ({ ...x, status }));
  }
}
