// Device presence: while device awareness is on and the user is signed in, the
// main window tells the account service about this device and its open library,
// keeps the list of the user's other devices, and runs the commands they send.
import { AccountError, type AccountClient, type DeviceReport } from "../account/client";
import {
  broughtForward, deviceLabel, machineHash, nextRoundDelay, readOpenRoute, remoteHash, type Controller, type Device, type DeviceCommand,
  type FailureReason, type SyncEntry, type SyncError,
} from "../account/devices";
import type { Api } from "../bridge/api";
import { key, readPref, safeGet, writePref, type KV } from "../formats/prefs";
import type { TabKind } from "../formats/tabs";
import { uuid } from "../lib/ids";
import { Store } from "../lib/store";
import type { NoticeCentre } from "./notices";

export const DEVICE_ID_KEY = key("ai-device-id.v1");
export const MACHINE_KEY = key("device-awareness-machine.v1");
const COMMAND_MEMORY_MS = 15 * 60_000;
const SYNC_REREAD_MS = 2 * 60_000;
const ACK_TRIES = [0, 2_000, 4_000];

// The sync loop keeps milliseconds since the epoch; the account service takes ISO 8601 texts.
const isoTime = (ms: number | null): string | null => (ms === null ? null : new Date(ms).toISOString());

export interface PresenceState {
  running: boolean;
  me: Device | null;
  devices: Device[];
  controller: Controller | null;
  lastError: string | null;
}

export interface PresenceDeps {
  kv: KV;
  api: Api;
  client: AccountClient;
  notices: NoticeCentre;
  signedIn: () => boolean;
  root: () => string | null;
  platform: () => string;
  version: () => string;
  // Opens a tab for a route another device sent; false when the thing is not there.
  open: (kind: TabKind, entityKey: string) => Promise<boolean> | boolean;
  hasPaper: (id: string) => boolean;
  // Whether this version has the page a route names.
  hasPage?: (kind: TabKind) => boolean;
  focus: () => void;
  visible: () => boolean;
  now?: () => number;
}


// This device's id: made once and kept; without storage a new one per run.
export function deviceId(kv: KV): string {
  const known = safeGet(kv, DEVICE_ID_KEY);
  if (known) return known;
  const id = uuid();
  try {
    kv.setItem(DEVICE_ID_KEY, id);
    if (kv.getItem(DEVICE_ID_KEY) !== id) throw new Error("not kept");
  } catch {
    console.warn("[devices] Local storage is unavailable, so this device has a new id until the app restarts.");
  }
  return id;
}

// The sync loop names the step that failed ("pull", "push", "commit") or "conflict".
const SYNC_ERROR_OF: Readonly<Record<string, SyncError>> = { pull: "pull_failed", push: "push_failed", commit: "commit_failed", conflict: "conflict" };
const syncErrorOf = (kind: string | null): SyncError | null => (kind !== null && Object.hasOwn(SYNC_ERROR_OF, kind) ? SYNC_ERROR_OF[kind] : null);

// The failure kind of a sync pass from its message.
export function syncFailure(message: string): FailureReason {
  if (/autocommit is disabled|sync(ing)? is off/i.test(message)) return "sync_off";
  if (/conflict/i.test(message)) return "conflict";
  if (/\bpull/i.test(message)) return "pull_failed";
  if (/\bpush/i.test(message)) return "push_failed";
  if (/\bcommit/i.test(message)) return "commit_failed";
  return "sync_failed";
}

const PAGE_TABS: Record<string, TabKind> = {
  dashboard: "dashboard", calendar: "calendar", routines: "routines", import: "import", discover: "search",
  recommendations: "recommendations", assistant: "research-assistant",
};

export class DevicePresence {
  readonly store = new Store<PresenceState>({ running: false, me: null, devices: [], controller: null, lastError: null });
  private timer: ReturnType<typeof setTimeout> | undefined;
  private failures = 0;
  private lastFailureAt: number | null = null;
  private handled = new Map<string, number>();
  private sync: SyncEntry | null = null;
  private ownHash: string | null = null;
  private inRound = false;
  private stopped = true;
  // Whether this device runs the hands-free voice session now.
  private voiceActive = false;
  private readonly id: string;

