import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import { TerminalPane } from "./TerminalPane";

// xterm.js draws on a canvas that jsdom lacks: a stand-in that keeps what it was given.
const { terms, FakeTerminal } = vi.hoisted(() => {
  const terms: InstanceType<typeof FakeTerminal>[] = [];
  class FakeTerminal {
  cols = 80; rows = 24; written = ""; onDataFn: ((d: string) => void) | null = null;
  options: Record<string, unknown>;
  constructor(options: Record<string, unknown>) { this.options = options; terms.push(this); }
  loadAddon() {}
  open() {}
  write(d: string) { this.written += d; }
  onData(f: (d: string) => void) { this.onDataFn = f; }
  onResize() {}
  attachCustomKeyEventHandler() {}
  hasSelection() { return false; }
  getSelection() { return ""; }
  paste() {}
  dispose() {}
  }
  return { terms, FakeTerminal };
});
vi.mock("@xterm/xterm", () => ({ Terminal: FakeTerminal }));
vi.mock("@xterm/addon-fit", () => ({ FitAddon: class { fit() {} } }));
vi.mock("@xterm/xterm/css/xterm.css", () => ({}));

beforeAll(() => {
  if (!globalThis.ResizeObserver) vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} unobserve() {} });
});
afterEach(() => { cleanup(); terms.length = 0; });

function mount(config: Record<string, unknown>, replay: { data: string; seq: number } | null) {
  const { host, calls, emit } = fakeHost({
    pty_attach: () => replay,
    pty_create: () => 7,
    pty_write: () => null,
    pty_resize: () => null,
    pty_key_focus: () => null,
    pty_kill: () => null,
  });
  const services = createServices(host, memoryKV());
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
  const patches: Record<string, unknown>[] = [];
  render(<ServicesContext.Provider value={services}><TerminalPane config={config} onConfig={(p) => patches.push(p)} /></ServicesContext.Provider>);
  return { calls, emit, patches };
}

describe("the terminal widget", () => {
  it("starts a shell of the pane's size in the library and keeps its id", async () => {
    const { calls, emit, patches } = mount({ fontSize: 15 }, null);
    await waitFor(() => expect(patches).toEqual([{ ptyId: 7 }]));
    expect(calls.find((c) => c.cmd === "pty_create")?.args).toEqual({ opts: { cols: 80, rows: 24, cwd: "/lib" } });
    expect(terms[0].options.fontSize).toBe(15);
    act(() => emit("pty:data", { id: 7, data: "$ ", seq: 1 }));
    act(() => emit("pty:data", { id: 8, data: "not ours", seq: 2 }));
    await waitFor(() => expect(terms[0].written).toBe("$ "));
    act(() => terms[0].onDataFn!("echo hi\r"));
    await waitFor(() => expect(calls.find((c) => c.cmd === "pty_write")?.args).toEqual({ id: 7, data: "echo hi\r" }));
    act(() => emit("pty:exit", { id: 7, code: 0, signal: null }));
    await waitFor(() => expect(patches.at(-1)).toEqual({ ptyId: null }));
  });

  it("sends keys in the order typed, one write at a time", async () => {
    const answers: (() => void)[] = [];
    const { host, calls } = fakeHost({
      pty_attach: () => null,
      pty_create: () => 7,
      pty_write: () => new Promise<null>((done) => answers.push(() => done(null))),
      pty_resize: () => null,
      pty_key_focus: () => null,
      pty_kill: () => null,
    });
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    render(<ServicesContext.Provider value={services}><TerminalPane config={{ fontSize: 13 }} onConfig={() => {}} /></ServicesContext.Provider>);
    await waitFor(() => expect(calls.some((c) => c.cmd === "pty_create")).toBe(true));
    await waitFor(() => expect(calls.some((c) => c.cmd === "pty_resize")).toBe(true));
    const writes = () => calls.filter((c) => c.cmd === "pty_write").map((c) => c.args.data);
    act(() => terms[0].onDataFn!("e2e-"));
    act(() => terms[0].onDataFn!("$"));
    act(() => terms[0].onDataFn!("(("));
    await waitFor(() => expect(writes()).toEqual(["e2e-"]));
    act(() => answers.shift()!());
    await waitFor(() => expect(writes()).toEqual(["e2e-", "$(("]));
    act(() => answers.shift()!());
    act(() => terms[0].onDataFn!("\r"));
    await waitFor(() => expect(writes()).toEqual(["e2e-", "$((", "\r"]));
  });

  it("attaches to its running shell and shows each byte once", async () => {
    const { calls, emit } = mount({ fontSize: 13, ptyId: 4 }, { data: "before\r\n", seq: 3 });
    await waitFor(() => expect(terms[0].written).toBe("before\r\n"));
    expect(calls.some((c) => c.cmd === "pty_create")).toBe(false);
    act(() => emit("pty:data", { id: 4, data: "old", seq: 3 }));
    act(() => emit("pty:data", { id: 4, data: "new", seq: 4 }));
    await waitFor(() => expect(terms[0].written).toBe("before\r\nnew"));
  });
});
