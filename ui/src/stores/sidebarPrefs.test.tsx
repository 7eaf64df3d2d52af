import { describe, expect, it } from "vitest";
import { createServices } from "../app/services";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { readSidebar, writeSidebarCollapsed } from "./sidebarPrefs";

describe("the sidebar's fold", () => {
  it("is kept for the next start, and open again leaves no key", () => {
    const kv = memoryKV();
    const s = createServices(fakeHost({ task_list: () => [] }).host, kv);
    expect(s.ui.get().sidebarCollapsed).toBe(false);
    s.ui.set((u) => ({ ...u, sidebarCollapsed: true }));
    expect(JSON.parse(kv.getItem("paperloom.sidebar.v1")!)).toEqual({ collapsed: true, tabOrder: [] });
    const again = createServices(fakeHost({ task_list: () => [] }).host, kv);
    expect(again.ui.get().sidebarCollapsed).toBe(true);
    again.ui.set((u) => ({ ...u, sidebarCollapsed: false }));
    expect(kv.getItem("paperloom.sidebar.v1")).toBeNull();
  });

  it("keeps the section order when only the fold changes, and reads damage as the default", () => {
    const kv = memoryKV();
    kv.setItem("paperloom.sidebar.v1", JSON.stringify({ collapsed: false, tabOrder: ["lists", 3, "spaces"] }));
    expect(readSidebar(kv)).toEqual({ collapsed: false, tabOrder: ["lists", "spaces"] });
    writeSidebarCollapsed(kv, true);
    expect(JSON.parse(kv.getItem("paperloom.sidebar.v1")!)).toEqual({ collapsed: true, tabOrder: ["lists", "spaces"] });
    kv.setItem("paperloom.sidebar.v1", "{");
    expect(readSidebar(kv)).toEqual({ collapsed: false, tabOrder: [] });
  });
});
