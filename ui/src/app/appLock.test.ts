import { describe, expect, it } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { guardVisibility, locksAfter } from "./appLock";

function fakeDoc() {
  const t = new EventTarget() as EventTarget & { visibilityState: string };
  t.visibilityState = "visible";
  return t;
}

describe("the app lock in the background", () => {
  it.each([
    ["immediate", 0, true], ["1m", 59_999, false], ["1m", 60_000, true], [null, 60_000, true], ["5m", 299_000, false], ["5m", 300_000, true],
  ] as const)("grace %s, hidden %i ms: locks %s", (grace, hidden, locks) => {
    const kv = memoryKV({ [key("app-lock-enabled.v1")]: "1", ...(grace && grace !== "1m" ? { [key("app-lock-grace.v1")]: grace } : {}) });
    expect(locksAfter(kv, hidden)).toBe(locks);
  });

  it("never locks while the lock is off", () => {
    expect(locksAfter(memoryKV({ [key("app-lock-grace.v1")]: "immediate" }), 10 ** 9)).toBe(false);
  });

  it("covers the content while hidden, locks on return after the grace time, and keeps the window secure while both are on", () => {
    const kv = memoryKV({ [key("app-lock-enabled.v1")]: "1" });
    const doc = fakeDoc();
    let now = 0;
    const seen: string[] = [];
    const off = guardVisibility({ kv, now: () => now, lock: () => seen.push("lock"), cover: (on) => seen.push(`cover ${on}`), secure: (on) => seen.push(`secure ${on}`) }, doc as unknown as Document);
    const flip = (state: string, at: number) => { now = at; doc.visibilityState = state; doc.dispatchEvent(new Event("visibilitychange")); };
    flip("hidden", 1000);
    flip("visible", 30_000);
    flip("hidden", 40_000);
    flip("visible", 100_000);
    expect(seen).toEqual(["secure true", "cover true", "cover false", "cover true", "cover false", "lock"]);
    off();
    // Without the privacy cover nothing is covered, and the window is not kept secure.
    kv.setItem(key("app-lock-privacy.v1"), "0");
    const seen2: string[] = [];
    guardVisibility({ kv, now: () => now, lock: () => seen2.push("lock"), cover: (on) => seen2.push(`cover ${on}`), secure: (on) => seen2.push(`secure ${on}`) }, doc as unknown as Document);
    flip("hidden", 0);
    flip("visible", 10);
    expect(seen2).toEqual(["secure false", "cover false"]);
  });
});
