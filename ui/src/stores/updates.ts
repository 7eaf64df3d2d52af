// The silent update check: 30 s after start, then every 30 minutes while no
// update is on its way. The feed address is a setting; with none set there is
// nothing to ask.
import { errorText, isMissingCommand } from "../bridge/api";
import { key, safeGet, type KV } from "../formats/prefs";
import { Store } from "../lib/store";

export const FIRST_CHECK_MS = 30_000;
export const CHECK_EVERY_MS = 30 * 60_000;
export const UPDATE_SERVER_KEY = key("update-server-url.v1");

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes?: string;
  date?: string;
  downloaded: boolean;
}

export type UpdateStatus = "idle" | "checking" | "none" | "available" | "downloading" | "installing" | "ready" | "failed" | "unavailable";

export interface UpdatesState {
  status: UpdateStatus;
  info: UpdateInfo | null;
  error: string | null;
  checkedAt: number | null;
}

export interface UpdateNotice {
  level: "info" | "error";
  source: string;
  title: string;
  body?: string;
  key: string;
}

// An update on its way is never interrupted by another check.
const BUSY: ReadonlySet<UpdateStatus> = new Set(["checking", "downloading", "installing", "ready"]);

export function updateEndpoint(kv: KV): string | null {
  const v = safeGet(kv, UPDATE_SERVER_KEY)?.trim();
  return v ? v : null;
}

export class UpdatesStore {
  readonly store = new Store<UpdatesState>({ status: "idle", info: null, error: null, checkedAt: null });
  private timers: ReturnType<typeof setTimeout>[] = [];
  private announced: string | null = null;

  constructor(
    private readonly kv: KV,
    private readonly check: (endpoint: string) => Promise<UpdateInfo | null>,
    private readonly notify: (n: UpdateNotice) => void,
    private readonly now: () => number = Date.now,
  ) {}

  start(): () => void {
    this.timers.push(setTimeout(() => {
      void this.run(true);
      this.timers.push(setInterval(() => void this.run(true), CHECK_EVERY_MS));
    }, FIRST_CHECK_MS));
    return () => this.stop();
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
    const endpoint = updateEndpoint(this.kv);
    if (!endpoint) {
      if (!silent) this.notify({ level: "info", source: "Updates", title: "No update server is set", body: "Set the update server address in the settings to check for updates.", key: "update-check" });
      return s;
    }
    this.store.set((x) => ({ ...x, status: "checking", error: null }));
    try {
      const info = await this.check(endpoint);
      this.store.set({ status: info ? (info.downloaded ? "ready" : "available") : "none", info, error: null, checkedAt: this.now() });
      if (info && (this.announced !== info.version || !silent)) {
        this.announced = info.version;
        this.notify({ level: "info", source: "Updates", title: `Version ${info.version} is available`, body: `You have ${info.currentVersion}.`, key: "update-available" });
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
        const text = errorText(err);
        this.store.set((x) => ({ ...x, status: "failed", error: text, checkedAt: this.now() }));
        if (!silent) this.notify({ level: "error", source: "Updates", title: "The update check failed", body: text, key: "update-check" });
      }
    }
    return this.store.get();
  }

  // The download and install steps set these; the timer then keeps still.
  mark(status: "downloading" | "installing" | "ready" | "available"): void {
    this.store.set((x) => ({ ...x, status }));
  }
}
