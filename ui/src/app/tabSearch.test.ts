import { describe, expect, it } from "vitest";
import { closeTab, createGroup, emptyTabs, openTab, reopenClosedAt, setCollapsed, type TabState } from "../formats/tabs";
import { initialHighlight, tabSearchItems } from "./tabSearch";

let n = 0;
const ids = () => `t${++n}`;
const titles: Record<string, string> = { p1: "Attention is all you need", p2: "Graph networks", f: "Thesis", papers: "All documents" };
const ctx = { title: (t: { entityKey: string }) => titles[t.entityKey] ?? t.entityKey, groupName: () => "Reading", now: 10 * 60_000 };

// Four tabs opened in turn, then the folder closed and the first paper used last.
function state(): TabState {
  let s = openTab(emptyTabs(), "home", "papers", { newId: ids, now: 1 });
  s = openTab(s, "paper", "p1", { newId: ids, preview: false, now: 2 });
  s = openTab(s, "paper", "p2", { newId: ids, preview: false, now: 3 });
  s = openTab(s, "folder", "f", { newId: ids, preview: false, now: 4 });
  s = closeTab(s, s.activeTabId!, 5 * 60_000);
  const p1 = s.tabs.find((t) => t.entityKey === "p1")!;
  return openTab(s, "paper", p1.entityKey);
}

describe("tab search", () => {
  it("lists open tabs most recently used first, then the history, and starts on the previous tab", () => {
    const items = tabSearchItems(state(), "", ctx);
    expect(items.map((i) => [i.state, i.entityKey])).toEqual([["open", "p1"], ["open", "p2"], ["open", "papers"], ["closed", "f"]]);
    expect(items[0].active).toBe(true);
    expect(items[0].subtitle).toBe("Document · Current");
    expect(items[3].subtitle).toBe("Folder · closed 5 min ago");
    expect(initialHighlight(items, "")).toBe(1);
    expect(initialHighlight(items.slice(0, 1), "")).toBe(0);
    expect(initialHighlight(items, "gr")).toBe(0);
  });

  it("filters by title, kind, group and key, open tabs before closed ones at the same strength", () => {
    let s = state();
    s = openTab(s, "paper", "graph-closed", { newId: ids, preview: false });
    s = closeTab(s, s.activeTabId!, 9 * 60_000);
    titles["graph-closed"] = "Graph theory notes";
    const found = tabSearchItems(s, "graph", ctx).map((i) => [i.state, i.entityKey]);
    expect(found).toEqual([["open", "p2"], ["closed", "graph-closed"]]);
    expect(tabSearchItems(s, "folder", ctx).map((i) => i.entityKey)).toEqual(["f"]);
    expect(tabSearchItems(s, "zzqx", ctx)).toEqual([]);
    // A grouped tab is found by its group, and a collapsed one says so.
    const g = createGroup(s, [s.tabs.find((t) => t.entityKey === "papers")!.id], { newId: () => "g1" });
    const collapsed = setCollapsed(g.state, "g1", true);
    const hit = tabSearchItems(collapsed, "reading", ctx);
    expect(hit.map((i) => i.entityKey)).toEqual(["papers"]);
    expect(hit[0].subtitle).toBe("Library · Group Reading · Collapsed");
  });

  it("leaves out history entries whose tab is open again, and reopens the chosen entry only", () => {
    let s = state();
    s = openTab(s, "home", "notes-graph", { newId: ids, preview: false });
    s = closeTab(s, s.activeTabId!, 8 * 60_000);
    s = openTab(s, "folder", "f", { newId: ids, preview: false });
    const items = tabSearchItems(s, "", ctx);
    expect(items.filter((i) => i.state === "closed").map((i) => i.entityKey)).toEqual(["notes-graph"]);
    const entry = items.find((i) => i.state === "closed")!;
    const reopened = reopenClosedAt(s, entry.closedIndex!, { newId: ids });
    expect(reopened.tabs.find((t) => t.id === reopened.activeTabId)?.entityKey).toBe("notes-graph");
    expect(reopened.closedTabs.map((c) => c.entityKey)).toEqual(s.closedTabs.filter((_, i) => i !== entry.closedIndex).map((c) => c.entityKey));
    expect(reopenClosedAt(s, 99)).toBe(s);
  });
});
