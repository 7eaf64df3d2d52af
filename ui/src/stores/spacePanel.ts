// The side pane, kept in local storage so that it comes back as it was.
import { key, safeGet, type KV } from "../formats/prefs";
import * as P from "../formats/spacePanel";
import { Store } from "../lib/store";
import type { TabsStore } from "./tabs";

export const SPACE_PANEL_KEY = key("space-panel.v1");

export class SpacePanelStore {
  readonly store: Store<P.SpacePanel>;

  constructor(private readonly kv: KV, private readonly tabs: TabsStore) {
    this.store = new Store(P.parseSpacePanel(safeGet(kv, SPACE_PANEL_KEY)));
    this.store.subscribe(() => this.persist());
  }

  private persist(): void {
    const text = P.serializeSpacePanel(this.store.get());
    try {
      if (text === null) this.kv.removeItem(SPACE_PANEL_KEY);
      else this.kv.setItem(SPACE_PANEL_KEY, text);
    } catch {
      // A full storage keeps the pane for this run.
    }
  }

  // "Move to side pane": the tab leaves the bar for the pane; whatever the pane
  // showed before comes back as a tab, so nothing is lost. False when the tab
  // cannot move (a temporary split).
  moveTab(tabId: string): boolean {
    const tab = this.tabs.store.get().tabs.find((t) => t.id === tabId);
    if (!tab || !P.canPin(tab)) return false;
    const { panel, previous } = P.pin(this.store.get(), tab);
    this.store.set(panel);
    if (previous) this.tabs.open(previous.kind, previous.entityKey, { preview: false });
    this.tabs.close(tabId);
    return true;
  }

  // Shows an entity in the pane without a tab of its own ("Open in side pane").
  show(view: P.PinnedView): void {
    const { panel, previous } = P.pin(this.store.get(), view);
    this.store.set(panel);
    if (previous) this.tabs.open(previous.kind, previous.entityKey, { preview: false });
  }

  // Back among the tabs: the pane empties and closes.
  toTabs(): void {
    const view = P.pinnedTab(this.store.get());
    this.store.set((p) => P.unpin(p));
    if (view) this.tabs.open(view.kind, view.entityKey, { preview: false });
  }

  toggle(): void {
    this.store.set((p) => ({ ...p, open: !p.open }));
  }

  setOpen(open: boolean): void {
    this.store.set((p) => (p.open === open ? p : { ...p, open }));
  }

  setPlacement(placement: P.SpacePanel["placement"]): void {
    this.store.set((p) => ({ ...p, placement }));
  }

  resize(delta: number): void {
    this.store.set((p) => P.resize(p, delta));
  }
}
