import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { addressOf, WebPane, webviewLabel } from "./WebPane";

beforeAll(() => {
  globalThis.ResizeObserver ??= class { observe() {} disconnect() {} unobserve() {} } as unknown as typeof ResizeObserver;
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    return this.classList.contains("web-box")
      ? ({ left: 40, top: 90, width: 500, height: 300, right: 540, bottom: 390, x: 40, y: 90, toJSON() {} } as DOMRect)
      : ({ left: 0, top: 0, width: 0, height: 0, right: 0, bottom: 0, x: 0, y: 0, toJSON() {} } as DOMRect);
  });
});
afterEach(() => cleanup());

const LABEL = webviewLabel("main", "w1");

function mount(config: Record<string, unknown>, opts: { active?: boolean; handlers?: Handlers } = {}) {
  const { host, calls, emit } = fakeHost({
    webview_create: () => null,
    webview_destroy: () => null,
    webview_set_bounds: () => null,
    webview_set_visible: () => null,
    webview_navigate: () => null,
    webview_back: () => null,
    webview_forward: () => null,
    webview_reload: () => null,
    webview_zoom_set: (a) => Math.max(-3, Math.min(3, a.level as number)),
    webview_paste_to_label: () => null,
    shell_open_external: () => null,
    ...opts.handlers,
  });
  const services = createServices(host, memoryKV());
  const patches: Record<string, unknown>[] = [];
  const ui = (active: boolean) => (
    <ServicesContext.Provider value={services}>
      <WebPane widgetId="w1" config={config} active={active} onConfig={(p) => patches.push(p)} />
    </ServicesContext.Provider>
  );
  const view = render(ui(opts.active ?? true));
  return { calls, emit, patches, rerender: (active: boolean) => view.rerender(ui(active)), unmount: view.unmount };
}

const named = (calls: { cmd: string; args: Record<string, unknown> }[], cmd: string) => calls.filter((c) => c.cmd === cmd);

