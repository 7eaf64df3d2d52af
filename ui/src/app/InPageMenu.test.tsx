import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { MenuNode } from "../bridge/api";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { InPageMenu } from "./InPageMenu";
import { registerShortcuts } from "./shortcuts";
import { createServices, ServicesContext } from "./services";

const SNAPSHOT: MenuNode[] = [
  { kind: "submenu", id: "submenu:1", label: "File", enabled: true, items: [
    { kind: "item", id: "menu:new-tab", label: "New Tab", enabled: true, accelerator: "CmdOrCtrl+T", shortcut: "library.tabs.new" },
    { kind: "separator" },
    { kind: "item", id: "menu:print", label: "Print…", enabled: false, accelerator: "CmdOrCtrl+P", shortcut: null },
  ] },
  { kind: "submenu", id: "submenu:2", label: "View", enabled: true, items: [
    { kind: "check", id: "menu:toggle-sidebar", label: "Sidebar", enabled: true, checked: true, accelerator: null, shortcut: null },
  ] },
];

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

afterEach(cleanup);

describe("the in-page menu", () => {
  it("shows in full screen only, draws the live snapshot and sends the choice by id", async () => {
    const { host, calls, emit } = fakeHost({ window_is_fullscreen: () => false, menu_snapshot: () => SNAPSHOT, menu_invoke: () => null });
    const s = createServices(host, memoryKV());
    render(<ServicesContext.Provider value={s}><InPageMenu /></ServicesContext.Provider>);
    await flush();
    expect(screen.queryByLabelText("Application menu")).toBeNull();
    act(() => emit("window:fullscreen-changed", true));
    fireEvent.click(screen.getByLabelText("Application menu"));
    await flush();
    fireEvent.click(screen.getByText("File"));
    expect(screen.getByText("Ctrl+T")).toBeTruthy();
    expect((screen.getByText("Print…").closest("button") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText("New Tab"));
    await flush();
    expect(calls.filter((c) => c.cmd === "menu_invoke").map((c) => c.args)).toEqual([{ id: "menu:new-tab" }]);
    expect(screen.queryByText("File")).toBeNull();  // closed after the choice

    fireEvent.click(screen.getByLabelText("Application menu"));
    await flush();
    fireEvent.click(screen.getByText("View"));
    expect(screen.getByRole("menuitemcheckbox").getAttribute("aria-checked")).toBe("true");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByText("View")).toBeNull();
    act(() => emit("window:fullscreen-changed", false));
    expect(screen.queryByLabelText("Application menu")).toBeNull();
  });

  it.each([
    ["quits", () => null, null],
    ["says so when the program cannot quit", () => { throw new Error("busy"); }, "Orvanta could not quit"],
  ])("offers Quit without a title bar and %s", async (_, quit, notice) => {
    const { host, calls, emit } = fakeHost({ window_is_fullscreen: () => true, menu_snapshot: () => SNAPSHOT, menu_invoke: () => null, app_quit: quit });
    const s = createServices(host, memoryKV());
    render(<ServicesContext.Provider value={s}><InPageMenu /></ServicesContext.Provider>);
    await flush();
    act(() => emit("window:fullscreen-changed", true));
    fireEvent.click(screen.getByLabelText("Application menu"));
    await flush();
    fireEvent.click(screen.getByText("Quit Orvanta"));
    await flush();
    expect(calls.filter((c) => c.cmd === "app_quit")).toHaveLength(1);
    expect(calls.some((c) => c.cmd === "menu_invoke")).toBe(false);
    expect(s.notices.store.get().items.map((n) => n.title)).toEqual(notice ? [notice] : []);
  });

  it("shows the keys the window's shortcuts answer to, the user's own binding included", async () => {
    const { host, emit } = fakeHost({ window_is_fullscreen: () => true, menu_snapshot: () => [
      { kind: "submenu", id: "submenu:1", label: "File", enabled: true, items: [
        ...(SNAPSHOT[0] as { items: MenuNode[] }).items,
        { kind: "item", id: "menu:settings", label: "Settings…", enabled: true, accelerator: "CmdOrCtrl+,", shortcut: null },
      ] },
    ], task_list: () => [] });
    const s = createServices(host, memoryKV());
    const off = registerShortcuts(s);
    s.shortcuts.bindings = { "library.tabs.new": "CmdOrCtrl+Alt+N" };
    render(<ServicesContext.Provider value={s}><InPageMenu /></ServicesContext.Provider>);
    act(() => emit("window:fullscreen-changed", true));
    fireEvent.click(screen.getByLabelText("Application menu"));
    await flush();
    fireEvent.click(screen.getByText("File"));
    const keys = (label: string) => screen.getByText(label).closest("button")!.querySelector(".inpage-menu-accel")?.textContent;
    expect([keys("New Tab"), keys("Print…"), keys("Settings…")]).toEqual(["Ctrl+Alt+N", "Ctrl+P", "Ctrl+,"]);
    // Settings… is the same key in the shortcuts pane and the palette.
    const settings = s.shortcuts.list().find((a) => a.id === "app.settings")!;
    expect(s.shortcuts.acceleratorOf(settings)).toBe("CmdOrCtrl+,");
    off();
  });
});

describe("the caption button in full screen", () => {
  it("tells the window where it is, shows the window's hover and press, and leaves full screen", async () => {
    const { host, calls, emit } = fakeHost({ window_is_fullscreen: () => true, window_set_maximize_button_rect: () => null, menu_invoke: () => null });
    const s = createServices(host, memoryKV());
    render(<ServicesContext.Provider value={s}><InPageMenu /></ServicesContext.Provider>);
    const button = await screen.findByLabelText("Leave full screen");
    await flush();
    expect(calls.filter((c) => c.cmd === "window_set_maximize_button_rect").map((c) => Object.keys(c.args))).toEqual([["rect"]]);
    const state = () => button.getAttribute("data-state");
    expect(state()).toBeNull();
    act(() => emit("pl:caption-button", "hover"));
    expect(state()).toBe("hover");
    act(() => emit("pl:caption-button", "pressed"));
    expect(state()).toBe("pressed");
    act(() => emit("pl:caption-button", "none"));
    expect(state()).toBeNull();
    fireEvent.click(button);
    await flush();
    expect(calls.filter((c) => c.cmd === "menu_invoke").map((c) => c.args)).toEqual([{ id: "menu:toggle-fullscreen" }]);
    act(() => emit("window:fullscreen-changed", false));
    await flush();
    expect(screen.queryByLabelText("Leave full screen")).toBeNull();
    // Gone from the page: the window is told there is none.
    expect(calls.filter((c) => c.cmd === "window_set_maximize_button_rect").at(-1)!.args).toEqual({});
  });
});
