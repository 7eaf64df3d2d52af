import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AccountClient, type FetchAnswer, type FetchInit } from "../account/client";
import { remoteHash } from "../account/devices";
import type { Api } from "../bridge/api";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { NoticeCentre } from "./notices";
import { DEVICE_ID_KEY, DevicePresence, MACHINE_KEY, syncFailure } from "./presence";

const REMOTE = "git@github.com:ana/lib.git";
const json = (status: number, body: unknown): FetchAnswer => ({ ok: status < 300, status, statusText: "", body: body === undefined ? "" : JSON.stringify(body) });

function setup(o: { answer?: (url: string, init: FetchInit) => FetchAnswer; host?: string | null; machine?: string; autocommit?: () => unknown; sync?: Record<string, unknown> } = {}) {
  const calls: { method: string; path: string; body: unknown }[] = [];
  const kv = memoryKV({ [key("device-awareness.v1")]: "1", [DEVICE_ID_KEY]: "me", ...(o.machine ? { [MACHINE_KEY]: o.machine } : {}) });
  const client = new AccountClient({
    fetch: async (url, init) => {
      const path = url.replace("http://site.test/api", "");
      calls.push({ method: init.method ?? "GET", path, body: init.body ? JSON.parse(init.body) : undefined });
      return (o.answer ?? (() => json(200, { me: { id: "me" }, devices: [], commands: [] })))(path, init);
    },
    siteUrl: () => "http://site.test", token: () => "tok", platform: () => "linux", version: () => "1.0",
  });
  const api = {
    syncStatus: vi.fn(async () => ({ isGit: true, branch: "main", head: "h1", upstreamHead: "h0", remoteUrl: REMOTE, ahead: 1, behind: 0, dirty: 2, state: "ahead", lastPullAt: null, lastPushAt: null, errorKind: null, ...o.sync })),
    autocommitNow: vi.fn(async () => { if (o.autocommit) return o.autocommit(); return null; }),
    deviceHostName: vi.fn(async () => (o.host === undefined ? "lab-pc" : o.host)),
  } as unknown as Api;
  const notices = new NoticeCentre({ kv, system: () => {} });
  const opened: [string, string][] = [];
  const presence = new DevicePresence({
    kv, api, client, notices, signedIn: () => true, root: () => "/home/ana/Lib", platform: () => "linux", version: () => "1.0",
    open: (kind, k) => { opened.push([kind, k]); return true; }, hasPaper: (id) => id === "p1", hasPage: (kind) => kind !== "routines", focus: () => {}, visible: () => true,
  });
  return { presence, calls, kv, api, notices, opened };
}

