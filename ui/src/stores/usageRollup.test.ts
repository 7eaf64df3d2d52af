import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { addMove, addSeconds, dayOf, noteMemory, readRollup, readSystemWeek, startRollups, WEEK_MS, weeklyLibrary, type RollupDeps } from "./usageRollup";

const DAY = 86_400_000;
const MB = 1024 * 1024;
// Noon of a local day, far from a day's edge.
const NOON = new Date(2026, 5, 10, 12, 0, 0).getTime();

describe("the day's roll-up", () => {
  it("adds seconds per kind and moves between kinds, and sends a finished day once the next begins", () => {
    const kv = memoryKV();
    const sent: [string, unknown][] = [];
    const emit = (t: string, p: unknown) => void sent.push([t, p]);
    addSeconds(kv, NOON, "paper", 30, emit);
    addSeconds(kv, NOON + 1000, "paper", 12.5, emit);
    addMove(kv, NOON + 2000, "paper", "note", emit);
    addMove(kv, NOON + 3000, "paper", "note", emit);
    addSeconds(kv, NOON + 4000, "note", 60, emit);
    expect(readRollup(kv)).toEqual({ day: dayOf(NOON), seconds: { paper: 42.5, note: 60 }, moves: { "paper>note": 2 } });
    expect(sent).toEqual([]);
    addSeconds(kv, NOON + DAY, "space", 30, emit);
    expect(sent).toEqual([["usage_rollup", { day: dayOf(NOON), seconds: { paper: 42.5, note: 60 }, moves: { "paper>note": 2 } }]]);
    expect(readRollup(kv)).toEqual({ day: dayOf(NOON + DAY), seconds: { space: 30 }, moves: {} });
  });

  it("reads a damaged value as no roll-up", () => {
    for (const raw of ["{", "[]", "7", JSON.stringify({ seconds: {} })]) {
      const kv = memoryKV();
      kv.setItem(key("usage-rollup.v1"), raw);
      expect(readRollup(kv)).toBeNull();
    }
  });
});

describe("the weekly library snapshot", () => {
  it("is sent at first and then once every 7 days, with the disk the library takes", async () => {
    const kv = memoryKV();
    const sent: [string, unknown][] = [];
    const emit = (t: string, p: unknown) => void sent.push([t, p]);
    const counts = { papers: 12, notes: 4, canvases: 1, boards: 2, spaces: 3 };
    const disk = async () => ({ contentBytes: 5000, historyBytes: 700, files: 9, complete: true });
    expect(await weeklyLibrary(kv, NOON, "/lib", counts, disk, emit)).toBe(true);
    expect(await weeklyLibrary(kv, NOON + WEEK_MS - 1, "/lib", counts, disk, emit)).toBe(false);
    expect(await weeklyLibrary(kv, NOON + WEEK_MS, "/lib", counts, async () => { throw "gone"; }, emit)).toBe(true);
    expect(sent).toEqual([
      ["library_snapshot", { ...counts, content_bytes: 5000, history_bytes: 700 }],
      ["library_snapshot", counts],
    ]);
    expect(kv.getItem(key("library-weekly.v1"))).toBe(String(NOON + WEEK_MS));
  });
});

describe("the weekly system report", () => {
  it("counts the memory bands of a week and sends them with the peak when the week is over", () => {
    const kv = memoryKV();
    const sent: [string, unknown][] = [];
    const emit = (t: string, p: unknown) => void sent.push([t, p]);
    noteMemory(kv, NOON, 300 * MB, emit);
    noteMemory(kv, NOON + DAY, 320 * MB, emit);
    noteMemory(kv, NOON + 2 * DAY, 1500 * MB, emit);
    expect(readSystemWeek(kv)).toEqual({ since: NOON, bands: { "250-500MB": 2, "1-2GB": 1 }, peak: 1500 * MB });
    expect(sent).toEqual([]);
    noteMemory(kv, NOON + WEEK_MS, 100 * MB, emit);
    expect(sent).toEqual([["system_weekly", { bands: { "250-500MB": 2, "1-2GB": 1 }, usual: "250-500MB", peak: "1-2GB" }]]);
    expect(readSystemWeek(kv)).toEqual({ since: NOON + WEEK_MS, bands: { "0-250MB": 1 }, peak: 100 * MB });
  });
});

describe("the roll-up loop", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function loop(over: Partial<RollupDeps> = {}) {
    const kv = memoryKV();
    let now = NOON;
    let kind: string | null = "paper";
    let tabsChanged = () => {};
    let input = () => {};
    const state = { consent: true, focused: true, visible: true };
    const sent: [string, unknown][] = [];
    const stop = startRollups({
      kv, now: () => now, consent: () => state.consent, emit: (t, p) => void sent.push([t, p]),
      activeKind: () => kind, onTabs: (fn) => { tabsChanged = fn; return () => {}; }, onInput: (fn) => { input = fn; return () => {}; },
      focused: () => state.focused, visible: () => state.visible, library: () => null,
      diskUsage: async () => ({ contentBytes: 0, historyBytes: 0 }), ...over,
    });
    const advance = (ms: number) => { now += ms; vi.advanceTimersByTime(ms); };
    const sleep = (ms: number) => { now += ms; };
    const switchTo = (k: string | null) => { kind = k; tabsChanged(); };
    return { kv, state, sent, stop, advance, sleep, switchTo, touch: () => input() };
  }

  it("counts focused, visible use per kind, and switches between kinds as moves", () => {
    const l = loop();
    l.advance(30_000);
    l.switchTo("note");
    l.advance(30_000);
    l.state.visible = false;
    l.advance(30_000);
    l.state.visible = true;
    l.state.focused = false;
    l.advance(30_000);
    l.state.focused = true;
    l.switchTo("paper");
    l.switchTo(null);
    l.switchTo("space");
    expect(readRollup(l.kv)).toEqual({ day: dayOf(NOON), seconds: { paper: 30, note: 30 }, moves: { "paper>note": 1, "note>paper": 1 } });
    l.stop();
  });

  it("stops counting 5 minutes after the last input, and counts a late slice as at most 60 s", () => {
    const l = loop();
    for (let i = 0; i < 10; i++) l.advance(30_000);
    expect(readRollup(l.kv)?.seconds).toEqual({ paper: 270 });
    l.touch();
    l.advance(30_000);
    expect(readRollup(l.kv)?.seconds).toEqual({ paper: 300 });
    // The machine slept: the next slice comes 150 s after the last one.
    l.touch();
    l.sleep(120_000);
    l.advance(30_000);
    expect(readRollup(l.kv)?.seconds).toEqual({ paper: 360 });
    l.stop();
  });

  it("keeps nothing without consent, and forgets what it kept when consent is withdrawn", () => {
    const l = loop();
    l.advance(30_000);
    expect(readRollup(l.kv)).not.toBeNull();
    l.state.consent = false;
    l.switchTo("note");
    l.advance(30_000);
    expect(l.kv.getItem(key("usage-rollup.v1"))).toBeNull();
    expect(l.sent).toEqual([]);
    l.stop();
  });

  it("sends the library snapshot from the loop while a library is open", async () => {
    const l = loop({ library: () => ({ root: "/lib", papers: 1, notes: 0, canvases: 0, boards: 0, spaces: 1 }) });
    l.advance(30_000);
    await vi.runOnlyPendingTimersAsync();
    await Promise.resolve();
    expect(l.sent.filter(([t]) => t === "library_snapshot")).toHaveLength(1);
    l.advance(30_000);
    await Promise.resolve();
    expect(l.sent.filter(([t]) => t === "library_snapshot")).toHaveLength(1);
    l.stop();
  });
});
