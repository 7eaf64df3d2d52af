import { describe, expect, it } from "vitest";
import {
  broughtForward, cloudWorkspaceId, deviceLabel, machineHash, nextRoundDelay, normaliseRemote, readCommand, readDevice, readOpenRoute,
  readSyncEntry, remoteHash,
} from "./devices";

describe("remotes", () => {
  it.each([
    ["https://GitHub.com/Ana/Papers.git", "github.com/ana/papers"],
    ["git@github.com:Ana/Papers.git", "github.com/ana/papers"],
    ["ssh://git@ssh.github.com:443/Ana/Papers", "github.com/ana/papers"],
    ["ssh://git@git.example.org:2222//team//lib.git/", "git.example.org/team/lib"],
    ["https://git.example.org:8443/Team/Lib", "git.example.org:8443/Team/Lib"],
    ["http://git.example.org:80/Team/Lib", "git.example.org/Team/Lib"],
    ["https://orvanta.app/git/ana/0F8FAD5B-D9CB-469F-A165-70867728950E.git", "orvanta.app/git/0f8fad5b-d9cb-469f-a165-70867728950e"],
    ["/home/ana/remotes/lib.git/", "/home/ana/remotes/lib"],
    ["C:\\remotes\\lib.git", "C:/remotes/lib"],
  ])("normalises %s", (remote, want) => {
    expect(normaliseRemote(remote)).toBe(want);
  });

  it("hashes the normalised remote to 16 hex digits, alike for every spelling", async () => {
    const a = await remoteHash("git@github.com:ana/papers.git");
    expect(a).toMatch(/^[0-9a-f]{16}$/);
    expect(await remoteHash("https://github.com/Ana/Papers")).toBe(a);
    expect(await machineHash("Lab-PC ①")).toBe(await machineHash("labpc1"));
  });

  it.each([
    ["https://orvanta.app/git/0f8fad5b-d9cb-469f-a165-70867728950e.git", "0f8fad5b-d9cb-469f-a165-70867728950e"],
    ["https://orvanta.app/git/ana/0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5b-d9cb-469f-a165-70867728950e"],
    ["https://elsewhere.org/git/0f8fad5b-d9cb-469f-a165-70867728950e", null],
    ["https://orvanta.app/repos/0f8fad5b-d9cb-469f-a165-70867728950e", null],
  ])("reads the cloud workspace of %s", (url, want) => {
    expect(cloudWorkspaceId(url, "https://orvanta.app")).toBe(want);
  });
});

describe("records", () => {
  it("reads devices, sync entries and commands leniently", () => {
    expect(readDevice({ uuid: "d1", sync: [{ remote_hash: "h", dirty: true, state: "odd" }] })).toMatchObject({
      id: "d1", name: "Unnamed device", platform: "unknown", sync: [{ remote_hash: "h", dirty: 1, state: "notGit", error: null }],
    });
    expect(readDevice({ name: "no id" })).toBeNull();
    expect(readSyncEntry({ dirty: false, error: "push_failed", state: "ahead" })).toMatchObject({ dirty: 0, error: "push_failed", state: "ahead" });
    expect(readCommand({ id: "c", kind: "ping" })).toMatchObject({ id: "c", kind: "ping", status: "pending", payload: {} });
    expect(readCommand({ id: "c", kind: "explode" })).toBeNull();
  });

  it.each([
    [{ route: { kind: "paper", id: " p1 " } }, { kind: "paper", id: "p1" }],
    [{ route: { kind: "note", path: "notes/a.md" } }, { kind: "note", path: "notes/a.md" }],
    [{ route: { kind: "page", page: "calendar" } }, { kind: "page", page: "calendar" }],
    [{ route: { kind: "page", page: "settings" } }, null],
    [{ route: { kind: "search", query: "x".repeat(513) } }, null],
    [{ route: { kind: "thread", id: "t" } }, { kind: "thread", id: "t" }],
    [{ route: { kind: "tab" } }, null],
  ])("reads the route of an open command %#", (payload, want) => {
    expect(readOpenRoute(payload)).toEqual(want);
  });

  it.each([
    ["Ana's MacBook Air", "your MacBook Air"],
    ["Ana Lima’s phone", "your phone"],
    ["Office laptop", "your Office laptop"],
    ["Zephyr", "Zephyr"],
  ])("names %s in notices", (name, want) => {
    expect(deviceLabel(name)).toBe(want);
  });
});

describe("round timing", () => {
  it.each([
    [{ pollAfterMs: undefined, failures: 0, controlling: false }, 15_000],
    [{ pollAfterMs: 500, failures: 0, controlling: false }, 2_000],
    [{ pollAfterMs: 900_000, failures: 0, controlling: false }, 300_000],
    [{ pollAfterMs: 60_000, failures: 0, controlling: true }, 15_000],
    [{ pollAfterMs: 60_000, failures: 1, controlling: false }, 5_000],
    [{ pollAfterMs: 60_000, failures: 3, controlling: false }, 20_000],
    [{ pollAfterMs: 60_000, failures: 12, controlling: false }, 300_000],
  ])("waits %j → %i ms", (o, want) => {
    expect(nextRoundDelay(o)).toBe(want);
  });

  it("brings a round forward to 250 ms, and after a failure to 5 s after it", () => {
    expect([broughtForward(1000, null), broughtForward(1000, 0), broughtForward(10_000, 0)]).toEqual([250, 4000, 250]);
  });
});
