import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { TabsStore } from "../stores/tabs";
import { installWindowRouting, moveTabToWindow, windowShowing, type RoutingPort } from "./windowRouting";

// Windows sharing one local storage and one event service.
function world() {
  const kv = memoryKV();
  const listeners = new Map<string, Map<string, ((p: unknown) => void)[]>>();
  const open = new Set<string>();
  const focused: string[] = [];
  const raised: string[] = [];
  const port = (label: string, failSend = false): RoutingPort => ({
    label, kv,
    windows: async () => [...open],
    focus: async (l) => { focused.push(l); },
    raise: async () => { raised.push(label); },
    emitTo: async (to, event, payload) => {
      if (failSend) throw new Error("no");
      for (const h of listeners.get(to)?.get(event) ?? []) h(payload);
    },
    listen: (event, h) => {
      const byEvent = listeners.get(label) ?? new Map();
      listeners.set(label, byEvent);
      byEvent.set(event, [...(byEvent.get(event) ?? []), h as (p: unknown) => void]);
      return () => byEvent.set(event, byEvent.get(event).filter((x: unknown) => x !== h));
    },
  });
  const win = (label: string, failSend = false) => {
    open.add(label);
    const tabs = new TabsStore(kv, label);
    installWindowRouting(tabs, port(label, failSend));
    return { tabs, port: port(label, failSend) };
  };
  return { kv, open, focused, raised, win };
}
const flush = () => new Promise((r) => setTimeout(r, 0));
const has = (t: TabsStore, kind: string, key: string) => t.store.get().tabs.some((x) => x.kind === kind && x.entityKey === key);

describe("one window at a time", () => {
  it("opening a document another window shows focuses that window and activates its tab there", async () => {
    const w = world();
    const main = w.win("main");
    const second = w.win("main-2");
    main.tabs.open("paper", "p1", { preview: false });
    main.tabs.open("home", "papers");
    main.tabs.persist();
    expect(windowShowing(w.kv, "main-2", "paper", "p1")).toBe("main");
    second.tabs.open("paper", "p1");
    await flush();
    expect(has(second.tabs, "paper", "p1")).toBe(false);
    expect(main.tabs.active()).toMatchObject({ kind: "paper", entityKey: "p1" });
    // The sender focuses the window; the receiver brings itself forward.
    expect(w.focused).toEqual(["main"]);
    expect(w.raised).toEqual(["main"]);
    // A window of another library does not count.
    w.kv.setItem("paperloom.library-tabs-root.v1", "/other");
    expect(windowShowing(w.kv, "main-2", "paper", "p1", "/lib")).toBeNull();
    expect(windowShowing(w.kv, "main-2", "paper", "p1", "/other")).toBe("main");
    // Kinds that any window shows open here as ever.
    second.tabs.open("home", "papers");
    expect(has(second.tabs, "home", "papers")).toBe(true);
  });

  it("opens here when the other window is gone or the message fails", async () => {
    const w = world();
    const main = w.win("main");
    main.tabs.open("note", "/lib/notes/a.md", { preview: false });
    main.tabs.persist();
    const second = w.win("main-2");
    w.open.delete("main");
    second.tabs.open("note", "/lib/notes/a.md");
    await flush();
    expect(has(second.tabs, "note", "/lib/notes/a.md")).toBe(true);
    w.open.add("main");
    const third = w.win("main-3", true);
    third.tabs.open("note", "/lib/notes/a.md");
    await flush();
    expect(has(third.tabs, "note", "/lib/notes/a.md")).toBe(true);
  });

  it("moves a tab to another window, out of this one's closed-tab history", async () => {
    const w = world();
    const main = w.win("main");
    const second = w.win("main-2");
    main.tabs.open("kanban", "/lib/notes/plan.kanban", { preview: false });
    const id = main.tabs.active()!.id;
    expect(await moveTabToWindow(main.tabs, main.port, id, "main-2")).toBe(true);
    expect(has(main.tabs, "kanban", "/lib/notes/plan.kanban")).toBe(false);
    expect(main.tabs.store.get().closedTabs).toEqual([]);
    expect(second.tabs.active()).toMatchObject({ kind: "kanban", entityKey: "/lib/notes/plan.kanban", preview: false });
    // A window that is gone gets nothing, and the tab comes back.
    main.tabs.open("list", "l1", { preview: false });
    w.open.delete("main-2");
    expect(await moveTabToWindow(main.tabs, main.port, main.tabs.active()!.id, "main-2")).toBe(false);
    expect(has(main.tabs, "list", "l1")).toBe(true);
  });
});
