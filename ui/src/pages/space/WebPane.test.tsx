import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { JSDOM } from "jsdom";
import { registerShortcuts } from "../../app/shortcuts";
import SOURCE from "../../../../app/webviews/widget_script.h?raw";
import { addressOf, findCountText, WebPane, webviewLabel } from "./WebPane";

beforeAll(() => {
  if (!globalThis.ResizeObserver) vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} unobserve() {} });
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    return this.classList.contains("web-box")
      ? ({ left: 40, top: 90, width: 500, height: 300, right: 540, bottom: 390, x: 40, y: 90, toJSON() {} } as DOMRect)
      : ({ left: 0, top: 0, width: 0, height: 0, right: 0, bottom: 0, x: 0, y: 0, toJSON() {} } as DOMRect);
  });
});
afterEach(() => cleanup());

const LABEL = webviewLabel("main", "w1");

const unhook: (() => void)[] = [];
afterEach(() => { while (unhook.length) unhook.pop()!(); });

function mount(config: Record<string, unknown>, opts: { active?: boolean; handlers?: Handlers; shortcuts?: boolean } = {}) {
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
    shell_open_in_app_browser: () => null,
    ...opts.handlers,
  });
  const services = createServices(host, memoryKV());
  if (opts.shortcuts) {
    // As the window's root does: keys are offered to the registry first.
    const off = registerShortcuts(services);
    const onKey = (e: KeyboardEvent) => { if (services.shortcuts.handle(e, false)) e.preventDefault(); };
    window.addEventListener("keydown", onKey);
    unhook.push(() => { off(); window.removeEventListener("keydown", onKey); });
  }
  const patches: Record<string, unknown>[] = [];
  const ui = (active: boolean) => (
    <ServicesContext.Provider value={services}>
      <WebPane widgetId="w1" config={config} active={active} onConfig={(p) => patches.push(p)} />
    </ServicesContext.Provider>
  );
  const view = render(ui(opts.active ?? true));
  return { calls, emit, patches, services, rerender: (active: boolean) => view.rerender(ui(active)), unmount: view.unmount };
}

// The child view's document: the native side's own script, run in a jsdom page.
const SCRIPT = SOURCE.slice(SOURCE.indexOf('R"JS(') + 5, SOURCE.indexOf(')JS"'));
function childPage(body: string) {
  const dom = new JSDOM(`<!doctype html><html><head><title>P</title></head><body>${body}</body></html>`, { url: "https://example.org/", runScripts: "outside-only" });
  dom.window.open = () => null;
  dom.window.eval(SCRIPT);
  return dom.window;
}

const named = (calls: { cmd: string; args: Record<string, unknown> }[], cmd: string) => calls.filter((c) => c.cmd === cmd);

