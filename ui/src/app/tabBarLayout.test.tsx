import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { restoreTabBar } from "../formats/tabBarLayout";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { createServices, ServicesContext } from "./services";
import { TabBar } from "./TabBar";

afterEach(cleanup);

const KEY = "paperloom.tab-bar-layout.v1";

describe("the tab bar's layout", () => {
  it.each([
    [{ orientation: "vertical", verticalWidth: 999, overflowMode: "wrap", verticalHidden: true }, { orientation: "vertical", verticalWidth: 480, overflowMode: "wrap", verticalHidden: true }],
    [{ orientation: "diagonal", verticalWidth: "wide", overflowMode: "fold" }, { orientation: "horizontal", verticalWidth: 220, overflowMode: "scroll", verticalHidden: false }],
    [{ verticalWidth: 10 }, { orientation: "horizontal", verticalWidth: 160, overflowMode: "scroll", verticalHidden: false }],
  ])("reads %j as %j", (stored, want) => expect(restoreTabBar(stored)).toEqual(want));

  it("as a column folds to its buttons and opens again, and resizes from the keyboard, kept in its key", () => {
    const kv = memoryKV({ [KEY]: JSON.stringify({ orientation: "vertical", verticalWidth: 220, overflowMode: "scroll", verticalHidden: false }) });
    const s = createServices(fakeHost({ task_list: () => [] }).host, kv);
    s.tabs.open("calendar", "main");
    render(<ServicesContext.Provider value={s}><TabBar /></ServicesContext.Provider>);
    expect(document.querySelector(".tabbar.vertical")).toBeTruthy();
    const handle = screen.getByRole("separator", { name: "Resize the tabs column" });
    fireEvent.keyDown(handle, { key: "ArrowRight", shiftKey: true });
    expect(JSON.parse(kv.getItem(KEY)!).verticalWidth).toBe(284);
    fireEvent.click(screen.getByRole("button", { name: "Fold the tabs column" }));
    expect(JSON.parse(kv.getItem(KEY)!)).toMatchObject({ verticalHidden: true, verticalWidth: 284 });
    expect(screen.queryByRole("tablist")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Show the tabs" }));
    expect(screen.getByRole("tablist")).toBeTruthy();
    act(() => {
      fireEvent.keyDown(screen.getByRole("separator", { name: "Resize the tabs column" }), { key: "Home" });
    });
    expect(JSON.parse(kv.getItem(KEY)!)).toMatchObject({ orientation: "vertical", verticalWidth: 220, verticalHidden: false });
  });

  it("along the top is the default and leaves no key", () => {
    const kv = memoryKV();
    const s = createServices(fakeHost({ task_list: () => [] }).host, kv);
    render(<ServicesContext.Provider value={s}><TabBar /></ServicesContext.Provider>);
    expect(document.querySelector(".tabbar.vertical")).toBeNull();
    expect(screen.queryByRole("separator")).toBeNull();
    expect(kv.getItem(KEY)).toBeNull();
  });
});
