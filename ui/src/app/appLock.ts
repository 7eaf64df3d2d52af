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
