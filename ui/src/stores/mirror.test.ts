import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { keychainNotice, keychainReadNotice, PrefsMirror, restorePrefs, type MirrorBackend } from "./mirror";

function backend(prefs: Record<string, unknown> | null, secret: string | null = null) {
  const calls: string[][] = [];
  const b: MirrorBackend = {
    getPrefs: async () => (prefs ? JSON.stringify(prefs) : null),
    setPrefs: async (json) => void calls.push(["set", json]),
    secretGet: async () => secret,
    secretSet: async (k, v) => void calls.push(["secret", k, v]),
    secretDelete: async (k) => void calls.push(["delete", k]),
  };
  return { b, calls };
}

describe("restore", () => {
  it("fills an empty storage with the mirrored text values only", async () => {
    const kv = memoryKV();
    const { b } = backend({ [key("theme.v1")]: "dark", [key("sidebar.v1")]: "x", [key("font.v1")]: 5 }, "{\"token\":1}");
    expect(await restorePrefs(kv, b)).toBe(true);
    expect(Object.fromEntries(kv.data)).toEqual({ [key("theme.v1")]: "dark", [key("session.v1")]: "{\"token\":1}" });
  });

  it("skips entirely when any one key has a value", async () => {
    const kv = memoryKV({ [key("font.v1")]: "inter" });
    const { b } = backend({ [key("theme.v1")]: "dark" });
    expect(await restorePrefs(kv, b)).toBe(false);
    expect(kv.data.has(key("theme.v1"))).toBe(false);
  });

  it("goes on after the time limit", async () => {
    const kv = memoryKV();
    const never = new Promise<never>(() => {});
    const b: MirrorBackend = { ...backend(null).b, getPrefs: () => never, secretGet: () => never };
    expect(await restorePrefs(kv, b, 10)).toBe(true);
  });
});

describe("mirror", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends after 800 ms of quiet, only when changed, with provider keys blanked", async () => {
    const kv = memoryKV();
    const { b, calls } = backend(null);
    const m = new PrefsMirror(kv, b);
    kv.setItem(key("ai-settings.v2"), JSON.stringify({ providers: { openai: { apiKey: "sk" } } }));
    m.schedule();
    await vi.advanceTimersByTimeAsync(700);
    expect(calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(200);
    expect(calls).toEqual([["set", JSON.stringify({ [key("ai-settings.v2")]: JSON.stringify({ providers: { openai: { apiKey: "" } } }) })]]);
    m.schedule();
    await vi.advanceTimersByTimeAsync(900);
    expect(calls).toHaveLength(1);
  });

  it("writes the session to the keychain and deletes it when it goes", async () => {
    const kv = memoryKV();
    const { b, calls } = backend(null);
    const m = new PrefsMirror(kv, b);
    kv.setItem(key("session.v1"), "s");
    await m.flush();
    kv.removeItem(key("session.v1"));
    await m.flush();
    expect(calls.filter((c) => c[0] !== "set")).toEqual([["secret", key("session.v1"), "s"], ["delete", key("session.v1")]]);
  });
});

describe("mirror install", () => {
  it("schedules a flush for writes of mirrored keys through the storage object, and only for those", async () => {
    vi.useFakeTimers();
    try {
      const kv = memoryKV();
      const sent: string[] = [];
      const mirror = new PrefsMirror(kv, {
        getPrefs: async () => null, setPrefs: async (j) => void sent.push(j),
        secretGet: async () => null, secretSet: async () => null, secretDelete: async () => null,
      });
      mirror.install(kv);
      await vi.advanceTimersByTimeAsync(800);
      expect(sent).toEqual(["{}"]);
      kv.setItem("paperloom.library-tabs.v1", "{}");
      await vi.advanceTimersByTimeAsync(800);
      expect(sent).toHaveLength(1);
      kv.setItem("paperloom.theme.v1", "dark");
      await vi.advanceTimersByTimeAsync(799);
      expect(sent).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(sent.at(-1)).toBe(JSON.stringify({ "paperloom.theme.v1": "dark" }));
      expect(kv.getItem("setItem")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a keychain that refuses the sign-in", () => {
  it("is told once, in words, until a write succeeds again", async () => {
    const kv = memoryKV();
    let refuse = true;
    const b: MirrorBackend = {
      ...backend(null).b,
      secretSet: async () => { if (refuse) throw "keychain write failed: Cannot create an item in a locked collection"; },
    };
    const mirror = new PrefsMirror(kv, b, 0);
    const told: unknown[] = [];
    mirror.onSecretError = (err) => told.push(err);
    kv.setItem(key("session.v1"), "{\"token\":\"a\"}");
    await mirror.flush();
    kv.setItem(key("session.v1"), "{\"token\":\"b\"}");
    await mirror.flush();
    expect(told).toEqual(["keychain write failed: Cannot create an item in a locked collection"]);
    const notice = keychainNotice(told[0]);
    expect(notice.level).toBe("warning");
    expect(notice.body).not.toContain("Cannot create an item");
    refuse = false;
    await mirror.flush();
    refuse = true;
    kv.setItem(key("session.v1"), "{\"token\":\"c\"}");
    await mirror.flush();
    expect(told).toHaveLength(2);
  });
});

describe("a keychain that cannot be read at start", () => {
  it("is told, and the rest of the preferences still come back", async () => {
    const kv = memoryKV();
    const b: MirrorBackend = {
      ...backend({ [key("theme.v1")]: "dark" }).b,
      secretGet: async () => { throw "keychain read failed: the keychain item is locked"; },
    };
    const told: unknown[] = [];
    expect(await restorePrefs(kv, b, 4000, (err) => told.push(err))).toBe(true);
    expect(told).toEqual(["keychain read failed: the keychain item is locked"]);
    expect(keychainReadNotice(told[0]).body).toContain("Sign in again");
    expect(kv.getItem(key("theme.v1"))).toBe("dark");
  });
});

describe("the keychain notices", () => {
  it("say what a refused or cancelled keychain means in the program's words, never the keychain's", () => {
    const answers = [
      'keychain write failed: Object does not exist at path "/org/freedesktop/secrets/collection/login"',
      "keychain write failed: Cannot create an item in a locked collection",
      "org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.secrets was not provided",
    ];
    for (const answer of answers) {
      const write = keychainNotice(answer);
      expect(write.body).toContain("You stay signed in while Orvanta runs");
      expect(write.body).toContain("at the next start you sign in again");
      for (const n of [write, keychainReadNotice(answer)]) {
        expect(n.body).not.toMatch(/freedesktop|DBus|collection|Object does not exist/);
      }
    }
  });
});
