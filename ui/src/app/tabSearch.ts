// "Search tabs": a quick switcher over the window's open tabs and its recently
// closed ones. Pure, so that the order can be checked without a page.
import { matchScore } from "../lib/match";
import { isHidden, TAB_KINDS, type Tab, type TabKind, type TabState } from "../formats/tabs";
import { splitKindLabel } from "../formats/splits";

export interface TabSearchItem {
  id: string;
  // An open tab is activated; a closed one is reopened from its history entry.
  state: "open" | "closed";
  kind: TabKind;
  entityKey: string;
  title: string;
  subtitle: string;
  tabId: string | null;
  closedIndex: number | null;
  active: boolean;
}

export interface TabSearchContext {
  title: (t: Pick<Tab, "kind" | "entityKey">) => string;
  groupName: (groupId: string) => string | null;
  now?: number;
}

export const MAX_TAB_SEARCH_ITEMS = 80;

function ago(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return "just now";
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h} h ago`;
  return `${Math.round(h / 24)} d ago`;
}

// Open tabs come most recently used first (the current one on top), so that
// Enter on the second row goes back to the previous tab; then the history,
// newest first, without entries whose tab is open again.
export function tabSearchItems(s: TabState, query: string, ctx: TabSearchContext): TabSearchItem[] {
  const now = ctx.now ?? Date.now();
  const rank = new Map(s.activationOrder.map((id, i) => [id, i]));
  const open = [...s.tabs].sort((a, b) => (rank.get(a.id) ?? Infinity) - (rank.get(b.id) ?? Infinity) || a.openedAt - b.openedAt);
  const items: TabSearchItem[] = open.map((t) => {
    const group = t.groupId ? ctx.groupName(t.groupId) : null;
    const parts = [splitKindLabel(t), group ? `Group ${group}` : null, t.pinned ? "Pinned" : null, isHidden(s, t) ? "Collapsed" : null, t.id === s.activeTabId ? "Current" : null];
    return {
      id: `open:${t.id}`, state: "open", kind: t.kind, entityKey: t.entityKey, title: ctx.title(t), subtitle: parts.filter(Boolean).join(" · "),
      tabId: t.id, closedIndex: null, active: t.id === s.activeTabId,
    };
  });
  const openKeys = new Set(s.tabs.map((t) => `${t.kind}\u0000${t.entityKey}`));
  s.closedTabs.forEach((c, i) => {
    if (openKeys.has(`${c.kind}\u0000${c.entityKey}`)) return;
    items.push({
      id: `closed:${i}:${c.kind}:${c.entityKey}`, state: "closed", kind: c.kind, entityKey: c.entityKey, title: ctx.title(c),
      subtitle: `${TAB_KINDS[c.kind].label} · closed ${ago(now - c.closedAt)}`, tabId: null, closedIndex: i, active: false,
    });
  });
  if (!query.trim()) return items.slice(0, MAX_TAB_SEARCH_ITEMS);
  return items
    .map((item, order) => ({ item, order, score: matchScore(query, item.title, `${item.subtitle} ${item.entityKey}`) }))
    .filter((x) => x.score > 0)
    .sort((a, b) => Math.floor(b.score / 1000) - Math.floor(a.score / 1000)
      || Number(a.item.state === "closed") - Number(b.item.state === "closed")
      || b.score - a.score || a.order - b.order)
    .slice(0, MAX_TAB_SEARCH_ITEMS)
    .map((x) => x.item);
}

// The row highlighted when the switcher opens: the previous tab, when there is one.
export function initialHighlight(items: TabSearchItem[], query: string): number {
  if (query.trim()) return 0;
  return items.length > 1 && items[0].active && items[1].state === "open" ? 1 : 0;
}
