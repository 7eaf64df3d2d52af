import { describe, expect, it } from "vitest";
import {
  activate, addToGroup, barItems, closeGroup, closeTab, createGroup, cycle, cycleKind, emptyTabs, moveTab, openTab, ordered, parseTabs, removeFromGroup,
  reopenClosed, serializeTabs, setCollapsed, togglePin, ungroup, updateGroup, visibleTabs,
} from "./tabs";

let n = 0;
const ids = () => `t${++n}`;

describe("tabs", () => {
  it("activates the tab that already shows an entity", () => {
    let s = openTab(emptyTabs(), "paper", "p1", { newId: ids, preview: false });
    s = openTab(s, "home", "papers", { newId: ids });
    s = openTab(s, "paper", "p1", { newId: ids });
    expect(s.tabs).toHaveLength(2);
    expect(s.tabs.find((t) => t.id === s.activeTabId)?.entityKey).toBe("p1");
  });

  it("leaves one preview tab, the last, after three documents in turn", () => {
    let s = emptyTabs();
    for (const p of ["a", "b", "c"]) s = openTab(s, "paper", p, { newId: ids });
    expect(s.tabs.map((t) => t.entityKey)).toEqual(["c"]);
    expect(s.tabs[0].preview).toBe(true);
  });

  it("opens what a tab opens beside it, keeping that tab, whether it was a preview or not", () => {
    const keys = (s: ReturnType<typeof emptyTabs>) => s.tabs.map((t) => `${t.kind}:${t.entityKey}${t.preview ? "*" : ""}`);
    // A note opened as a preview; a link in it opens another note beside it.
    let s = openTab(emptyTabs(), "home", "papers", { newId: ids, preview: false });
    s = openTab(s, "note", "a.md", { newId: ids });
    const note = s.activeTabId!;
    s = openTab(s, "note", "b.md", { newId: ids, from: note });
    expect(keys(s)).toEqual(["home:papers", "note:a.md", "note:b.md*"]);
    expect(s.tabs.find((t) => t.id === s.activeTabId)?.entityKey).toBe("b.md");
    // A paper opened from the first note goes beside it, before the second.
    s = openTab(s, "paper", "p1", { newId: ids, from: note });
    expect(keys(s)).toEqual(["home:papers", "note:a.md", "paper:p1*"]);
    // From the paper's page, a note: the paper stays.
    const paper = s.activeTabId!;
    s = openTab(s, "note", "p1/notes.md", { newId: ids, from: paper, preview: false });
    expect(keys(s)).toEqual(["home:papers", "note:a.md", "paper:p1", "note:p1/notes.md"]);
    // Opened from elsewhere (the sidebar), a preview still takes the preview's place.
    s = openTab(s, "note", "c.md", { newId: ids });
    s = openTab(s, "note", "d.md", { newId: ids });
    expect(keys(s)).toEqual(["home:papers", "note:a.md", "paper:p1", "note:p1/notes.md", "note:d.md*"]);
  });

  it("keeps 25 closed tabs and reopening removes the entry", () => {
    let s = emptyTabs();
    for (let i = 0; i < 26; i++) {
      s = openTab(s, "folder", `f${i}`, { newId: ids, preview: false });
      s = closeTab(s, s.activeTabId!);
    }
    expect(s.closedTabs).toHaveLength(25);
    expect(s.closedTabs.at(-1)?.entityKey).toBe("f1");
    s = reopenClosed(s, { newId: ids });
    expect(s.tabs.map((t) => t.entityKey)).toEqual(["f25"]);
    expect(s.closedTabs.some((c) => c.entityKey === "f25")).toBe(false);
  });

  it("never records the dashboard, import or temporary splits", () => {
    let s = openTab(emptyTabs(), "dashboard", "main", { newId: ids });
    s = openTab(s, "space", "temp-space://x", { newId: ids });
    s = closeTab(closeTab(s, s.tabs[0].id), s.tabs[1].id);
    expect(s.closedTabs).toEqual([]);
  });

  it("activates the most recently active tab after a close", () => {
    let s = emptyTabs();
    for (const k of ["a", "b", "c"]) s = openTab(s, "folder", k, { newId: ids, preview: false });
    const a = s.tabs[0].id;
    s = openTab(s, "folder", "a", { newId: ids });
    s = openTab(s, "folder", "c", { newId: ids });
    s = closeTab(s, s.activeTabId!);
    expect(s.activeTabId).toBe(a);
  });

  it("puts pinned tabs first", () => {
    let s = emptyTabs();
    for (const k of ["a", "b"]) s = openTab(s, "folder", k, { newId: ids, preview: false });
    s = togglePin(s, s.tabs[1].id);
    expect(ordered(s.tabs).map((t) => t.entityKey)).toEqual(["b", "a"]);
  });

  it("reads back what it wrote and drops malformed records", () => {
    let s = openTab(emptyTabs(), "home", "papers", { newId: ids });
    s = openTab(s, "list", "l1", { newId: ids, preview: false });
    const back = parseTabs(serializeTabs(s));
    expect(back.tabs.map((t) => [t.kind, t.entityKey])).toEqual([["home", "papers"], ["list", "l1"]]);
    expect(back.activeTabId).toBe(s.activeTabId);
    const raw = JSON.stringify({
      tabs: [{ id: "x", kind: "nope", entityKey: "" }, { id: "y", kind: "home", entityKey: "papers" },
        { id: "y", kind: "folder", entityKey: "dup" }, 5],
    });
    expect(parseTabs(raw).tabs.map((t) => t.id)).toEqual(["y"]);
    expect(parseTabs("{broken").tabs).toEqual([]);
  });
});

