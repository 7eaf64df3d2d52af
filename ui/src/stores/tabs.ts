// The tabs of this window, kept in local storage per window.
import { readPref, safeGet, windowKey, type KV } from "../formats/prefs";
import * as T from "../formats/tabs";
import { Store } from "../lib/store";

export class TabsStore {
  readonly store: Store<T.TabState>;
  private readonly storageKey: string;
  private lastWritten: string | null = null;
  private pending = false;

  constructor(private readonly kv: KV, label: string) {
    this.storageKey = windowKey("library-tabs.v1", label);
    const raw = safeGet(kv, this.storageKey);
    this.lastWritten = raw;
    this.store = new Store(T.parseTabs(raw, readPref(kv, "maxMountedTabs")));
    this.store.subscribe(() => this.schedulePersist());
  }

  private schedulePersist(): void {
    if (this.pending) return;
    this.pending = true;
    const write = () => {
      this.pending = false;
      this.persist();
    };
    if (typeof document !== "undefined" && document.visibilityState === "hidden") write();
    else if (typeof requestAnimationFrame === "function") requestAnimationFrame(write);
    else setTimeout(write, 0);
  }

  persist(): void {
    const text = T.serializeTabs(this.store.get());
    if (text === this.lastWritten) return;
    try {
      this.kv.setItem(this.storageKey, text);
      this.lastWritten = text;
    } catch {
      // A full storage keeps the tabs for this run.
    }
  }

  open(kind: T.TabKind, entityKey: string, opts: T.OpenOptions = {}): void {
    this.store.set((s) => T.openTab(s, kind, entityKey, opts));
  }
  activate(id: string): void {
    this.store.set((s) => T.activate(s, id));
  }
  close(id: string): void {
    this.store.set((s) => T.closeTab(s, id));
  }
  closeActive(): void {
    const id = this.store.get().activeTabId;
    if (id) this.close(id);
  }
  closeOthers(id: string): void {
    this.store.set((s) => {
      let next = s;
      for (const t of s.tabs) if (t.id !== id && !t.pinned) next = T.closeTab(next, t.id);
      return T.activate(next, id);
    });
  }
  reopen(): void {
    this.store.set((s) => T.reopenClosed(s));
  }
  cycle(step: 1 | -1): void {
    this.store.set((s) => T.cycle(s, step));
  }
  switchTo(n: number): void {
    const t = T.ordered(this.store.get().tabs)[n - 1];
    if (t) this.activate(t.id);
  }
  keepOpen(id: string): void {
    this.store.set((s) => T.keepOpen(s, id));
  }
  togglePin(id: string): void {
    this.store.set((s) => T.togglePin(s, id));
  }
  reload(id: string): void {
    this.store.set((s) => ({ ...s, tabs: s.tabs.map((t) => (t.id === id ? { ...t, remountNonce: t.remountNonce + 1 } : t)) }));
  }
  active(): T.Tab | undefined {
    const s = this.store.get();
    return s.tabs.find((t) => t.id === s.activeTabId);
  }
}
