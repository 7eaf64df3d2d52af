import { describe, expect, it } from "vitest";
import {
  calendarHours, key, migratePrefs, MIRRORED_KEYS, mirrorSnapshot, parseSession, readPref, windowKey, writePref,
} from "./prefs";
import { memoryKV } from "../lib/memoryKV";

describe("preference encoding", () => {
  it("stores a switch on by default as 0 while off and removes it when on again", () => {
    const kv = memoryKV();
    writePref(kv, "desktopNotifications", false);
    expect(kv.data.get("paperloom.desktop-notifications.v1")).toBe("0");
    expect(readPref(kv, "desktopNotifications")).toBe(false);
    writePref(kv, "desktopNotifications", true);
    expect(kv.data.has("paperloom.desktop-notifications.v1")).toBe(false);
  });

  it("stores a switch off by default as 1 while on", () => {
    const kv = memoryKV();
    writePref(kv, "appLockEnabled", true);
    expect(kv.data.get("paperloom.app-lock-enabled.v1")).toBe("1");
  });

  it.each([
    ["99", 50],
    ["abc", 15],
    ["0", 1],
    ["7.6", 8],
    [null, 15],
  ])("max-mounted-tabs %s reads as %d", (raw, want) => {
    const kv = memoryKV(raw === null ? {} : { "paperloom.max-mounted-tabs.v1": raw });
    expect(readPref(kv, "maxMountedTabs")).toBe(want);
  });

  it("reads a choice outside its list as the default", () => {
    expect(readPref(memoryKV({ "paperloom.theme.v1": "sepia" }), "theme")).toBe("system");
    expect(readPref(memoryKV({ "paperloom.theme.v1": "dark" }), "theme")).toBe("dark");
  });

  it("holds the day end after the start", () => {
    const kv = memoryKV({ "paperloom.calendar-day-start-hour.v1": "9", "paperloom.calendar-day-end-hour.v1": "7" });
    expect(calendarHours(kv)).toEqual({ start: 9, end: 10 });
  });

  it("suffixes per-window keys outside window main", () => {
    expect(windowKey("library-tabs.v1", "main")).toBe("paperloom.library-tabs.v1");
    expect(windowKey("library-tabs.v1", "main-2")).toBe("paperloom.library-tabs.v1::main-2");
  });

  it("mirrors 58 keys", () => {
    expect(MIRRORED_KEYS).toHaveLength(58);
    expect(new Set(MIRRORED_KEYS).size).toBe(58);
  });
});

describe("migration", () => {
  it("removes retired keys and folds the old setup-guidance flag", () => {
    const kv = memoryKV({
      "paperloom.compact-bar.v1": "1",
      "paperloom.feature-flags.v1": JSON.stringify({ showSetupGuidance: false }),
    });
    migratePrefs(kv);
    expect([...kv.data.entries()]).toEqual([["paperloom.show-setup-guidance.v1", "0"]]);
  });
});

describe("mirror snapshot", () => {
  it("never carries a provider's api key and leaves out unreadable assistant settings", () => {
    const kv = memoryKV({
      [key("ai-settings.v2")]: JSON.stringify({ providers: [{ id: "a", apiKey: "sk-secret" }], model: "m" }),
      [key("theme.v1")]: "dark",
      [key("session.v1")]: "{}",
    });
    const snap = mirrorSnapshot(kv);
    expect(JSON.parse(snap[key("ai-settings.v2")])).toEqual({ providers: [{ id: "a", apiKey: "" }], model: "m" });
    expect(snap[key("theme.v1")]).toBe("dark");
    expect(snap[key("session.v1")]).toBeUndefined();
    kv.setItem(key("ai-settings.v2"), "{nope");
    expect(mirrorSnapshot(kv)[key("ai-settings.v2")]).toBeUndefined();
  });
});

describe("session", () => {
  it("reads a value without emailVerified as signed out", () => {
    expect(parseSession(JSON.stringify({ token: "t", expiresAt: 1, user: { email: "a@b.c" } }))).toBeNull();
    expect(parseSession(JSON.stringify({ token: "t", expiresAt: 1, emailVerified: true, user: { email: "a@b.c" } })))
      .not.toBeNull();
  });
});

describe("the assistant's settings", () => {
  const older = JSON.stringify({ active: "openai", providers: { openai: { baseUrl: "", model: "gpt-x", fallbackModels: [], hasKey: true } }, persona: "research" });
  it.each([
    { name: "ai-settings.v1", stored: { "paperloom.ai-settings.v1": older } },
    { name: "assistant.v1", stored: { "paperloom.assistant.v1": older } },
    { name: "both older names, v1 first", stored: { "paperloom.ai-settings.v1": older, "paperloom.assistant.v1": JSON.stringify({ active: "ollama" }) } },
  ])("move once from $name into ai-settings.v2", ({ stored }) => {
    const kv = memoryKV();
    for (const [k, v] of Object.entries(stored)) kv.setItem(k, v);
    migratePrefs(kv);
    expect(readPref(kv, "assistant")).toMatchObject({ active: "openai", providers: { openai: { model: "gpt-x", hasKey: true } } });
    expect([...kv.data.keys()]).toEqual(["paperloom.ai-settings.v2"]);
    expect(mirrorSnapshot(kv)["paperloom.ai-settings.v2"]).toBe(kv.getItem("paperloom.ai-settings.v2"));
  });

  it("keeps ai-settings.v2 when it is there and drops the older names", () => {
    const kv = memoryKV();
    kv.setItem("paperloom.ai-settings.v2", JSON.stringify({ active: "anthropic", providers: {}, persona: "research" }));
    kv.setItem("paperloom.ai-settings.v1", older);
    migratePrefs(kv);
    expect(readPref(kv, "assistant").active).toBe("anthropic");
    expect([...kv.data.keys()]).toEqual(["paperloom.ai-settings.v2"]);
  });

  it("are written under ai-settings.v2", () => {
    const kv = memoryKV();
    writePref(kv, "assistant", { active: "openai", providers: {}, persona: "research" });
    expect([...kv.data.keys()]).toEqual(["paperloom.ai-settings.v2"]);
  });
});