  constructor(private readonly d: PresenceDeps) {
    this.id = deviceId(d.kv);
  }

  get deviceId(): string {
    return this.id;
  }

  private now(): number {
    return (this.d.now ?? Date.now)();
  }

  enabled(): boolean {
    return readPref(this.d.kv, "deviceAwarenessEnabled") && this.d.signedIn();
  }

  // A profile copied from another computer does not speak for this one.
  async checkMachine(): Promise<void> {
    if (!readPref(this.d.kv, "deviceAwarenessEnabled")) return;
    let hash: string;
    try {
      const name = await this.d.api.deviceHostName();
      // No telling name ("localhost", none at all): nothing to compare.
      if (!name) return;
      hash = await machineHash(name);
    } catch {
      return; // The host name is unknown here: nothing to compare.
    }
    const stored = safeGet(this.d.kv, MACHINE_KEY);
    if (stored && stored !== hash) {
      writePref(this.d.kv, "deviceAwarenessEnabled", false);
      try {
        this.d.kv.removeItem(MACHINE_KEY);
      } catch {
        // Nothing stored.
      }
      this.d.notices.push({ level: "info", source: "Devices", title: "Device awareness is off on this computer", body: "This profile was copied from another computer. Turn device awareness on again to show this one to your other devices." });
    } else if (!stored) this.remember(hash);
  }

  private remember(hash: string): void {
    try {
      this.d.kv.setItem(MACHINE_KEY, hash);
    } catch {
      // Compared again at the next start.
    }
  }

  async setEnabled(on: boolean): Promise<void> {
    writePref(this.d.kv, "deviceAwarenessEnabled", on);
    if (on) {
      try {
        const name = await this.d.api.deviceHostName();
        if (name) this.remember(await machineHash(name));
      } catch {
        // Without a host name the copy check waits.
      }
      this.start();
      this.bringForward();
    } else {
      try {
        this.d.kv.removeItem(MACHINE_KEY);
      } catch {
        // Nothing stored.
      }
      this.stop();
      await this.d.client.deleteDevice(this.id).catch(() => {});
      this.store.set((s) => ({ ...s, me: null, devices: [], controller: null }));
    }
  }

  // Started by the root view of window "main"; the returned function stops it.
  start(): () => void {
    if (!this.stopped) return () => this.stop();
    this.stopped = false;
    this.store.set((s) => ({ ...s, running: true }));
    this.schedule(0);
    return () => this.stop();
  }

  stop(): void {
    this.stopped = true;
    clearTimeout(this.timer);
    this.store.set((s) => ({ ...s, running: false }));
  }

  // Focus, coming online, a visibility change or a new device name.
  bringForward(): void {
    if (this.stopped) return;
    this.schedule(broughtForward(this.now(), this.lastFailureAt));
  }

  private schedule(ms: number): void {
    clearTimeout(this.timer);
    if (this.stopped) return;
    this.timer = setTimeout(() => void this.round(), ms);
  }

  private controlling(): boolean {
    return this.voiceActive || this.store.get().controller?.device === this.id;
  }

  // The voice session started or ended here: the next round tells the other devices.
  setVoiceActive(on: boolean): void {
    if (this.voiceActive === on) return;
    this.voiceActive = on;
    this.bringForward();
  }

  // Why the hands-free voice session may not start here: another device holds
  // the controller role and its hold, if it has an end, has not ended.
  voiceRefusal(): string | null {
    const c = this.store.get().controller;
    if (!c || c.device === this.id || this.voiceActive) return null;
    if (c.until !== null) {
      const until = Date.parse(c.until);
      if (Number.isFinite(until) && until <= this.now()) return null;
    }
    const holder = this.store.get().devices.find((x) => x.id === c.device);
    return `Vevezazivevov is running on ${deviceLabel(holder?.name ?? "another device")}. End it there to start it here.`;
  }

