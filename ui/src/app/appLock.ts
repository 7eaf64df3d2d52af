// The app lock while Orvanta is in the background: a privacy cover hides the
// content while the page is hidden, and coming back after the grace time locks.
import { readPref, type KV } from "../formats/prefs";

export const GRACE_MS = { immediate: 0, "1m": 60_000, "5m": 300_000 } as const;

export function graceMs(kv: KV): number {
  return GRACE_MS[readPref(kv, "appLockGrace")];
}

// Whether coming back after `hiddenMs` in the background locks the app.
export function locksAfter(kv: KV, hiddenMs: number): boolean {
  return readPref(kv, "appLockEnabled") && hiddenMs >= graceMs(kv);
}

export interface LockGuardDeps {
  kv: KV;
  now: () => number;
  lock: () => void;
  cover: (on: boolean) => void;
  // Tells the window whether it is kept out of screenshots (lock and cover both on).
  secure: (on: boolean) => void;
}

// Follows the page's visibility; answers the listener to remove.
export function guardVisibility(d: LockGuardDeps, doc: Document = document): () => void {
  let hiddenAt: number | null = null;
  let lastSecure: boolean | null = null;
  const syncSecure = () => {
    const on = readPref(d.kv, "appLockEnabled") && readPref(d.kv, "appLockPrivacyScreen");
    if (on !== lastSecure) {
      lastSecure = on;
      d.secure(on);
    }
  };
  const onChange = () => {
    syncSecure();
    if (doc.visibilityState === "hidden") {
      hiddenAt = d.now();
      if (readPref(d.kv, "appLockEnabled") && readPref(d.kv, "appLockPrivacyScreen")) d.cover(true);
      return;
    }
    d.cover(false);
    if (hiddenAt !== null && locksAfter(d.kv, d.now() - hiddenAt)) d.lock();
    hiddenAt = null;
  };
  syncSecure();
  doc.addEventListener("visibilitychange", onChange);
  return () => doc.removeEventListener("visibilitychange", onChange);
}

// The lock belongs to the running program, not to one window: an unlock in one
// window unlocks the others, a window opened later asks whether the program is
// unlocked, and locking one (Lock now, or the grace time) locks them all.
export const LOCK_EVENTS = { unlocked: "pl:app-unlocked", locked: "pl:app-locked", query: "pl:app-lock-query" } as const;

export interface SharedLockDeps {
  label: string;
  kv: KV;
  locked: () => boolean;
  setLocked: (on: boolean) => void;
  // Told each time this window's lock state changes.
  subscribe: (fn: () => void) => () => void;
  emit: (event: string, payload: { from: string }) => void;
  listen: (event: string, handler: (payload: { from?: unknown } | null) => void) => () => void;
}

export function shareLockState(d: SharedLockDeps): () => void {
  let last = d.locked();
  let remote = false;
  const apply = (on: boolean) => {
    if (d.locked() === on) return;
    remote = true;
    try {
      d.setLocked(on);
    } finally {
      remote = false;
    }
  };
  const fromOther = (p: { from?: unknown } | null) => !!p && typeof p.from === "string" && p.from !== d.label;
  const offs = [
    d.subscribe(() => {
      const now = d.locked();
      if (now === last) return;
      last = now;
      if (!remote) d.emit(now ? LOCK_EVENTS.locked : LOCK_EVENTS.unlocked, { from: d.label });
    }),
    d.listen(LOCK_EVENTS.unlocked, (p) => { if (fromOther(p)) apply(false); }),
    d.listen(LOCK_EVENTS.locked, (p) => { if (fromOther(p) && readPref(d.kv, "appLockEnabled")) apply(true); }),
    d.listen(LOCK_EVENTS.query, (p) => { if (fromOther(p) && !d.locked()) d.emit(LOCK_EVENTS.unlocked, { from: d.label }); }),
  ];
  if (last) d.emit(LOCK_EVENTS.query, { from: d.label });
  return () => offs.forEach((off) => off());
}
