import { describe, expect, it } from "vitest";
import { parseSpace, serializeSpace } from "./space";
import {
  closePane, layoutOf, makeSplit, offeredSpaceName, paneOf, parseSplits, resizePanes, separate, serializeSplits, spaceFileName, splitIdOf,
  splitWith, tidySplits, type SplitWorld,
} from "./splits";
import { createGroup, emptyTabs, openTab, type TabState } from "./tabs";

let n = 0;
const newId = () => `i${++n}`;
const title = (t: { kind: string; entityKey: string }) => `${t.kind}:${t.entityKey}`;
const world = (tabs: TabState): SplitWorld => ({ tabs, splits: {} });
const active = (w: SplitWorld) => w.tabs.tabs.find((t) => t.id === w.tabs.activeTabId)!;
const panes = (w: SplitWorld) => w.splits[splitIdOf(active(w).entityKey)].widgets.map((x) => x.config.entityKey);

describe("splits", () => {
  it("turns the current tab into a split beside the new entity, in its place and group", () => {
    let tabs = openTab(emptyTabs(), "home", "papers", { newId });
    tabs = openTab(tabs, "list", "l1", { newId, preview: false });
    tabs = createGroup(tabs, [tabs.activeTabId!], { newId: () => "g" }).state;
    const w = splitWith(world(tabs), tabs.activeTabId!, { kind: "folder", entityKey: "/lib/notes" }, { title, newId, now: 1 });
    const tab = active(w);
    expect(tab).toMatchObject({ kind: "space", groupId: "g" });
    expect(tab.entityKey.startsWith("temp-space://")).toBe(true);
    expect(w.tabs.tabs).toHaveLength(2);
    const split = w.splits[splitIdOf(tab.entityKey)];
    expect(split.name).toBe("Split");
    expect(split.widgets.map((x) => [x.type, x.config.kind, x.title])).toEqual([["view", "list", "list:l1"], ["view", "folder", "folder:/lib/notes"]]);
    expect(offeredSpaceName(split)).toBe("list:l1 + folder:/lib/notes");
    expect(layoutOf(split).sizes).toEqual([0.5, 0.5]);
  });

  it("takes an open tab into the split without recording it as closed, and adds panes to a split", () => {
    let tabs = openTab(emptyTabs(), "home", "papers", { newId });
    tabs = openTab(tabs, "list", "l1", { newId, preview: false });
    const homeId = tabs.tabs[0].id;
    let w = splitWith(world(tabs), tabs.activeTabId!, { kind: "home", entityKey: "papers" }, { title, newId });
    expect(w.tabs.tabs.some((t) => t.id === homeId)).toBe(false);
    expect(w.tabs.closedTabs).toEqual([]);
    w = splitWith(w, w.tabs.activeTabId!, { kind: "paper", entityKey: "p1" }, { title, newId });
    expect(panes(w)).toEqual(["l1", "papers", "p1"]);
    // The same entity twice adds nothing.
    expect(splitWith(w, w.tabs.activeTabId!, { kind: "paper", entityKey: "p1" }, { title, newId })).toBe(w);
  });

  it("separates a split back into tabs and drops it", () => {
    const tabs = openTab(emptyTabs(), "list", "l1", { newId, preview: false });
    let w = splitWith(world(tabs), tabs.activeTabId!, { kind: "paper", entityKey: "p1" }, { title, newId });
    w = separate(w, w.tabs.activeTabId!, { newId });
    expect(w.tabs.tabs.map((t) => [t.kind, t.entityKey])).toEqual([["list", "l1"], ["paper", "p1"]]);
    expect(w.splits).toEqual({});
  });

  it("closing the last but one pane leaves a plain tab", () => {
    const tabs = openTab(emptyTabs(), "list", "l1", { newId, preview: false });
    let w = splitWith(world(tabs), tabs.activeTabId!, { kind: "paper", entityKey: "p1" }, { title, newId });
    const first = w.splits[splitIdOf(active(w).entityKey)].widgets[0].id;
    w = closePane(w, w.tabs.activeTabId!, first);
    expect(w.tabs.tabs.map((t) => [t.kind, t.entityKey])).toEqual([["paper", "p1"]]);
  });

  it.each([
    [0, 0.2, [0.7, 0.3]],
    [0, 0.9, [0.88, 0.12]],
    [0, -0.9, [0.12, 0.88]],
    [1, 0.1, [0.5, 0.5]],
  ])("moves divider %i by %f without squeezing a pane away", (index, delta, want) => {
    const split = makeSplit([{ kind: "home", entityKey: "papers", title: "A" }, { kind: "list", entityKey: "l", title: "B" }], { newId });
    expect(layoutOf(resizePanes(split, index, delta)).sizes.map((x) => Math.round(x * 100) / 100)).toEqual(want);
  });

  it("keeps splits across a reload, drops unreadable ones and those no tab shows", () => {
    const tabs = openTab(emptyTabs(), "list", "l1", { newId, preview: false });
    const w = splitWith(world(tabs), tabs.activeTabId!, { kind: "paper", entityKey: "p1" }, { title, newId });
    const back = parseSplits(serializeSplits(w.splits));
    expect(Object.values(back).map((d) => d.widgets.map((x) => x.config.entityKey))).toEqual([["l1", "p1"]]);
    expect(parseSplits("{nope")).toEqual({});
    expect(parseSplits(JSON.stringify({ splits: [{ id: 3 }, { id: "x", widgets: "no" }] }))).toEqual({});
    expect(tidySplits(emptyTabs(), w.splits)).toEqual({});
  });

  it("saves as a space file that reads back with its panes", () => {
    const split = makeSplit([{ kind: "home", entityKey: "papers", title: "All documents" }, { kind: "paper", entityKey: "p1", title: "Quokka" }], { newId, now: 7 });
    const path = `/lib/notes/${spaceFileName("Reading: week 1/2")}`;
    expect(path).toBe("/lib/notes/Reading week 1 2.space");
    const back = parseSpace(serializeSpace({ ...split, name: "Reading" }, path), path);
    expect(back.widgets.map((x) => x.config)).toEqual([{ kind: "home", entityKey: "papers" }, { kind: "paper", entityKey: "p1" }]);
    expect(back.layout).toEqual({ direction: "row", sizes: [0.5, 0.5] });
    expect(spaceFileName("  ..  ")).toBe("Space.space");
  });
});

describe("the page a widget shows", () => {
  const widget = (type: string, config: Record<string, unknown>) => ({ id: "w", type, title: "", config, createdAt: 0 });
  it.each<[string, ReturnType<typeof widget>, ReturnType<typeof paneOf>]>([
    ["a page widget shows its page", widget("view", { kind: "list", entityKey: "l1" }), { kind: "list", entityKey: "l1" }],
    ["a document widget shows its paper", widget("paper", { paperId: "p1" }), { kind: "paper", entityKey: "p1" }],
    ["a document widget without a paper shows nothing", widget("paper", { paperId: null }), null],
    ["a graph widget with its file", widget("custom-graph", { graphPath: "/lib/notes/m.graph" }), { kind: "graph", entityKey: "/lib/notes/m.graph" }],
    ["a graph widget still to be set up", widget("custom-graph", { graphPath: null }), null],
    ["a notes widget with its note", widget("notes", { notePath: "/lib/notes/a.md" }), { kind: "note", entityKey: "/lib/notes/a.md" }],
    ["a notes widget still to be set up", widget("notes", { notePath: null }), null],
    ["a widget of another kind is not a page", widget("terminal", { fontSize: 13 }), null],
  ])("%s", (_, w, expected) => {
    expect(paneOf(w)).toEqual(expected);
  });
});
