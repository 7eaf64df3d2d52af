import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readPref, writePref } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { SETTINGS_CHANGED, SettingsBroadcast, SHARED_SETTING_NAMES, type BroadcastPort } from "./settingsBroadcast";

// Windows joined by one event bus over one shared storage, as the shell does.
function bus() {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const sent: unknown[] = [];
  const port = (label: string): BroadcastPort => ({
    label,
    emit(event, payload) {
      sent.push(payload);
      for (const h of handlers.get(event) ?? []) h(structuredClone(payload));
    },
    listen<T>(event: string, h: (p: T) => void) {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      const f = h as (p: unknown) => void;
      set.add(f);
      return () => set.delete(f);
    },
  });
  return { port, sent };
}

describe("settings broadcast", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("tells the other windows once, 120 ms after the last change, and they read again without answering", () => {
    const storage = memoryKV();
    const { port, sent } = bus();
    const seen: Record<string, string[]> = { main: [], "main-2": [] };
    const windows = Object.keys(seen).map((label) => {
      const b = new SettingsBroadcast(port(label), () => seen[label].push(readPref(storage, "theme")));
      b.start();
      return { b, kv: b.observe(storage) };
    });
    writePref(windows[0].kv, "theme", "dark");
    vi.advanceTimersByTime(60);
    writePref(windows[0].kv, "maxMountedTabs", 20);
    vi.advanceTimersByTime(119);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([{ from: "main" }]);
    expect(seen).toEqual({ main: [], "main-2": ["dark"] });
    // The receiver's own reading writes nothing back.
    vi.advanceTimersByTime(1000);
    expect(sent).toHaveLength(1);
  });

  it.each([
    ["a key outside the shared set", (kv: ReturnType<typeof memoryKV>) => kv.setItem("paperloom.library-tabs.v1", "{}")],
    ["a write of the value already there", (kv: ReturnType<typeof memoryKV>) => kv.setItem("paperloom.theme.v1", "dark")],
    ["removing an absent key", (kv: ReturnType<typeof memoryKV>) => kv.removeItem("paperloom.font.v1")],
  ])("stays quiet for %s", (_name, write) => {
    const storage = memoryKV({ "paperloom.theme.v1": "dark" });
    const { port, sent } = bus();
    const b = new SettingsBroadcast(port("main"), () => {});
    b.start();
    write(b.observe(storage) as ReturnType<typeof memoryKV>);
    vi.advanceTimersByTime(500);
    expect(sent).toEqual([]);
  });

  it("ignores its own echo and malformed messages", () => {
    const { port } = bus();
    const reload = vi.fn();
    const me = port("main");
    new SettingsBroadcast(me, reload).start();
    for (const p of [{ from: "main" }, null, {}, { from: 7 }]) me.emit(SETTINGS_CHANGED, p);
    expect(reload).not.toHaveBeenCalled();
  });

  it("covers the application lock and appearance keys", () => {
    for (const n of ["app-lock-enabled.v1", "app-lock-biometric.v1", "theme.v1", "heading-font.v1", "nav-side.v1"])
      expect(SHARED_SETTING_NAMES).toContain(n);
    expect(new Set(SHARED_SETTING_NAMES).size).toBe(SHARED_SETTING_NAMES.length);
  });
});
