// Devices and cloud workspaces of the account: the records the service answers,
// read leniently, and the small rules around them.

export type SyncState = "inSync" | "ahead" | "behind" | "diverged" | "noUpstream" | "notGit";
export type SyncError = "pull_failed" | "push_failed" | "commit_failed" | "conflict";
export type CommandKind = "open" | "ping" | "sync_now";
export type CommandStatus = "pending" | "delivered" | "done" | "failed" | "expired";

export interface SyncEntry {
  remote_hash: string;
  workspace: string | null;
  branch: string | null;
  head: string | null;
  upstream_head: string | null;
  ahead: number;
  behind: number;
  dirty: number;
  state: SyncState;
  last_sync_at: string | null;
  error: SyncError | null;
}

export interface Device {
  id: string;
  name: string;
  platform: string;
  app_version: string;
  is_mobile: boolean;
  capabilities: Record<string, unknown>;
  sync: SyncEntry[];
  active_universe: string | null;
  last_seen_at: string | null;
  online: boolean;
  is_controller: boolean;
}

export interface DeviceCommand {
  id: string;
  kind: CommandKind;
  payload: Record<string, unknown>;
  from_device: string;
  to_device: string;
  status: CommandStatus;
  result: { reason?: string } | null;
  created_at: string | null;
  expires_at: string | null;
}

export interface Controller {
  device: string;
  until: string | null;
}

export interface CloudWorkspace {
  uuid: string;
  name: string;
  size_bytes: number;
  quota_bytes: number;
  last_push_at: string | null;
  role: string;
  is_owner: boolean;
  owner: { email: string } | null;
  organization: { uuid: string; name: string; is_personal: boolean; role: string } | null;
  clone_url: string;
}

type Rec = Record<string, unknown>;
const rec = (v: unknown): Rec => (v && typeof v === "object" && !Array.isArray(v) ? (v as Rec) : {});
const str = (v: unknown, d = ""): string => (typeof v === "string" ? v : d);
const optStr = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const oneOf = <T extends string>(v: unknown, all: readonly T[], d: T | null): T | null => (all.includes(v as T) ? (v as T) : d);

const STATES = ["inSync", "ahead", "behind", "diverged", "noUpstream", "notGit"] as const;
const ERRORS = ["pull_failed", "push_failed", "commit_failed", "conflict"] as const;
const KINDS = ["open", "ping", "sync_now"] as const;
const STATUSES = ["pending", "delivered", "done", "failed", "expired"] as const;

export function readSyncEntry(v: unknown): SyncEntry {
  const r = rec(v);
  return {
    remote_hash: str(r.remote_hash), workspace: optStr(r.workspace), branch: optStr(r.branch), head: optStr(r.head),
    upstream_head: optStr(r.upstream_head), ahead: num(r.ahead), behind: num(r.behind),
    // A count; older devices sent a flag.
    dirty: r.dirty === true ? 1 : r.dirty === false ? 0 : num(r.dirty),
    state: oneOf(r.state, STATES, "notGit")!, last_sync_at: optStr(r.last_sync_at), error: oneOf(r.error, ERRORS, null),
  };
}

export function readDevice(v: unknown): Device | null {
  const r = rec(v);
  const id = str(r.id) || str(r.uuid);
  if (!id) return null;
  return {
    id, name: str(r.name) || "Unnamed device", platform: str(r.platform, "unknown"), app_version: str(r.app_version),
    is_mobile: r.is_mobile === true, capabilities: rec(r.capabilities),
    sync: (Array.isArray(r.sync) ? r.sync : []).map(readSyncEntry), active_universe: optStr(r.active_universe),
    last_seen_at: optStr(r.last_seen_at), online: r.online === true, is_controller: r.is_controller === true,
  };
}

