// The native copy of the preferences: restored on a first start (or after the
// web view's storage was cleared), and kept up to date by a debounced flush.
import { MIRRORED_KEYS, mirrorSnapshot, SECRET_KEYS, type KV } from "../formats/prefs";
import type { NoticeInput } from "./notices";

export interface MirrorBackend {
  getPrefs(): Promise<string | null>;
  setPrefs(json: string): Promise<unknown>;
  secretGet(key: string): Promise<string | null>;
  secretSet(key: string, value: string): Promise<unknown>;
  secretDelete(key: string): Promise<unknown>;
}

const ALL_KEYS = [...MIRRORED_KEYS, ...SECRET_KEYS];

// Runs only when none of the keys has a value; gives up waiting after 4 s.
// A keychain that would not answer (a cancelled unlock prompt, say) is told to
// onSecretError; the sign-in is then asked for again.
export async function restorePrefs(kv: KV, backend: MirrorBackend, timeoutMs = 4000,
  onSecretError?: (err: unknown) => void): Promise<boolean> {
  if (ALL_KEYS.some((k) => kv.getItem(k) !== null)) return false;
  const secrets = Promise.all(SECRET_KEYS.map(async (k) => {
    try {
      const v = await backend.secretGet(k);
      if (typeof v === "string" && v !== "" && kv.getItem(k) === null) kv.setItem(k, v);
    } catch (err) {
      onSecretError?.(err);
    }
  }));
  const prefs = (async () => {
    try {
      const text = await backend.getPrefs();
      if (typeof text !== "string") return;
      const parsed = JSON.parse(text) as Record<string, unknown>;
      const mirrored = new Set(MIRRORED_KEYS);
      for (const [k, v] of Object.entries(parsed ?? {})) {
        if (mirrored.has(k) && typeof v === "string" && kv.getItem(k) === null) kv.setItem(k, v);
      }
    } catch {
      // Left empty.
    }
  })();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<void>((resolve) => (timer = setTimeout(resolve, timeoutMs)));
  await Promise.race([Promise.all([secrets, prefs]), timeout]);
  clearTimeout(timer);
  return true;
}

// What the user reads when the system keychain would not give or take the
// sign-in: a cancelled prompt of the keyring lands here as well as a keyring that
// is missing, locked or refused. The keychain's own answer (D-Bus paths and
// error names) means nothing to the reader, so the notice says what it means
// for them in the program's words.
export function keychainReadNotice(_err: unknown): NoticeInput {
  return {
    level: "warning", source: "Keychain", key: "keychain-read",
    title: "The saved sign-in could not be read from the system keychain",
    body: "The keyring stayed locked or could not be reached. Sign in again; if the keyring asks to be unlocked, give its password to let Orvanta read it.",
  };
}

export function keychainNotice(_err: unknown): NoticeInput {
  return {
    level: "warning", source: "Keychain", key: "keychain-write",
    title: "Your sign-in was not saved in the system keychain",
    body: "The keyring's prompt was cancelled, or the keyring is locked or missing. You stay signed in while Orvanta runs, " +
      "and it tries again at the next change; at the next start you sign in again. " +
      "On a new desktop session the keyring asks for a password for its new login keyring: give one (or an empty one) to let Orvanta keep the sign-in.",
  };
}

export class PrefsMirror {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private lastSent: string | null = null;
  private lastSecrets = new Map<string, string | null>();
  // Told when the keychain refuses a secret, once until a write succeeds again.
  onSecretError: ((err: unknown) => void) | null = null;
  private secretFailing = false;

  constructor(private readonly kv: KV, private readonly backend: MirrorBackend, private readonly quietMs = 800) {
    // What the keychain holds at start counts as sent, so that a start writes nothing.
    for (const k of SECRET_KEYS) this.lastSecrets.set(k, kv.getItem(k));
  }

  schedule(): void {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => void this.flush(), this.quietMs);
  }

  async flush(): Promise<void> {
    clearTimeout(this.timer);
    const text = JSON.stringify(mirrorSnapshot(this.kv));
    if (text !== this.lastSent) {
      try {
        await this.backend.setPrefs(text);
        this.lastSent = text;
      } catch {
        // Tried again at the next flush.
      }
    }
    for (const k of SECRET_KEYS) {
      const v = this.kv.getItem(k);
      if (this.lastSecrets.get(k) === v) continue;
      try {
        if (v) await this.backend.secretSet(k, v);
        else await this.backend.secretDelete(k);
        this.lastSecrets.set(k, v);
        this.secretFailing = false;
      } catch (err) {
        // Tried again at the next flush; the user hears of it once.
        if (!this.secretFailing) this.onSecretError?.(err);
        this.secretFailing = true;
      }
    }
  }

  // Sees the writes of a mirrored or secret key and schedules a flush. A
  // browser's Storage takes an assigned property as an item (storage.setItem = f
  // stores the item "setItem"), so its methods are wrapped on the prototype, for
  // this storage object only.
  install(storage: Storage | KV): void {
    const watched = new Set(ALL_KEYS);
    const schedule = () => this.schedule();
    const isStorage = typeof Storage !== "undefined" && storage instanceof Storage;
    const target = (isStorage ? Object.getPrototypeOf(storage) : storage) as KV;
    const setItem = target.setItem;
    const removeItem = target.removeItem;
    target.setItem = function (this: KV, k: string, v: string) {
      setItem.call(this, k, v);
      if (this === storage && watched.has(k)) schedule();
    };
    target.removeItem = function (this: KV, k: string) {
      removeItem.call(this, k);
      if (this === storage && watched.has(k)) schedule();
    };
    if (isStorage) {
      // Left behind by the earlier wrapping, which stored its functions as items.
      for (const k of ["setItem", "removeItem"]) if (storage.getItem(k)?.includes("=>")) removeItem.call(storage, k);
    }
    this.schedule();
  }
}
