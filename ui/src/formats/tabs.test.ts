import { describe, expect, it } from "vitest";
import { closeTab, emptyTabs, openTab, ordered, parseTabs, reopenClosed, serializeTabs, togglePin } from "./tabs";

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