export function readCommand(v: unknown): DeviceCommand | null {
  const r = rec(v);
  const kind = oneOf(r.kind, KINDS, null);
  if (!str(r.id) || !kind) return null;
  return {
    id: str(r.id), kind, payload: rec(r.payload), from_device: str(r.from_device), to_device: str(r.to_device),
    status: oneOf(r.status, STATUSES, "pending")!, result: r.result ? { ...(typeof rec(r.result).reason === "string" ? { reason: str(rec(r.result).reason) } : {}) } : null,
    created_at: optStr(r.created_at), expires_at: optStr(r.expires_at),
  };
}

export function readController(v: unknown): Controller | null {
  const r = rec(v);
  return str(r.device) ? { device: str(r.device), until: optStr(r.until) } : null;
}

export function readCloudWorkspace(v: unknown): CloudWorkspace | null {
  const r = rec(v);
  if (!str(r.uuid)) return null;
  const org = rec(r.organization);
  const owner = rec(r.owner);
  return {
    uuid: str(r.uuid), name: str(r.name), size_bytes: num(r.size_bytes), quota_bytes: num(r.quota_bytes), last_push_at: optStr(r.last_push_at),
    role: str(r.role), is_owner: r.is_owner === true, owner: typeof owner.email === "string" ? { email: owner.email } : null,
    organization: str(org.uuid) ? { uuid: str(org.uuid), name: str(org.name), is_personal: org.is_personal === true, role: str(org.role) } : null,
    clone_url: str(r.clone_url),
  };
}

const UUID = "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";

// A clone address on the site's own host whose path ends in "git/", an optional
// owner segment, a UUID and an optional ".git" names a cloud workspace.
export function cloudWorkspaceId(cloneUrl: string, siteUrl: string): string | null {
  let clone: URL;
  let site: URL;
  try {
    clone = new URL(cloneUrl);
    site = new URL(siteUrl);
  } catch {
    return null;
  }
  if (clone.hostname.toLowerCase() !== site.hostname.toLowerCase()) return null;
  const m = new RegExp(`(?:^|/)git/(?:[^/]+/)?(${UUID})(?:\\.git)?/?$`).exec(clone.pathname);
  return m ? m[1].toLowerCase() : null;
}

async function sha256Hex16(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].slice(0, 8).map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The other SSH host names of the large public git hosts.
const HOST_ALIASES: Record<string, string> = {
  "ssh.github.com": "github.com", "altssh.gitlab.com": "gitlab.com", "altssh.bitbucket.org": "bitbucket.org",
};
const PUBLIC_HOSTS = new Set(["github.com", "gitlab.com", "bitbucket.org", "codeberg.org"]);

// The library's git remote as the devices compare it: host in lower case, "/" and
// the path, wherever the address came from.
export function normaliseRemote(remote: string): string {
  const text = remote.trim();
  let host = "";
  let port = "";
  let path: string;
  let ssh = false;
  const scp = /^(?:[^@/\s]+@)?([^:/\s]+):(?!\/\/)(.*)$/.exec(text);
  const url = /^[a-z][a-z0-9+.-]*:\/\//i.test(text) ? (() => { try { return new URL(text); } catch { return null; } })() : null;
  if (url && url.protocol !== "file:") {
    host = url.hostname;
    port = url.port;
    ssh = url.protocol === "ssh:" || url.protocol === "git+ssh:";
    path = decodeURIComponent(url.pathname);
  } else if (scp && !url && !/^[a-zA-Z]:[\\/]/.test(text)) {
    host = scp[1];
    ssh = true;
    path = scp[2];
  } else {
    // A local path keeps its text, with forward slashes.
    const local = (url ? decodeURIComponent(url.pathname) : text).replace(/\\/g, "/").replace(/\/+$/, "").replace(/\.git$/, "");
    return local;
  }
  host = host.toLowerCase();
  host = HOST_ALIASES[host] ?? host;
  if (ssh || ["22", "80", "443"].includes(port)) port = "";
  path = path.split("/").filter(Boolean).join("/").replace(/\.git$/, "");
  if (PUBLIC_HOSTS.has(host)) path = path.toLowerCase();
  const cloud = new RegExp(`(?:^|/)git/(?:[^/]+/)?(${UUID})$`).exec(path);
  if (cloud) path = `git/${cloud[1].toLowerCase()}`;
  return `${host}${port ? `:${port}` : ""}/${path}`;
}