describe("the web widget", () => {
  it("opens its page over the box, follows the tab and goes with the pane", async () => {
    const { calls, rerender, unmount } = mount({ url: "https://example.org/" });
    await waitFor(() => expect(named(calls, "webview_create")).toHaveLength(1));
    expect(named(calls, "webview_create")[0].args).toEqual({
      opts: { label: LABEL, url: "https://example.org/", x: 40, y: 90, width: 500, height: 300 },
    });
    await waitFor(() => expect(named(calls, "webview_set_bounds").length).toBeGreaterThan(0));
    expect(named(calls, "webview_set_bounds")[0].args).toEqual({ opts: { label: LABEL, x: 40, y: 90, width: 500, height: 300 } });

    rerender(false);
    await waitFor(() => expect(named(calls, "webview_set_visible").at(-1)?.args).toEqual({ label: LABEL, visible: false }));
    rerender(true);
    await waitFor(() => expect(named(calls, "webview_set_visible").at(-1)?.args).toEqual({ label: LABEL, visible: true }));

    unmount();
    await waitFor(() => expect(named(calls, "webview_destroy")).toEqual([{ cmd: "webview_destroy", args: { label: LABEL } }]));
  });

  it("starts hidden in a tab that is not shown, at its saved zoom", async () => {
    const { calls } = mount({ url: "https://example.org/", zoomLevel: 2 }, { active: false });
    await waitFor(() => expect(named(calls, "webview_set_visible").at(-1)?.args).toEqual({ label: LABEL, visible: false }));
    expect(named(calls, "webview_zoom_set")[0].args).toEqual({ label: LABEL, level: 2 });
    expect(named(calls, "webview_set_bounds")).toHaveLength(0);
  });

  it("shows what the page reports and keeps its address", async () => {
    const { calls, emit, patches } = mount({ url: "https://example.org/" });
    await waitFor(() => expect(named(calls, "webview_create")).toHaveLength(1));
    act(() => emit(`webview:navigated:${LABEL}`, "https://example.org/next"));
    act(() => emit(`webview:title:${LABEL}`, "Next page"));
    expect((screen.getByLabelText("Address") as HTMLInputElement).value).toBe("https://example.org/next");
    expect(screen.getByText("Next page")).toBeTruthy();
    expect(patches).toContainEqual({ url: "https://example.org/next" });

    // A shortcut forwarded from the page reaches the app's handlers; its title is not shown.
    const seen: KeyboardEvent[] = [];
    const onKey = (e: KeyboardEvent) => seen.push(e);
    window.addEventListener("keydown", onKey);
    act(() => emit(`webview:title:${LABEL}`, '__pl_kbd_v1:{"key":"f","code":"KeyF","ctrl":true,"meta":false,"shift":false,"alt":false,"n":1}'));
    window.removeEventListener("keydown", onKey);
    expect(seen.map((e) => [e.key, e.ctrlKey])).toEqual([["f", true]]);
    expect(screen.getByText("Next page")).toBeTruthy();

    act(() => emit(`webview:open-request:${LABEL}`, { url: "https://elsewhere.example/", disposition: "new-tab" }));
    act(() => emit(`webview:open-request:${LABEL}`, { url: "file:///etc/passwd", disposition: "new-window" }));
    await waitFor(() => expect(named(calls, "shell_open_external")).toEqual([{ cmd: "shell_open_external", args: { url: "https://elsewhere.example/" } }]));
  });

  it("navigates, moves in its history, zooms and pastes from its bar", async () => {
    const { calls, patches } = mount({ url: "https://example.org/" });
    await waitFor(() => expect((screen.getByLabelText("Back") as HTMLButtonElement).disabled).toBe(false));
    const address = screen.getByLabelText("Address");
    fireEvent.change(address, { target: { value: "arxiv.org/list/cs.CL/new" } });
    fireEvent.submit(address.closest("form")!);
    await waitFor(() => expect(named(calls, "webview_navigate")[0]?.args).toEqual({ label: LABEL, url: "https://arxiv.org/list/cs.CL/new" }));
    for (const [name, cmd] of [["Back", "webview_back"], ["Forward", "webview_forward"], ["Reload", "webview_reload"]] as const) {
      fireEvent.click(screen.getByLabelText(name));
      await waitFor(() => expect(named(calls, cmd)).toEqual([{ cmd, args: { label: LABEL } }]));
    }
    fireEvent.click(screen.getByLabelText("Zoom in"));
    await waitFor(() => expect(screen.getByLabelText("Zoom").textContent).toBe("120%"));
    expect(patches).toContainEqual({ zoomLevel: 1 });
    fireEvent.click(screen.getByText("Paste"));
    await waitFor(() => expect(named(calls, "webview_paste_to_label")).toEqual([{ cmd: "webview_paste_to_label", args: { label: LABEL } }]));
  });

  it("says why a page could not be opened or reached", async () => {
    mount({ url: "https://example.org/" }, {
      handlers: {
        webview_create: () => { throw "parent window 'main' not found"; },
      },
    });
    expect((await screen.findByRole("alert")).textContent).toContain("The page couldn't be opened: parent window 'main' not found");
  });

  it("refuses nothing itself but tells what the native side refused", async () => {
    const { calls } = mount({ url: "https://example.org/" }, {
      handlers: { webview_navigate: () => { throw "refusing to navigate embedded webview to scheme: file"; } },
    });
    await waitFor(() => expect(named(calls, "webview_create")).toHaveLength(1));
    const address = screen.getByLabelText("Address");
    fireEvent.change(address, { target: { value: "file:///etc/passwd" } });
    fireEvent.submit(address.closest("form")!);
    expect((await screen.findByRole("alert")).textContent).toContain("refusing to navigate embedded webview to scheme: file");
  });

  it("steps aside while a dialog is drawn over it", async () => {
    const { calls } = mount({ url: "https://example.org/" });
    await waitFor(() => expect(named(calls, "webview_set_visible").at(-1)?.args).toEqual({ label: LABEL, visible: true }));
    const backdrop = document.createElement("div");
    backdrop.className = "modal-backdrop";
    act(() => { document.body.appendChild(backdrop); });
    await waitFor(() => expect(named(calls, "webview_set_visible").at(-1)?.args).toEqual({ label: LABEL, visible: false }));
    act(() => { backdrop.remove(); });
    await waitFor(() => expect(named(calls, "webview_set_visible").at(-1)?.args).toEqual({ label: LABEL, visible: true }));
  });
});

describe("the address bar", () => {
  it.each([
    ["example.org", "https://example.org"],
    ["  https://example.org/a  ", "https://example.org/a"],
    ["http://localhost:8000/", "http://localhost:8000/"],
    ["localhost:8000", "https://localhost:8000"],
  ])("reads %j as %j", (typed, url) => expect(addressOf(typed)).toBe(url));

  it("makes labels the shell accepts", () => {
    expect(webviewLabel("main-2", "a.b c")).toBe("web-main-2-a_b_c");
  });
});
