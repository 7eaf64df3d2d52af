// The native copy of the preferences: restored on a first start (or after the
// web view's storage was cleared), and kept up to date by a debounced flush.
import { MIRRORED_KEYS, mirrorSnapshot, SECRET_KEYS, type KV } from "../formats/prefs";

export interface MirrorBackend {
  getPrefs(): Promise<string | null>;
  setPrefs(json: string): Promise<unknown>;
  secretGet(key: string): Promise<string | null>;
  secretSet(key: string, value: string): Promise<unknown>;
  secretDelete(key: string): Promise<unknown>;
}

const ALL_KEYS = [...MIRRORED_KEYS, ...SECRET_KEYS];

// Runs only when none of the keys has a value; gives up waiting after 4 s.
export async function restorePrefs(kv: KV, backend: MirrorBackend, timeoutMs = 4000): Promise<boolean> {
  if (ALL_KEYS.some((k) => kv.getItem(k) !== null)) return false;
  const secrets = Promise.all(SECRET_KEYS.map(async (k) => {
    try {
      const v = await backend.secretGet(k);
      if (typeof v === "string" && v !== "" && kv.getItem(k) === null) kv.setItem(k, v);
    } catch {
      // Left empty.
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

export class PrefsMirror {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private lastSent: string | null = null;
  private lastSecrets = new Map<string, string | null>();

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
      } catch {
        // Tried again at the next flush.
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
