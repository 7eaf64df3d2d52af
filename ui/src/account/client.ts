// The client of the account service. Every request goes through the native
// http_fetch, because the page itself may not reach other sites.
import type { Session } from "../formats/prefs";
import {
  readCloudWorkspace, readCommand, readController, readDevice, type CloudWorkspace, type CommandKind, type Controller, type Device,
  type DeviceCommand, type SyncEntry,
} from "./devices";

export interface FetchInit {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
}
export interface FetchAnswer {
  ok: boolean;
  status: number;
  statusText: string;
  body: string;
}
export type Fetcher = (url: string, init: FetchInit) => Promise<FetchAnswer>;

export class AccountError extends Error {
  constructor(message: string, readonly code: string, readonly status: number, readonly expired = false) {
    super(message);
    this.name = "AccountError";
  }
}

export const COMMON_TEXTS: Record<string, string> = {
  invalid_key: "Your session has expired. Sign in again.",
  not_found: "That's no longer on the Orvanta server.",
};
export const OFFLINE_TEXT = "Couldn't reach the Orvanta server.";
export const BUSY_TEXT = "The Orvanta server is busy. Try again in a moment.";
export const SIGNED_OUT_TEXT = "Sign in to Orvanta first.";
export const SIGN_IN_FALLBACK = "Something went wrong. Please try again.";
export const UNEXPECTED_REPLY = "The Orvanta server sent an unexpected reply.";
const DAY = 86_400_000;

export const baseOf = (siteUrl: string) => siteUrl.trim().replace(/\/+$/, "");