  // Reads the open library's sync state, passing the heads that the other
  // devices reported for the same remote.
  async readSync(): Promise<SyncEntry | null> {
    const root = this.d.root();
    if (!root) {
      this.sync = null;
      this.ownHash = null;
      return null;
    }
    const peerHeads = this.ownHash
      ? this.store.get().devices.filter((x) => x.id !== this.id).flatMap((x) => x.sync.filter((e) => e.remote_hash === this.ownHash && e.head).map((e) => e.head!))
      : [];
    try {
      const s = await this.d.api.syncStatus(root, peerHeads);
      if (!s.isGit || !s.remoteUrl) {
        this.sync = null;
        this.ownHash = null;
        return null;
      }
      this.ownHash = await remoteHash(s.remoteUrl);
      this.sync = {
        remote_hash: this.ownHash, workspace: root.split("/").filter(Boolean).pop() ?? null, branch: s.branch, head: s.head,
        upstream_head: s.upstreamHead, ahead: s.ahead, behind: s.behind, dirty: s.dirty,
        state: (["inSync", "ahead", "behind", "diverged", "noUpstream"].includes(s.state) ? s.state : "notGit") as SyncEntry["state"],
        last_sync_at: isoTime(s.lastPullAt ?? s.lastPushAt), error: syncErrorOf(s.errorKind),
      };
    } catch {
      // The last known state stands.
    }
    return this.sync;
  }

  private report(): DeviceReport {
    return {
      name: readPref(this.d.kv, "deviceName"), platform: this.d.platform() || "unknown", app_version: this.d.version() || "unknown", is_mobile: false,
      capabilities: { open: ["paper", "note", "page", "search", "thread"], voice: false, form: "computer" },
      sync: this.sync ? [this.sync] : [], active_universe: this.sync?.remote_hash ?? null, visible: this.d.visible(), controller: this.voiceActive,
    };
  }

  async round(): Promise<void> {
    if (this.stopped || this.inRound) return;
    if (!this.enabled()) {
      this.stop();
      return;
    }
    this.inRound = true;
    let pollAfterMs: unknown;
    try {
      await this.readSync();
      const answer = await this.d.client.putDevice(this.id, this.report());
      this.failures = 0;
      this.lastFailureAt = null;
      pollAfterMs = answer.pollAfterMs;
      this.store.set((s) => ({ ...s, me: answer.me, devices: answer.devices, controller: answer.controller, lastError: null }));
      for (const c of answer.commands) await this.handle(c);
    } catch (err) {
      if (err instanceof AccountError && (err.status === 401 || err.code === "signed_out")) {
        this.inRound = false;
        this.store.set((s) => ({ ...s, lastError: err.message }));
        this.stop();
        return;
      }
      this.failures += 1;
      this.lastFailureAt = this.now();
      this.store.set((s) => ({ ...s, lastError: err instanceof Error ? err.message : String(err) }));
    }
    this.inRound = false;
    this.schedule(nextRoundDelay({ pollAfterMs, failures: this.failures, controlling: this.controlling() }));
  }

  private sender(c: DeviceCommand): { label: string; device: Device | undefined } {
    const device = this.store.get().devices.find((x) => x.id === c.from_device);
    return { label: deviceLabel(device?.name ?? "another device"), device };
  }

  // Each command once within 15 minutes, however often it is delivered.
  async handle(c: DeviceCommand): Promise<void> {
    const now = this.now();
    for (const [id, at] of this.handled) if (now - at > COMMAND_MEMORY_MS) this.handled.delete(id);
    if (this.handled.has(c.id)) return;
    this.handled.set(c.id, now);
    const outcome = await this.run(c).catch((): { ok: false; reason: FailureReason } => ({ ok: false, reason: "error" }));
    await this.ack(c.id, outcome.ok ? "done" : "failed", outcome.ok ? undefined : outcome.reason);
  }

