import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { createServices } from "./services";
import { installWindowEvents, type WidgetRoute } from "./windowEvents";

let stop: (() => void) | null = null;
afterEach(() => { stop?.(); stop = null; });
const flush = () => new Promise((r) => setTimeout(r, 0));

function setup(handlers: Handlers, open = true) {
  const fake = fakeHost({ task_list: () => [], ...handlers });
  const s = createServices(fake.host, memoryKV());
  if (open) s.library.store.set((l) => ({ ...l, root: "/lib", status: "open" }));
  stop = installWindowEvents(s);
  return { ...fake, s };
}

describe("the window's own events", () => {
  it("closes the active tab only when the close is meant for this window", () => {
    const { s, emit } = setup({});
    s.tabs.open("calendar", "main");
    s.tabs.open("routines", "main");
    emit("app:close-tab", "main-2");
    expect(s.tabs.store.get().tabs.map((t) => t.kind)).toContain("routines");
    emit("app:close-tab", s.host.meta.label);
    expect(s.tabs.store.get().tabs.map((t) => t.kind)).not.toContain("routines");
    expect(s.tabs.store.get().tabs.map((t) => t.kind)).toContain("calendar");
  });

  it("takes the widget link's route when told and opens its place, or says why not", async () => {
    const cases: [WidgetRoute | null, boolean, string | null, string | null][] = [
      [{ route: "paper", id: "p-1", path: null }, true, "paper:p-1", null],
      [{ route: "note", id: null, path: "/lib/notes/a.md" }, true, "note:/lib/notes/a.md", null],
      [{ route: "calendar", id: null, path: null }, true, "calendar:main", null],
      [{ route: "teleport", id: null, path: null }, true, null, "Couldn't open the link"],
      [{ route: "paper", id: "p-1", path: null }, false, null, "Couldn't open the link"],
      [null, true, null, null],
    ];
    for (const [route, open, tab, notice] of cases) {
      const { s, emit, calls } = setup({ widget_take_pending_route: () => route }, open);
      emit("widget:route-pending", null);
      await flush();
      const active = s.tabs.active();
      expect([route, open, calls.filter((c) => c.cmd === "widget_take_pending_route").length,
        active && active.kind !== "home" ? `${active.kind}:${active.entityKey}` : null,
        s.notices.store.get().items.find((n) => n.key === "widget-route")?.title ?? null]).toEqual([route, open, 1, tab, notice]);
      stop?.();
    }
  });

  it("takes a waiting route when the page becomes visible, and offers the integrations settings after a renewed certificate", async () => {
    const { s, emit, calls } = setup({ widget_take_pending_route: () => null });
    document.dispatchEvent(new Event("visibilitychange"));
    await flush();
    expect(calls.filter((c) => c.cmd === "widget_take_pending_route")).toHaveLength(1);
    emit("word-addin:certificate-renewed", null);
    expect(s.notices.store.get().items.find((n) => n.key === "word-addin-certificate")?.action).toEqual({ type: "open-settings", category: "integrations" });
  });
});