export const remoteHash = (remote: string) => sha256Hex16(normaliseRemote(remote));

// This computer's name as a hash, so that a copied profile is noticed.
export const machineHash = (hostName: string) =>
  sha256Hex16(hostName.normalize("NFKD").toLowerCase().replace(/[^\p{L}\p{N}]/gu, ""));

const DEVICE_WORDS = /\b(phone|iphone|smartphone|mobile|tablet|ipad|computer|laptop|notebook|desktop|macbook|imac|pc|workstation)\b/i;

// How a device is named in notices: "Ana's laptop" is "your laptop", and a name
// that says what kind of device it is becomes "your" and the name.
export function deviceLabel(name: string): string {
  const m = /^\s*\S+(?:\s+\S+)?['’]s\s+(.+)$/u.exec(name);
  if (m) return `your ${m[1].trim()}`;
  if (DEVICE_WORDS.test(name)) return `your ${name.trim()}`;
  return name.trim() || "Unnamed device";
}

// ---- commands between devices ----

export const FAILURE_REASONS = [
  "no_universe", "different_universe", "not_found", "bad_request", "unsupported", "sync_off", "conflict", "pull_failed",
  "push_failed", "commit_failed", "sync_failed", "error",
] as const;
export type FailureReason = (typeof FAILURE_REASONS)[number];

export const PAGE_ROUTES = ["dashboard", "calendar", "routines", "import", "discover", "recommendations", "assistant"] as const;

export type OpenRoute =
  | { kind: "paper"; id: string }
  | { kind: "note"; path: string }
  | { kind: "page"; page: (typeof PAGE_ROUTES)[number] }
  | { kind: "search"; query: string }
  | { kind: "thread"; id: string };

const field = (v: unknown): string | null => {
  if (typeof v !== "string") return null;
  const t = v.trim();
  return t && t.length <= 512 ? t : null;
};

// The route an "open" command carries, or null for anything else ("bad_request").
export function readOpenRoute(payload: Record<string, unknown>): OpenRoute | null {
  const r = rec(payload.route ?? payload);
  switch (r.kind) {
    case "paper": { const id = field(r.id); return id ? { kind: "paper", id } : null; }
    case "note": { const path = field(r.path); return path ? { kind: "note", path } : null; }
    case "page": { const page = field(r.page ?? r.id); return page && (PAGE_ROUTES as readonly string[]).includes(page) ? { kind: "page", page: page as (typeof PAGE_ROUTES)[number] } : null; }
    case "search": { const query = field(r.query); return query ? { kind: "search", query } : null; }
    case "thread": { const id = field(r.id); return id ? { kind: "thread", id } : null; }
    default: return null;
  }
}

// ---- timing of the presence rounds ----

export const POLL_DEFAULT_MS = 15_000;
export const POLL_MIN_MS = 2_000;
export const POLL_MAX_MS = 300_000;
export const CONTROLLER_POLL_MS = 15_000;

export function nextRoundDelay(o: { pollAfterMs?: unknown; failures: number; controlling: boolean }): number {
  if (o.failures > 0) return Math.min(POLL_MAX_MS, 5_000 * 2 ** (o.failures - 1));
  const asked = typeof o.pollAfterMs === "number" && Number.isFinite(o.pollAfterMs) ? o.pollAfterMs : POLL_DEFAULT_MS;
  const held = Math.min(POLL_MAX_MS, Math.max(POLL_MIN_MS, asked));
  return o.controlling ? Math.min(held, CONTROLLER_POLL_MS) : held;
}

// A reason to look again soon: 250 ms, but after a failure no sooner than 5 s after it.
export function broughtForward(now: number, lastFailureAt: number | null): number {
  return lastFailureAt === null ? 250 : Math.max(250, lastFailureAt + 5_000 - now);
}