describe("the web widget", () => {
  it("a new widget opens a blank page with the address bar focused, contacting no site", async () => {
    const { calls, emit } = mount({});
    await waitFor(() => expect(named(calls, "webview_create")).toHaveLength(1));
    expect((named(calls, "webview_create")[0].args.opts as { url: string }).url).toBe("about:blank");
    const bar = screen.getByLabelText("Address") as HTMLInputElement;
    expect(bar.value).toBe("");
    expect(document.activeElement).toBe(bar);
    emit(`webview:navigated:${LABEL}`, "about:blank");
    expect(bar.value).toBe("");
  });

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

  it("clears a view an earlier page of the window left under its label before it makes its own", async () => {
    const { calls } = mount({ url: "https://example.org/" }, { handlers: { webview_list_native_labels: () => [LABEL, "web-other"] } });
    await waitFor(() => expect(named(calls, "webview_create")).toHaveLength(1));
    const order = calls.filter((c) => c.cmd === "webview_destroy" || c.cmd === "webview_create").map((c) => `${c.cmd} ${String(c.args.label ?? (c.args.opts as { label: string }).label)}`);
    expect(order).toEqual([`webview_destroy ${LABEL}`, `webview_create ${LABEL}`]);
  });

  it("is the target of the menu's zoom while shown, and shows the zoom and address the view has", async () => {
    let level = 0;
    let url = "https://example.org/";
    const { calls, rerender, unmount } = mount({ url }, { handlers: {
      webview_set_active: () => null, webview_zoom_get: () => level, webview_get_url: () => ({ url }),
    } });
    await waitFor(() => expect(named(calls, "webview_set_active").at(-1)?.args).toEqual({ label: LABEL }));
    // The menu zoomed the view and the page moved on, while the window was elsewhere.
    level = 2;
    url = "https://example.org/moved";
    act(() => { window.dispatchEvent(new Event("focus")); });
    await waitFor(() => expect(screen.getByLabelText("Zoom").textContent).toBe("144%"));
    expect((screen.getByLabelText("Address") as HTMLInputElement).value).toBe("https://example.org/moved");
    rerender(false);
    await waitFor(() => expect(named(calls, "webview_set_active").at(-1)?.args).toEqual({}));
    rerender(true);
    await waitFor(() => expect(named(calls, "webview_set_active").at(-1)?.args).toEqual({ label: LABEL }));
    unmount();
    await waitFor(() => expect(named(calls, "webview_set_active").at(-1)?.args).toEqual({}));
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
    await waitFor(() => expect(named(calls, "shell_open_in_app_browser")).toEqual([{ cmd: "shell_open_in_app_browser", args: { url: "https://elsewhere.example/" } }]));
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
    expect(named(calls, "clipboard_write_image_png")).toEqual([]);
  });

  it.each([
    ["a picture copied elsewhere is handed over as an image file", null, [137, 80, 78, 71], [{ cmd: "clipboard_write_image_png", args: { bytes: [137, 80, 78, 71] } }]],
    ["text goes through the engine's own paste, even beside a picture", "some words", [137, 80, 78, 71], []],
    ["an empty clipboard pastes natively", null, null, []],
  ])("Paste: %s", async (_name, text, image, written) => {
    const { calls } = mount({ url: "https://example.org/" }, {
      handlers: { clipboard_read_text: () => text, clipboard_read_image_png: () => image, clipboard_write_image_png: () => null },
    });
    await waitFor(() => expect((screen.getByText("Paste") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByText("Paste"));
    await waitFor(() => expect(named(calls, "webview_paste_to_label")).toHaveLength(1));
    expect(named(calls, "clipboard_write_image_png")).toEqual(written);
    // The picture is on the clipboard as the program's own before the page pastes.
    const order = calls.map((c) => c.cmd).filter((c) => c === "clipboard_write_image_png" || c === "webview_paste_to_label");
    expect(order).toEqual([...written.map((w) => w.cmd), "webview_paste_to_label"]);
  });

  it("pastes a chosen file into the page, and nothing when the choice is cancelled", async () => {
    let chosen: string | null = null;
    const { calls } = mount({ url: "https://example.org/" }, {
      handlers: { dialog_select_file: () => chosen, clipboard_write_file_url: () => null },
    });
    await waitFor(() => expect((screen.getByText("Paste file…") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByText("Paste file…"));
    await waitFor(() => expect(named(calls, "dialog_select_file")).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 20));
    expect(named(calls, "webview_paste_to_label")).toEqual([]);
    chosen = "/home/me/papers/attention.pdf";
    fireEvent.click(screen.getByText("Paste file…"));
    await waitFor(() => expect(named(calls, "webview_paste_to_label")).toHaveLength(1));
    expect(calls.map((c) => c.cmd).filter((c) => c.startsWith("clipboard_") || c === "webview_paste_to_label")).toEqual(
      ["clipboard_write_file_url", "webview_paste_to_label"]);
    expect(named(calls, "clipboard_write_file_url")[0].args).toEqual({ path: "/home/me/papers/attention.pdf" });
  });

  it("says why a page could not be opened or reached", async () => {
    mount({ url: "https://example.org/" }, {
      handlers: {
        webview_create: () => { throw "parent window 'main' not found"; },
      },
    });
    expect((await screen.findByRole("alert")).textContent).toContain("The page couldn't be opened: parent window 'main' not found");
  });

  it("says why the view is blank when its page could not be loaded, and tries again", async () => {
    const { calls, emit } = mount({ url: "https://nowhere.example/" });
    await waitFor(() => expect(named(calls, "webview_create")).toHaveLength(1));
    const said = "No computer is known by the name nowhere.example: check the address and this computer's connection.";
    act(() => emit(`webview:load-failed:${LABEL}`, { url: "https://nowhere.example/", message: said }));
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain(said);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await waitFor(() => expect(named(calls, "webview_reload")).toEqual([{ cmd: "webview_reload", args: { label: LABEL } }]));
    expect(screen.queryByRole("alert")).toBeNull();
    // A page that loads later takes the notice away.
    act(() => emit(`webview:load-failed:${LABEL}`, { url: "https://nowhere.example/", message: said }));
    expect(screen.getByRole("alert")).toBeTruthy();
    act(() => emit(`webview:navigated:${LABEL}`, "https://example.org/"));
    expect(screen.queryByRole("alert")).toBeNull();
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

describe("find in the page of a web widget", () => {
  const kbd = (n: number) => `__pl_kbd_v1:{"key":"f","code":"KeyF","ctrl":true,"meta":false,"shift":false,"alt":false,"n":${n}}`;
  const count = () => document.querySelector(".web-find-count")?.textContent;

  it("opens from the shortcut the page forwards, counts and steps through the page's matches, follows its changes, and clears on close", async () => {
    let child = childPage("<p>graph one</p><p id='two'>graph two</p><p>graph three</p>");
    const evals: string[] = [];
    const { calls, emit } = mount({ url: "https://example.org/" }, {
      shortcuts: true,
      handlers: { webview_eval_with_result: (a) => { evals.push(a.js as string); return JSON.stringify(child.eval(a.js as string) ?? null); } },
    });
    await waitFor(() => expect(named(calls, "webview_create")).toHaveLength(1));
    expect(screen.queryByRole("search")).toBeNull();
    act(() => emit(`webview:title:${LABEL}`, kbd(1)));
    const input = await screen.findByRole("textbox", { name: "Find in page" });
    fireEvent.change(input, { target: { value: "graph" } });
    await waitFor(() => expect(count()).toBe("1 of 3"));
    expect(named(calls, "webview_eval_with_result")[0].args).toMatchObject({ label: LABEL, timeoutMs: 4000 });
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(count()).toBe("2 of 3"));
    expect(String(child.getSelection())).toBe("graph");
    expect(child.getSelection()!.anchorNode!.parentElement!.id).toBe("two");
    fireEvent.keyDown(input, { key: "Enter", shiftKey: true });
    fireEvent.keyDown(input, { key: "Enter", shiftKey: true });
    await waitFor(() => expect(count()).toBe("3 of 3"));

    // The page grows: the count follows at the next poll.
    act(() => { child.document.body.append(child.document.createTextNode("graph four")); });
    await waitFor(() => expect(count()).toBe("3 of 4"), { timeout: 3000 });
    // Another document: searched again.
    child = childPage("<p>graph only</p>");
    await waitFor(() => expect(count()).toBe("1 of 1"), { timeout: 3000 });
    fireEvent.change(input, { target: { value: "nothing like it" } });
    await waitFor(() => expect(count()).toBe("No matches"));

    fireEvent.keyDown(input, { key: "Escape" });
    expect(screen.queryByRole("search")).toBeNull();
    await waitFor(() => expect(evals.at(-1)).toBe("(window.__plFind ? window.__plFind.clear() : null)"));
    expect((child as unknown as { __plFind: { poll(): { query: string } } }).__plFind.poll().query).toBe("");
  });

  it("opens from its button and from the window's find key while shown, and says when the page can't be searched or didn't answer", async () => {
    let answer: () => unknown = () => "null";
    const { calls, services, rerender } = mount({ url: "https://example.org/" }, { handlers: { webview_eval_with_result: () => answer() } });
    await waitFor(() => expect((screen.getByRole("button", { name: "Find in page" }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Find in page" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Find in page" }), { target: { value: "x" } });
    await waitFor(() => expect(count()).toBe("This page can't be searched."));
    answer = () => { throw "webview eval timed out after 4000ms"; };
    fireEvent.change(screen.getByRole("textbox", { name: "Find in page" }), { target: { value: "xy" } });
    await waitFor(() => expect(count()).toBe("The page didn't answer: webview eval timed out after 4000ms"));
    fireEvent.click(screen.getByRole("button", { name: "Close find" }));
    expect(screen.queryByRole("search")).toBeNull();
    // Hidden with its tab, the window's find key passes it by.
    rerender(false);
    expect(services.webFind.openShown()).toBe(false);
    rerender(true);
    act(() => { expect(services.webFind.openShown()).toBe(true); });
    expect(await screen.findByRole("search")).toBeTruthy();
    expect(named(calls, "webview_eval_with_result").length).toBeGreaterThan(0);
  });

  it("counts as the page's agent answers", () => {
    expect(findCountText(null)).toBe("");
    expect(findCountText({ query: "", total: 0, current: 0, capped: false })).toBe("");
    expect(findCountText({ query: "a", total: 0, current: 0, capped: false })).toBe("No matches");
    expect(findCountText({ query: "a", total: 1000, current: 7, capped: true })).toBe("7 of 1000+");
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