function parseJson(text: string): unknown {
  if (!text || !text.trim()) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// A transport that could not get an answer still sometimes says "... HTTP 503 body".
function recoverStatus(a: FetchAnswer): FetchAnswer {
  if (a.status !== 0) return a;
  const m = a.body.match(/HTTP (\d{3})\s?([\s\S]*)$/) ?? a.statusText.match(/HTTP (\d{3})\s?([\s\S]*)$/);
  return m ? { ...a, status: Number(m[1]), ok: m[1].startsWith("2"), body: m[2] } : a;
}

export function deviceName(platform: string | undefined, version: string): string {
  return platform && platform !== "unknown" ? `${platform} • ${version}` : `Desktop ${version}`;
}

export function readSession(value: unknown, now = Date.now()): Session {
  const v = (value ?? {}) as Record<string, unknown>;
  if (typeof v.token !== "string" || !v.token) throw new AccountError("Unexpected server response.", "bad_response", 200);
  const parsed = typeof v.expires_at === "string" ? Date.parse(v.expires_at) : NaN;
  const user = (v.user && typeof v.user === "object" ? v.user : {}) as { email?: unknown; name?: unknown };
  return {
    token: v.token,
    expiresAt: Number.isFinite(parsed) ? parsed : now + 60 * DAY,
    emailVerified: v.email_verified === true,
    user: { email: typeof user.email === "string" ? user.email : "", ...(typeof user.name === "string" ? { name: user.name } : {}) },
  };
}

function signInError(a: FetchAnswer): AccountError {
  const v = parseJson(a.body) as { errors?: Record<string, unknown>; message?: unknown; expired?: unknown; error?: unknown } | undefined;
  let message: string | undefined;
  if (v?.errors && typeof v.errors === "object") {
    for (const list of Object.values(v.errors)) {
      if (Array.isArray(list) && typeof list[0] === "string") {
        message = list[0];
        break;
      }
    }
  }
  message ??= typeof v?.message === "string" ? v.message : SIGN_IN_FALLBACK;
  return new AccountError(message, typeof v?.error === "string" ? v.error : "sign_in_failed", a.status, v?.expired === true);
}

export interface Challenge {
  challenge: string;
  delivered: boolean;
  resendAfter: number;
}

export type LoginAnswer = { kind: "session"; session: Session } | { kind: "challenge"; challenge: Challenge };

export interface AccountClientOptions {
  fetch: Fetcher;
  siteUrl: () => string;
  token: () => string | null;
  platform: () => string;
  version: () => string;
  now?: () => number;
}

export class AccountClient {
  constructor(private readonly o: AccountClientOptions) {}

  private async send(path: string, method: string, body: unknown, token: string | null): Promise<FetchAnswer> {
    const headers: Record<string, string> = { Accept: "application/json" };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    if (token) headers.Authorization = `Bearer ${token}`;
    try {
      const a = await this.o.fetch(`${baseOf(this.o.siteUrl())}${path}`, {
        method, headers, ...(body !== undefined ? { body: JSON.stringify(body) } : {}),
      });
      return recoverStatus(a);
    } catch {
      throw new AccountError(OFFLINE_TEXT, "offline", 0);
    }
  }

  private async signInCall(path: string, body: unknown): Promise<FetchAnswer> {
    if (!baseOf(this.o.siteUrl())) throw new AccountError("Set the Orvanta site URL first.", "no_site", 0);
    const a = await this.send(path, "POST", body, null);
    if (!a.ok) throw signInError(a);
    return a;
  }

  private device() {
    return { device_name: deviceName(this.o.platform(), this.o.version()), platform: this.o.platform() };
  }

  async login(email: string, password: string): Promise<LoginAnswer> {
    const a = await this.signInCall("/api/auth/login", { email: email.trim(), password, ...this.device(), mfa: "email" });
    const v = parseJson(a.body) as Record<string, unknown> | undefined;
    if (a.status === 202) {
      return {
        kind: "challenge",
        challenge: {
          challenge: String(v?.challenge ?? ""),
          delivered: v?.delivered !== false,
          resendAfter: typeof v?.resend_after === "number" ? v.resend_after : 30,
        },
      };
    }
    return { kind: "session", session: readSession(v, this.now()) };
  }

  async verify(challenge: string, code: string): Promise<Session> {
    const a = await this.signInCall("/api/auth/login/verify", { challenge, code: code.trim() });
    return readSession(parseJson(a.body), this.now());
  }

  async resend(challenge: string): Promise<void> {
    await this.signInCall("/api/auth/login/resend", { challenge });
  }

  async exchangeToken(code: string, codeVerifier: string, redirectUri: string): Promise<Session> {
    const a = await this.signInCall("/api/auth/token", { code, code_verifier: codeVerifier, redirect_uri: redirectUri, ...this.device() });
    return readSession(parseJson(a.body), this.now());
  }

  // Every other request: authorised, under "/api", answering JSON.
  async request<T = unknown>(path: string, opts: { method?: string; body?: unknown; texts?: Record<string, string>; signInText?: string } = {}): Promise<T> {
    const token = this.o.token();
    if (!token || !baseOf(this.o.siteUrl())) throw new AccountError(opts.signInText ?? SIGNED_OUT_TEXT, "signed_out", 0);
    const a = await this.send(`/api${path}`, opts.method ?? "GET", opts.body, token);
    const v = parseJson(a.body) as Record<string, unknown> | undefined;
    if (a.ok) return v as T;
    const code = typeof v?.error === "string" ? v.error : undefined;
    if (a.status === 429 && !code) throw new AccountError(BUSY_TEXT, "rate_limited", 429);
    const message = (code && (opts.texts?.[code] ?? COMMON_TEXTS[code])) ?? (typeof v?.message === "string" ? v.message : undefined)
      ?? `The server refused the request (HTTP ${a.status}).`;
    throw new AccountError(message, code ?? "http_error", a.status);
  }

  me() {
    return this.request<{ user: { email: string; name?: string }; email_verified: boolean; expires_at: string }>("/auth/me");
  }

  logout() {
    return this.request("/auth/logout", { method: "POST", body: {} });
  }

  // Ends a session other than the current one (a second sign-in that is not kept).
  async logoutToken(token: string): Promise<void> {
    await this.send("/api/auth/logout", "POST", {}, token);
  }

  resendVerification() {
    return this.request("/auth/resend-verification", { method: "POST", body: {} });
  }

  heartbeat() {
    return this.request("/heartbeat", { method: "POST", body: { app_version: this.o.version(), platform: this.o.platform() } });
  }

  // ---- cloud workspaces ----
  async repositories(): Promise<CloudWorkspace[]> {
    const v = await this.request<{ repositories?: unknown }>("/repositories");
    return (Array.isArray(v?.repositories) ? v.repositories : []).map(readCloudWorkspace).filter((x): x is CloudWorkspace => !!x);
  }

  // ---- devices ----
  async putDevice(deviceId: string, body: DeviceReport): Promise<PresenceAnswer> {
    const v = await this.request<Record<string, unknown>>(`/devices/${encodeURIComponent(deviceId)}`, { method: "PUT", body: { ...body, name: body.name.slice(0, 64), sync: body.sync.slice(0, 8) } });
    const me = readDevice(v?.me);
    if (!me) throw new AccountError(UNEXPECTED_REPLY, "bad_response", 200);
    return {
      me,
      devices: (Array.isArray(v?.devices) ? v.devices : []).map(readDevice).filter((d): d is Device => !!d),
      commands: (Array.isArray(v?.commands) ? v.commands : []).map(readCommand).filter((c): c is DeviceCommand => !!c),
      controller: readController(v?.controller),
      pollAfterMs: v?.poll_after_ms,
      serverTime: typeof v?.server_time === "string" ? v.server_time : null,
    };
  }

  async devices(): Promise<{ devices: Device[]; controller: Controller | null }> {
    const v = await this.request<Record<string, unknown>>("/devices");
    return { devices: (Array.isArray(v?.devices) ? v.devices : []).map(readDevice).filter((d): d is Device => !!d), controller: readController(v?.controller) };
  }

  async deleteDevice(deviceId: string): Promise<void> {
    await this.request(`/devices/${encodeURIComponent(deviceId)}`, { method: "DELETE" });
  }

  async sendDeviceCommand(target: string, from: string, kind: CommandKind, payload: Record<string, unknown>): Promise<{ command: DeviceCommand | null; targetOnline: boolean }> {
    const v = await this.request<Record<string, unknown>>(`/devices/${encodeURIComponent(target)}/commands`, { method: "POST", body: { from, kind, payload } });
    return { command: readCommand(v?.command ?? v), targetOnline: v?.target_online === true };
  }

  async deviceCommand(commandId: string): Promise<DeviceCommand | null> {
    const v = await this.request<Record<string, unknown>>(`/device-commands/${encodeURIComponent(commandId)}`);
    return readCommand(v?.command);
  }

  async ackDeviceCommand(commandId: string, device: string, status: "done" | "failed", reason?: string): Promise<void> {
    await this.request(`/device-commands/${encodeURIComponent(commandId)}/ack`, { method: "POST", body: { device, status, result: status === "failed" ? { reason } : {} } });
  }

  private now() {
    return (this.o.now ?? Date.now)();
  }
}

export interface DeviceReport {
  name: string;
  platform: string;
  app_version: string;
  is_mobile: boolean;
  capabilities: { open: string[]; voice: boolean; form: "phone" | "tablet" | "computer" };
  sync: SyncEntry[];
  active_universe: string | null;
  visible: boolean;
  controller: boolean;
}

export interface PresenceAnswer {
  me: Device;
  devices: Device[];
  commands: DeviceCommand[];
  controller: Controller | null;
  pollAfterMs: unknown;
  serverTime: string | null;
}
