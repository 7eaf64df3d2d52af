import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Root } from "../app/Root";
import { createServices, ServicesContext } from "../app/services";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { readSidebar, sectionOrder, writeSidebarCollapsed } from "./sidebarPrefs";

afterEach(cleanup);
const slow = { timeout: 10_000 };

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

describe("the sidebar's section order", () => {
  it.each([
    { kept: [], read: ["spaces", "notes", "lists"] },
    { kept: ["lists", "spaces"], read: ["lists", "spaces", "notes"] },
    { kept: ["notes", "bogus", "notes", "lists", "spaces"], read: ["notes", "lists", "spaces"] },
  ])("reads $kept as $read", ({ kept, read }) => {
    expect(sectionOrder(kept)).toEqual(read);
  });

  const session = JSON.stringify({ token: "t", expiresAt: Date.now() + 1e9, emailVerified: true, user: { email: "ana@example.org" } });
  const state = { schemaVersion: 3, workspaces: [], folders: [], lists: [], shortcuts: {} };
  async function sidebar(kv = memoryKV({ [key("session.v1")]: session })) {
    const { host } = fakeHost({
      task_list: () => [], app_get_recent_roots: () => ["/home/ana/Lib"], app_get_last_root: () => null, app_documents_dir: () => "/home/ana",
      universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
      workspace_subscribe: () => state, app_set_last_root: () => null, papers_list: () => [],
      fs_exists: (a) => !String(a.filePath).endsWith(".space"), fs_ensure_dir: () => null, fs_list_dir_tree: () => null,
    });
    render(<ServicesContext.Provider value={createServices(host, kv)}><Root /></ServicesContext.Provider>);
    fireEvent.click(await screen.findByText("Lib", {}, slow));
    await waitFor(() => expect(document.querySelector('[data-root-mode="workspace"]')).toBeTruthy(), slow);
    return kv;
  }
  const shown = () => [...document.querySelectorAll<HTMLElement>(".sidebar .side-movable")].map((el) => el.dataset.section);

  it("moves a section from its heading's menu, keeps the order for the next start, and goes back to the default", async () => {
    const kv = await sidebar();
    expect(shown()).toEqual(["spaces", "notes", "lists"]);
    fireEvent.contextMenu(screen.getByText("Lists"));
    expect(screen.getByRole("menuitem", { name: "Move section down" })).toHaveProperty("disabled", true);
    fireEvent.click(screen.getByRole("menuitem", { name: "Move section up" }));
    expect(shown()).toEqual(["spaces", "lists", "notes"]);
    expect(JSON.parse(kv.getItem("paperloom.sidebar.v1")!)).toEqual({ collapsed: false, tabOrder: ["spaces", "lists", "notes"] });
    cleanup();

    await sidebar(kv);
    expect(shown()).toEqual(["spaces", "lists", "notes"]);
    // A right-click on the section's entries is not the heading's menu.
    fireEvent.contextMenu(screen.getByText("No spaces yet"));
    expect(screen.queryByRole("menuitem", { name: "Move section up" })).toBeNull();
    fireEvent.contextMenu(screen.getByText("Spaces"));
    fireEvent.click(screen.getByRole("menuitem", { name: "Default order" }));
    expect(shown()).toEqual(["spaces", "notes", "lists"]);
    expect(kv.getItem("paperloom.sidebar.v1")).toBeNull();
  });
});