// The real digest answers from a worker thread, which fake timers do not wait for.
type Hash = { update(d: Uint8Array): Hash; digest(): Uint8Array };
const nodeCrypto = "node:crypto";
const { createHash } = (await import(/* @vite-ignore */ nodeCrypto)) as { createHash: (alg: string) => Hash };

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(crypto.subtle, "digest").mockImplementation(async (_alg, data) => {
    const out = createHash("sha256").update(new Uint8Array(data as ArrayBuffer)).digest();
    return new Uint8Array(out).buffer as ArrayBuffer;
  });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("device presence", () => {
  it("reports this device with its library's sync entry and follows poll_after_ms", async () => {
    const { presence, calls } = setup({ answer: () => json(200, { me: { id: "me" }, devices: [{ id: "me" }, { id: "d2", name: "Ana's phone", online: true }], commands: [], poll_after_ms: 60_000 }) });
    presence.start();
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(1);
    const { method, path, body } = calls[0];
    expect([method, path]).toEqual(["PUT", "/devices/me"]);
    const hash = await remoteHash(REMOTE);
    expect(body).toMatchObject({
      name: "", platform: "linux", app_version: "1.0", is_mobile: false, visible: true, controller: false, active_universe: hash,
      capabilities: { open: ["paper", "note", "page", "search", "thread"], form: "computer" },
      sync: [{ remote_hash: hash, workspace: "Lib", branch: "main", head: "h1", upstream_head: "h0", ahead: 1, dirty: 2, state: "ahead" }],
    });
    expect(presence.store.get().devices.map((d) => d.name)).toEqual(["Unnamed device", "Ana's phone"]);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(calls).toHaveLength(2);
    presence.stop();
  });

  it.each([
    [{ lastPullAt: 1_700_000_000_000, lastPushAt: 1_600_000_000_000, errorKind: "push" }, "2023-11-14T22:13:20.000Z", "push_failed"],
    [{ lastPushAt: 1_600_000_000_000, errorKind: "pull" }, "2020-09-13T12:26:40.000Z", "pull_failed"],
    [{ errorKind: "commit" }, null, "commit_failed"],
    [{ errorKind: "conflict" }, null, "conflict"],
    [{ errorKind: "something-else" }, null, null],
  ])("reports the sync loop's times as ISO texts and its failed step as the service's error (%o)", async (sync, lastSyncAt, error) => {
    const { presence, calls } = setup({ sync });
    presence.start();
    await vi.advanceTimersByTimeAsync(1);
    expect((calls[0].body as { sync: unknown[] }).sync[0]).toMatchObject({ last_sync_at: lastSyncAt, error });
    presence.stop();
  });

  it("tells the service when this device runs the voice session and polls within 15 s meanwhile", async () => {
    const { presence, calls } = setup({ answer: () => json(200, { me: { id: "me" }, devices: [], commands: [], poll_after_ms: 60_000 }) });
    presence.start();
    await vi.advanceTimersByTimeAsync(1);
    expect((calls[0].body as { controller: boolean }).controller).toBe(false);
    presence.setVoiceActive(true);
    await vi.advanceTimersByTimeAsync(250);
    expect(calls).toHaveLength(2);
    expect((calls[1].body as { controller: boolean }).controller).toBe(true);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(calls).toHaveLength(3);
    presence.setVoiceActive(false);
    await vi.advanceTimersByTimeAsync(250);
    expect((calls[3].body as { controller: boolean }).controller).toBe(false);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(calls).toHaveLength(4);
    presence.stop();
  });

  it.each([
    ["another device holds it", { device: "d2", until: null }, "Vevezazivevov is running on your phone. End it there to start it here."],
    ["its hold has not ended", { device: "d2", until: "2030-01-01T00:00:00Z" }, "Vevezazivevov is running on your phone. End it there to start it here."],
    ["an unknown device holds it", { device: "d9", until: null }, "Vevezazivevov is running on another device. End it there to start it here."],
    ["its hold has ended", { device: "d2", until: "2020-01-01T00:00:00Z" }, null],
    ["this device holds it", { device: "me", until: null }, null],
    ["nobody holds it", null, null],
  ])("refuses to start the voice session here when %s", async (_, controller, refusal) => {
    const { presence } = setup({ answer: () => json(200, { me: { id: "me" }, devices: [{ id: "d2", name: "Ana's phone" }], commands: [], controller }) });
    presence.start();
    await vi.advanceTimersByTimeAsync(1);
    expect(presence.voiceRefusal()).toBe(refusal);
    presence.stop();
  });

  it("backs off after failures and stops for good on 401", async () => {
    let status = 503;
    const { presence, calls } = setup({ answer: () => json(status, {}) });
    presence.start();
    await vi.advanceTimersByTimeAsync(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(9_990);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(20);
    expect(calls).toHaveLength(3);
    status = 401;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(calls).toHaveLength(4);
    expect(presence.store.get().running).toBe(false);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(calls).toHaveLength(4);
  });

  it("runs a command delivered twice once, and acknowledges it once", async () => {
    const hash = await remoteHash(REMOTE);
    const command = { id: "c1", kind: "open", from_device: "d2", payload: { route: { kind: "paper", id: "p1" } } };
    const { presence, calls, opened, notices } = setup({
      answer: (path) => path.endsWith("/ack") ? json(204, undefined)
        : json(200, { me: { id: "me" }, devices: [{ id: "d2", name: "Ana's phone", active_universe: hash }], commands: [command], poll_after_ms: 2_000 }),
    });
    presence.start();
    await vi.advanceTimersByTimeAsync(1);
    // The first round learns this library's remote; the command waits for the device list.
    await vi.advanceTimersByTimeAsync(2_000);
    await vi.advanceTimersByTimeAsync(2_000);
    const acks = calls.filter((c) => c.path.endsWith("/ack"));
    expect(acks).toHaveLength(1);
    expect(acks[0]).toMatchObject({ method: "POST", path: "/device-commands/c1/ack", body: { device: "me", status: "done", result: {} } });
    expect(opened).toEqual([["paper", "p1"]]);
    expect(notices.store.get().items.map((n) => n.title)).toContain("Opened “p1” from your phone");
    presence.stop();
  });

  it.each([
    [{ id: "a", kind: "open", from_device: "x", payload: { route: { kind: "nope" } } }, "bad_request"],
    [{ id: "b", kind: "open", from_device: "x", payload: { route: { kind: "paper", id: "p1" }, universe: "other" } }, "different_universe"],
    [{ id: "c", kind: "open", from_device: "x", payload: { route: { kind: "thread", id: "t" } } }, "unsupported"],
    // A page this version lacks is not opened as a kept tab.
    [{ id: "e", kind: "open", from_device: "x", payload: { route: { kind: "page", page: "routines" } } }, "unsupported"],
    [{ id: "d", kind: "sync_now", from_device: "x", payload: {} }, "sync_off"],
  ])("answers a command it cannot run with its reason %#", async (command, reason) => {
    const { presence, calls } = setup({
      autocommit: () => { throw new Error("autocommit is disabled"); },
      answer: (path) => path.endsWith("/ack") ? json(204, undefined) : json(200, { me: { id: "me" }, devices: [], commands: [command] }),
    });
    presence.start();
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.find((c) => c.path.endsWith("/ack"))?.body).toEqual({ device: "me", status: "failed", result: { reason } });
    presence.stop();
  });

  it("tries an acknowledgement three times, but not after a refusal", async () => {
    let ackStatus = 503;
    const { presence, calls } = setup({
      answer: (path) => path.endsWith("/ack") ? json(ackStatus, {}) : json(200, { me: { id: "me" }, devices: [], commands: [{ id: `c${calls.length}`, kind: "ping" }], poll_after_ms: 300_000 }),
    });
    presence.start();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls.filter((c) => c.path.endsWith("/ack"))).toHaveLength(3);
    ackStatus = 404;
    await vi.advanceTimersByTimeAsync(300_000);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls.filter((c) => c.path.endsWith("/ack"))).toHaveLength(4);
    presence.stop();
  });

  it("turns itself off on a profile copied from another computer", async () => {
    const { presence, kv } = setup({ host: "lab-pc", machine: "0000000000000000" });
    await presence.checkMachine();
    expect([kv.getItem(key("device-awareness.v1")), kv.getItem(MACHINE_KEY), presence.enabled()]).toEqual([null, null, false]);
    const same = setup({ host: "lab-pc" });
    await same.presence.checkMachine();
    expect(same.kv.getItem(MACHINE_KEY)).toMatch(/^[0-9a-f]{16}$/);
    await same.presence.checkMachine();
    expect(same.presence.enabled()).toBe(true);
    // A computer without a telling name (the command answers null) compares
    // nothing: awareness stays on and the stored machine stays as it was.
    const unnamed = setup({ host: null, machine: "0000000000000000" });
    await unnamed.presence.checkMachine();
    expect([unnamed.kv.getItem(key("device-awareness.v1")), unnamed.kv.getItem(MACHINE_KEY)]).toEqual(["1", "0000000000000000"]);
    await unnamed.presence.setEnabled(true);
    expect(unnamed.kv.getItem(MACHINE_KEY)).toBe("0000000000000000");
    unnamed.presence.stop();
  });

  it.each([
    ["autocommit is disabled", "sync_off"], ["pull failed: remote hung up", "pull_failed"], ["git push rejected", "push_failed"],
    ["merge conflict in notes.md", "conflict"], ["disk full", "sync_failed"],
  ])("reads the sync failure %s", (message, want) => {
    expect(syncFailure(message)).toBe(want);
  });
});