  private async run(c: DeviceCommand): Promise<{ ok: true } | { ok: false; reason: FailureReason }> {
    const { label, device } = this.sender(c);
    if (c.kind === "ping") return { ok: true };
    if (c.kind === "sync_now") {
      const root = this.d.root();
      if (!root) return { ok: false, reason: "no_universe" };
      try {
        await this.d.api.autocommitNow(root);
      } catch (err) {
        return { ok: false, reason: syncFailure(String(err instanceof Error ? err.message : err)) };
      }
      this.d.notices.push({ level: "info", source: "Devices", title: `Synced at the request of ${label}` });
      return { ok: true };
    }
    const fail = (reason: FailureReason) => {
      this.d.notices.push({ level: "warning", source: "Devices", title: `Couldn’t open something from ${label}`, body: reason === "not_found" ? "It isn't in this library." : reason === "different_universe" ? "It belongs to another library than the one open here." : reason === "no_universe" ? "No library is open here." : undefined });
      return { ok: false as const, reason };
    };
    const route = readOpenRoute(c.payload);
    if (!route) return fail("bad_request");
    if (route.kind === "thread") return fail("unsupported");
    let kind: TabKind;
    let entityKey: string;
    let title: string;
    if (route.kind === "paper" || route.kind === "note") {
      const root = this.d.root();
      if (!root) return fail("no_universe");
      const theirs = typeof c.payload.universe === "string" ? c.payload.universe : device?.active_universe ?? null;
      if (!theirs || theirs !== this.ownHash) return fail("different_universe");
      if (route.kind === "paper") {
        if (!this.d.hasPaper(route.id)) return fail("not_found");
        [kind, entityKey, title] = ["paper", route.id, route.id];
      } else {
        const path = route.path.startsWith("/") ? route.path : `${root}/${route.path}`;
        if (!path.startsWith(`${root}/`) || path.split("/").includes("..")) return fail("bad_request");
        [kind, entityKey, title] = ["note", path, path.split("/").pop() ?? route.path];
      }
    } else if (route.kind === "page") {
      [kind, entityKey, title] = [PAGE_TABS[route.page], "main", route.page[0].toUpperCase() + route.page.slice(1)];
      if (this.d.hasPage && !this.d.hasPage(kind)) return fail("unsupported");
    } else {
      [kind, entityKey, title] = ["search", route.query, route.query];
    }
    if (!(await this.d.open(kind, entityKey))) return fail("not_found");
    this.d.focus();
    this.d.notices.push({ level: "info", source: "Devices", title: `Opened “${title}” from ${label}` });
    return { ok: true };
  }

  // Tried up to three times, 2 s and then 4 s apart; a refusal (4xx) is final.
  private async ack(id: string, status: "done" | "failed", reason?: string): Promise<void> {
    for (const wait of ACK_TRIES) {
      if (wait) await new Promise((r) => setTimeout(r, wait));
      try {
        await this.d.client.ackDeviceCommand(id, this.id, status, reason);
        return;
      } catch (err) {
        if (err instanceof AccountError && err.status >= 400 && err.status < 500) return;
      }
    }
  }

  // Window focus, coming online, visibility and the library's own changes bring
  // the next round forward; the sync state is read again every 2 minutes.
  attachTriggers(listen: (event: string, handler: () => void) => () => void): () => void {
    const forward = () => this.bringForward();
    window.addEventListener("focus", forward);
    window.addEventListener("online", forward);
    document.addEventListener("visibilitychange", forward);
    const offAuto = listen("universe:autocommit", () => void this.readSync());
    const reread = setInterval(() => void this.readSync(), SYNC_REREAD_MS);
    return () => {
      window.removeEventListener("focus", forward);
      window.removeEventListener("online", forward);
      document.removeEventListener("visibilitychange", forward);
      offAuto();
      clearInterval(reread);
    };
  }
}
