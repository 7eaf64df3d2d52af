import { describe, expect, it } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { guardVisibility, locksAfter, shareLockState } from "./appLock";
import { Store } from "../lib/store";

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

// Windows of one program on one event bus, which (like the shell's) hands every
// event to every window, the sender included.
function program(lockOn: boolean) {
  const kv = memoryKV({ [key("app-lock-enabled.v1")]: lockOn ? "1" : "0" });
  const handlers: { label: string; event: string; fn: (p: { from?: unknown } | null) => void }[] = [];
  const sent: [string, string][] = [];
  const windows = new Map<string, Store<{ locked: boolean }>>();
  const open = (label: string) => {
    const store = new Store({ locked: lockOn });
    windows.set(label, store);
    shareLockState({
      label, kv, locked: () => store.get().locked, setLocked: (on) => store.set({ locked: on }), subscribe: (fn) => store.subscribe(fn),
      emit: (event, payload) => { sent.push([label, event]); for (const h of [...handlers]) if (h.event === event) h.fn(payload); },
      listen: (event, fn) => { const h = { label, event, fn }; handlers.push(h); return () => handlers.splice(handlers.indexOf(h), 1); },
    });
    return store;
  };
  const states = () => Object.fromEntries([...windows].map(([l, st]) => [l, st.get().locked]));
  return { open, states, sent };
}

describe("one lock for the running program", () => {
  it("unlocks every window at once, and a window opened later asks instead of locking again", () => {
    const p = program(true);
    const main = p.open("main");
    p.open("main-2");
    expect(p.states()).toEqual({ main: true, "main-2": true });
    main.set({ locked: false });
    expect(p.states()).toEqual({ main: false, "main-2": false });
    p.open("main-3");
    expect(p.states()).toEqual({ main: false, "main-2": false, "main-3": false });
  });

  it("locks every window when one locks, and echoes no event back and forth", () => {
    const p = program(true);
    const main = p.open("main");
    const second = p.open("main-2");
    main.set({ locked: false });
    p.sent.length = 0;
    second.set({ locked: true });
    expect(p.states()).toEqual({ main: true, "main-2": true });
    expect(p.sent).toEqual([["main-2", "pl:app-locked"]]);
    // A window opened while all are locked stays locked.
    p.open("main-3");
    expect(p.states()["main-3"]).toBe(true);
  });

  it("with the lock off, another window's lock changes nothing here", () => {
    const p = program(false);
    const main = p.open("main");
    const second = p.open("main-2");
    second.set({ locked: true });
    expect(main.get().locked).toBe(false);
  });
});
