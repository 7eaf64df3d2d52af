// The tabs of this window, kept in local storage per window.
import { readPref, safeGet, windowKey, type KV } from "../formats/prefs";
import * as S from "../formats/splits";
import * as T from "../formats/tabs";
import { uuid } from "../lib/ids";
import { Store } from "../lib/store";
import { recordAccess } from "./accessCounts";
import { recordActivity } from "./activityLog";

export interface SpaceEditor {
  path: string;
  add(pane: S.PaneRef): void;
  rename(): void;
  saveAs(): void;
  duplicate(): void;
}

// A group of commands that the page of a tab offers the command palette while it
// is mounted. The place orders the groups: space -10, surface 0, kind 10, tab 20.
export interface ContextCommand {
  title: string;
  // Extra words the palette's search finds it by.
  keywords?: string;
  run: () => void;
}
export interface ContextGroup {
  place: number;
  title: string;
  commands: ContextCommand[];
}

export class TabsStore {
  readonly store: Store<T.TabState>;
  // The window's temporary splits, by id.
  readonly splits: Store<S.Splits>;
  private readonly storageKey: string;
  private readonly splitsKey: string;
  // The library the window's tabs were opened in, kept beside them.
  private readonly ownerKey: string;
  private owner: string | null;
  private lastWritten: string | null = null;
  private lastSplits: string | null = null;
  private pending = false;
  // The pages of the saved spaces that are mounted, by tab id: the palette and
  // the pickers edit a space through its page, which owns the file's edits.
  readonly spaceEditors = new Map<string, SpaceEditor>();
  // How a tab is titled, for the panes of a split; the workspace view sets it.
  titleOf: (t: Pick<T.Tab, "kind" | "entityKey">) => string = (t) => T.tabTitleFallback(t.kind, t.entityKey);
  // The command groups of the mounted pages, by tab id (app/contextCommands.ts).
  readonly contextCommands = new Map<string, { order: number; groups: ContextGroup[] }[]>();
  // Told of every tab that is made (not one activated again), with its kind.
  onTabMade: ((kind: T.TabKind) => void) | null = null;

  constructor(private readonly kv: KV, label: string) {
    this.storageKey = windowKey("library-tabs.v1", label);
    this.splitsKey = windowKey("splits.v1", label);
    const raw = safeGet(kv, this.storageKey);
    this.lastWritten = raw;
    this.lastSplits = safeGet(kv, this.splitsKey);
    this.ownerKey = windowKey("library-tabs-root.v1", label);
    this.owner = safeGet(kv, this.ownerKey);
    const tabs = T.parseTabs(raw, readPref(kv, "maxMountedTabs"));
    const splits = S.parseSplits(this.lastSplits);
    // A split tab whose split was lost cannot show anything.
    const orphaned = tabs.tabs.filter((t) => S.isSplitTab(t) && !splits[S.splitIdOf(t.entityKey)]);
    this.store = new Store(orphaned.reduce((st, t) => T.closeTab(st, t.id), tabs));
    this.splits = new Store(S.tidySplits(this.store.get(), splits));
    this.store.subscribe(() => this.schedulePersist());
    this.splits.subscribe(() => this.schedulePersist());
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
    const splits = S.tidySplits(this.store.get(), this.splits.get());
    const splitsText = Object.keys(splits).length ? S.serializeSplits(splits) : null;
    try {
      if (text !== this.lastWritten) {
        this.kv.setItem(this.storageKey, text);
        this.lastWritten = text;
      }
      if (splitsText !== this.lastSplits) {
        if (splitsText === null) this.kv.removeItem(this.splitsKey);
        else this.kv.setItem(this.splitsKey, splitsText);
        this.lastSplits = splitsText;
      }
    } catch {
      // A full storage keeps the tabs for this run.
    }
  }

  private world(fn: (w: S.SplitWorld) => S.SplitWorld): void {
    const before = { tabs: this.store.get(), splits: this.splits.get() };
    const after = fn(before);
    this.splits.set(S.tidySplits(after.tabs, after.splits));
    this.store.set(after.tabs);
  }

  // A tab belongs to the library it was opened in. Switching the window to
  // another library puts the tabs away under their own library and brings back
  // the ones last open in the other (or only its Library tab).
  useLibrary(root: string): void {
    if (this.owner === root) return;
    const previous = this.owner;
    this.owner = root;
    try {
      this.kv.setItem(this.ownerKey, root);
    } catch {
      // Kept for this run.
    }
    // Tabs stored before they knew their library stay with the first one opened.
    if (previous === null) return;
    this.persist();
    const stash = (r: string) => `${this.storageKey}::${encodeURIComponent(r)}`;
    const stashSplits = (r: string) => `${this.splitsKey}::${encodeURIComponent(r)}`;
    try {
      this.kv.setItem(stash(previous), T.serializeTabs(this.store.get()));
      const splits = S.tidySplits(this.store.get(), this.splits.get());
      if (Object.keys(splits).length) this.kv.setItem(stashSplits(previous), S.serializeSplits(splits));
      else this.kv.removeItem(stashSplits(previous));
    } catch {
      // A full storage loses the put-away tabs, never the open ones.
    }
    const raw = safeGet(this.kv, stash(root));
    let tabs = raw ? T.parseTabs(raw, readPref(this.kv, "maxMountedTabs")) : T.emptyTabs(readPref(this.kv, "maxMountedTabs"));
    const splits = S.parseSplits(safeGet(this.kv, stashSplits(root)));
    tabs = tabs.tabs.filter((t) => S.isSplitTab(t) && !splits[S.splitIdOf(t.entityKey)]).reduce((st, t) => T.closeTab(st, t.id), tabs);
    if (tabs.tabs.length === 0) tabs = T.openTab(tabs, "home", "papers", { preview: false });
    this.splits.set(S.tidySplits(tabs, splits));
    this.store.set(tabs);
  }