describe("tab groups", () => {
  const three = () => {
    let s = emptyTabs();
    for (const k of ["a", "b", "c", "d"]) s = openTab(s, "folder", k, { newId: ids, preview: false });
    return s;
  };
  const keys = (s: ReturnType<typeof emptyTabs>) => visibleTabs(s).map((t) => t.entityKey);
  const idOf = (s: ReturnType<typeof emptyTabs>, key: string) => s.tabs.find((t) => t.entityKey === key)!.id;

  it("makes a named, coloured group and keeps its tabs together where it stands", () => {
    let s = three();
    const { state, groupId } = createGroup(s, [idOf(s, "b"), idOf(s, "d")], { name: " Thesis ", newId: () => "g1", now: 5 });
    s = state;
    expect(s.groups).toEqual([{ id: "g1", name: "Thesis", color: "red", collapsed: false, createdAt: 5 }]);
    expect(groupId).toBe("g1");
    expect(ordered(s.tabs).map((t) => t.entityKey)).toEqual(["a", "b", "d", "c"]);
    const bar = barItems(s);
    expect(bar.map((i) => (i.type === "group" ? `[${i.tabs.map((t) => t.entityKey).join("")}]` : i.tab.entityKey))).toEqual(["a", "[bd]", "c"]);
    // A second group takes the next free colour; a colour can be changed and an unknown one is refused.
    const second = createGroup(s, [idOf(s, "a")]).state;
    expect(second.groups[1].color).toBe("orange");
    expect(updateGroup(s, "g1", { color: "cyan", name: "T" }).groups[0]).toMatchObject({ color: "cyan", name: "T" });
    expect(updateGroup(s, "g1", { color: "mauve" as never }).groups[0].color).toBe("red");
  });

  it("moves tabs in and out; a group without tabs goes", () => {
    let s = three();
    s = createGroup(s, [idOf(s, "a")], { newId: () => "g" }).state;
    s = addToGroup(s, idOf(s, "d"), "g");
    expect(ordered(s.tabs).map((t) => t.entityKey)).toEqual(["a", "d", "b", "c"]);
    s = removeFromGroup(s, idOf(s, "a"));
    expect(ordered(s.tabs).map((t) => [t.entityKey, t.groupId])).toEqual([["d", "g"], ["a", null], ["b", null], ["c", null]]);
    s = removeFromGroup(s, idOf(s, "d"));
    expect(s.groups).toEqual([]);
  });

  it("dragging a tab onto another moves it there, into or out of a group", () => {
    let s = three();
    s = createGroup(s, [idOf(s, "b"), idOf(s, "c")], { newId: () => "g" }).state;
    s = moveTab(s, idOf(s, "d"), idOf(s, "c"));
    expect(ordered(s.tabs).map((t) => [t.entityKey, t.groupId])).toEqual([["a", null], ["b", "g"], ["d", "g"], ["c", "g"]]);
    s = moveTab(s, idOf(s, "b"), idOf(s, "a"));
    expect(ordered(s.tabs).map((t) => [t.entityKey, t.groupId])).toEqual([["b", null], ["a", null], ["d", "g"], ["c", "g"]]);
    const pinned = togglePin(s, idOf(s, "a"));
    expect(moveTab(pinned, idOf(pinned, "c"), idOf(pinned, "a"))).toBe(pinned);
  });

  it("pinning takes a tab out of its group, and a pinned tab joins a group unpinned", () => {
    let s = three();
    s = createGroup(s, [idOf(s, "a"), idOf(s, "b")], { newId: () => "g" }).state;
    s = togglePin(s, idOf(s, "a"));
    expect(s.tabs.find((t) => t.entityKey === "a")).toMatchObject({ pinned: true, groupId: null });
    s = addToGroup(s, idOf(s, "a"), "g");
    expect(s.tabs.find((t) => t.entityKey === "a")).toMatchObject({ pinned: false, groupId: "g" });
  });

  it("collapsing hides the group's tabs and hands the focus outside; activating one opens it again", () => {
    let s = three();
    s = openTab(s, "folder", "a", { newId: ids });
    s = openTab(s, "folder", "c", { newId: ids });
    s = createGroup(s, [idOf(s, "c"), idOf(s, "d")], { newId: () => "g" }).state;
    s = setCollapsed(s, "g", true);
    expect(keys(s)).toEqual(["a", "b"]);
    expect(s.tabs.find((t) => t.id === s.activeTabId)?.entityKey).toBe("a");
    const once = cycle(s, 1);
    expect([once, cycle(once, 1)].map((x) => x.tabs.find((t) => t.id === x.activeTabId)?.entityKey)).toEqual(["b", "a"]);
    s = activate(s, idOf(s, "d"));
    expect(s.groups[0].collapsed).toBe(false);
    // A group that holds every tab cannot hide them all.
    const base = three();
    let all = createGroup(base, base.tabs.map((t) => t.id), { newId: () => "h" }).state;
    all = setCollapsed(all, "h", true);
    expect(all.groups[0].collapsed).toBe(false);
  });

  it("ungroups, closes a group, and reads groups back dropping empty and duplicate ones", () => {
    let s = three();
    s = createGroup(s, [idOf(s, "a"), idOf(s, "b")], { newId: () => "g", name: "R" }).state;
    expect(ungroup(s, "g")).toMatchObject({ groups: [] });
    const closed = closeGroup(s, "g");
    expect(closed.tabs.map((t) => t.entityKey)).toEqual(["c", "d"]);
    expect(closed.closedTabs.map((c) => c.entityKey)).toEqual(["b", "a"]);
    const raw = JSON.parse(serializeTabs(s));
    raw.groups.push({ id: "g", name: "dup" }, { id: "empty", name: "E", color: "plum" });
    raw.tabs[2].groupId = "missing";
    const back = parseTabs(JSON.stringify(raw));
    expect(back.groups.map((g) => [g.id, g.name])).toEqual([["g", "R"]]);
    expect(back.tabs.map((t) => t.groupId)).toEqual(["g", "g", null, null]);
  });
  it("cycles over the space tabs only, coming in from another kind at either end", () => {
    let s = openTab(emptyTabs(), "space", "/n/a.space", { newId: ids });
    s = openTab(s, "home", "papers", { newId: ids });
    s = openTab(s, "space", "/n/b.space", { newId: ids });
    s = openTab(s, "list", "l1", { newId: ids, preview: false });
    const key = (x: typeof s) => x.tabs.find((t) => t.id === x.activeTabId)?.entityKey;
    expect(key(cycleKind(s, "space", 1))).toBe("/n/a.space");
    expect(key(cycleKind(s, "space", -1))).toBe("/n/b.space");
    expect(key(cycleKind(cycleKind(s, "space", 1), "space", 1))).toBe("/n/b.space");
    expect(key(cycleKind(cycleKind(cycleKind(s, "space", 1), "space", 1), "space", 1))).toBe("/n/a.space");
    expect(cycleKind(s, "kanban", 1)).toBe(s);
  });
});