  // ---- groups ----
  newGroup(tabIds: string[], name = "", color?: T.GroupColor): string | null {
    let id: string | null = null;
    this.store.set((s) => {
      const r = T.createGroup(s, tabIds, { name, color });
      id = r.groupId;
      return r.state;
    });
    return id;
  }
  updateGroup(groupId: string, patch: Partial<Pick<T.TabGroup, "name" | "color">>): void {
    this.store.set((s) => T.updateGroup(s, groupId, patch));
  }
  toggleCollapsed(groupId: string): void {
    this.store.set((s) => T.setCollapsed(s, groupId, !s.groups.find((g) => g.id === groupId)?.collapsed));
  }
  addToGroup(tabId: string, groupId: string): void {
    this.store.set((s) => T.addToGroup(s, tabId, groupId));
  }
  removeFromGroup(tabId: string): void {
    this.store.set((s) => T.removeFromGroup(s, tabId));
  }
  move(tabId: string, beforeId: string): void {
    this.store.set((s) => T.moveTab(s, tabId, beforeId));
  }
  ungroup(groupId: string): void {
    this.store.set((s) => T.ungroup(s, groupId));
  }
  closeGroup(groupId: string): void {
    this.store.set((s) => T.closeGroup(s, groupId));
  }

  // ---- splits ----
  splitWith(tabId: string, other: { kind: T.TabKind; entityKey: string }): void {
    this.world((w) => S.splitWith(w, tabId, other, { title: this.titleOf }));
  }
  separate(tabId: string): void {
    this.world((w) => S.separate(w, tabId));
  }
  closePane(tabId: string, widgetId: string): void {
    this.world((w) => S.closePane(w, tabId, widgetId));
  }
  // A new temporary space holding one widget (a seeded window's first space).
  openSplitOf(widget: S.Split["widgets"][number], now = Date.now()): void {
    const split: S.Split = { type: "paperloom/space", version: 1, id: uuid(), name: "Split", widgets: [widget], layout: { direction: "row", sizes: [1] }, createdAt: now, updatedAt: now };
    this.world((w) => ({ splits: { ...w.splits, [split.id]: split }, tabs: T.openTab(w.tabs, "space", S.TEMP_PREFIX + split.id, { preview: false, now }) }));
  }
  updateSplit(id: string, fn: (d: S.Split) => S.Split): void {
    this.splits.set((all) => (all[id] ? { ...all, [id]: fn(all[id]) } : all));
  }
  // The tab of a split now shows the space file it was saved as.
  pointTo(tabId: string, kind: T.TabKind, entityKey: string): void {
    this.world((w) => ({
      ...w,
      tabs: { ...w.tabs, tabs: w.tabs.tabs.map((t) => (t.id === tabId ? { ...t, kind, entityKey, remountNonce: t.remountNonce + 1 } : t)) },
    }));
  }

  // Set by the window routing: answers true when another window takes the
  // entity, and nothing opens here (app/windowRouting.ts).
  route: ((kind: T.TabKind, entityKey: string, opts: T.OpenOptions) => boolean) | null = null;

  open(kind: T.TabKind, entityKey: string, opts: T.OpenOptions = {}): void {
    if (recordAccess(this.kv, kind, entityKey)) recordActivity(this.kv);
    const here = this.store.get().tabs.some((t) => t.kind === kind && t.entityKey === entityKey);
    if (!here && this.route?.(kind, entityKey, opts)) return;
    this.openHere(kind, entityKey, opts);
  }
  openHere(kind: T.TabKind, entityKey: string, opts: T.OpenOptions = {}): void {
    const before = new Set(this.store.get().tabs.map((t) => t.id));
    this.store.set((s) => T.openTab(s, kind, entityKey, opts));
    const made = this.store.get().tabs.some((t) => !before.has(t.id));
    if (made) this.onTabMade?.(kind);
  }
  // Closes a tab without keeping it in the closed-tab history (a tab moved away).
  closeUnrecorded(id: string): void {
    this.world((w) => ({ ...w, tabs: { ...T.closeTab(w.tabs, id), closedTabs: w.tabs.closedTabs } }));
  }
  activate(id: string): void {
    this.store.set((s) => T.activate(s, id));
  }
  close(id: string): void {
    this.world((w) => ({ ...w, tabs: T.closeTab(w.tabs, id) }));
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
  reopenAt(index: number): void {
    this.store.set((s) => T.reopenClosedAt(s, index));
  }
  cycle(step: 1 | -1): void {
    this.store.set((s) => T.cycle(s, step));
  }
  switchTo(n: number): void {
    const t = T.visibleTabs(this.store.get())[n - 1];
    if (t) this.activate(t.id);
  }
  keepOpen(id: string): void {
    this.store.set((s) => T.keepOpen(s, id));
  }
  // The user changed what the tab shows: a temporary tab becomes a kept one,
  // so that opening the next item does not throw the work away.
  edited(id: string): void {
    if (this.store.get().tabs.some((t) => t.id === id && t.preview)) this.keepOpen(id);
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
