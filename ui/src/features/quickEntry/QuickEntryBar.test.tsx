import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { QuickEntryBar } from "./QuickEntryBar";

function bar(handlers: Handlers = {}) {
  const fake = fakeHost({
    quick_entry_ready: () => null, quick_entry_hide: () => null, quick_entry_run: () => null, quick_entry_open_app: () => null,
    "plugin:event|emit_to": () => null, ...handlers,
  });
  render(<QuickEntryBar host={fake.host} />);
  const send = (event: string, payload: unknown) => act(async () => { fake.emit(event, payload); });
  const input = () => screen.getByRole("textbox", { name: "Search or import" }) as HTMLTextAreaElement;
  const type = (text: string) => act(async () => { fireEvent.change(input(), { target: { value: text } }); });
  const searches = () => fake.calls.filter((c) => c.cmd === "plugin:event|emit_to").map((c) => c.args);
  const called = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const phase = () => document.querySelector(".qe-panel")?.getAttribute("data-phase");
  return { ...fake, send, input, type, searches, called, phase };
}

const options = () => screen.queryAllByRole("option").map((o) => o.querySelector(".qe-item-label")?.textContent);

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("quick-entry bar", () => {
  it("reports ready, and on opening remembers its target, empties and focuses the input", async () => {
    const b = bar();
    expect(b.called("quick_entry_ready")).toEqual([{}]);
    await b.send("quick-entry:open", { target: "main-2", softwareRendered: true });
    await b.type("graph");
    await b.send("quick-entry:open", { target: "main", softwareRendered: true });
    expect(b.input().value).toBe("");
    expect(document.activeElement).toBe(b.input());
    expect(b.phase()).toBe("open");
    await b.type("kernels");
    expect(b.searches().map((s) => s.target)).toEqual(["main-2", "main"]);
  });

  it("asks the target as the user types and takes only the answer to the latest query", async () => {
    const b = bar();
    await b.send("quick-entry:open", { target: "main", softwareRendered: true });
    await b.type("gr");
    await b.type("graph");
    const [first, latest] = b.searches();
    expect(first).toMatchObject({ target: "main", event: "quick-entry:search", payload: { query: "gr" } });
    expect(latest).toMatchObject({ target: "main", event: "quick-entry:search", payload: { query: "graph" } });
    const seq = (latest.payload as { seq: number }).seq;
    expect(seq).toBeGreaterThan((first.payload as { seq: number }).seq);
    await b.send("quick-entry:results", { seq, hits: [{ kind: "paper", title: "Graph kernels", detail: "Ada", target: "p1" }] });
    // The slower answer to the older query comes last and is dropped.
    await b.send("quick-entry:results", { seq: seq - 1, hits: [{ kind: "note", title: "Greek", detail: "", target: "/r/g.md" }] });
    expect(options()).toEqual(["Search the library for “graph”", "Ask the assistant “graph”", "Graph kernels"]);
  });

  it("offers importing first, and only when every token is something to import", async () => {
    const b = bar();
    await b.send("quick-entry:open", { target: "main", softwareRendered: true });
    await b.type("2401.01234, 10.48550/arXiv.2312.00001");
    expect(options()).toEqual(["Import 2 items", "Search the library for “2401.01234, 10.48550/arXiv.2312.00001”", "Ask the assistant “2401.01234, 10.48550/arXiv.2312.00001”"]);
    await b.type("2401.01234 quokka");
    expect(options()).toEqual(["Search the library for “2401.01234 quokka”", "Ask the assistant “2401.01234 quokka”"]);
  });

  it.each([
    [["Enter"], "quick_entry_run", { action: { kind: "import", text: "2401.01234" } }],
    [["ArrowDown", "Enter"], "quick_entry_run", { action: { kind: "search", query: "2401.01234" } }],
    [["ArrowDown", "ArrowDown", "Enter"], "quick_entry_run", { action: { kind: "ask", text: "2401.01234" } }],
    [["ArrowDown", "ArrowDown", "ArrowDown", "Enter"], "quick_entry_run", { action: { kind: "openItem", itemKind: "paper", target: "p1" } }],
    [["ArrowDown", "ArrowUp", "ArrowUp", "Enter"], "quick_entry_run", { action: { kind: "import", text: "2401.01234" } }],
    [["Escape"], "quick_entry_hide", {}],
    [["Control+w"], "quick_entry_hide", {}],
  ])("%j closes with the 160 ms animation, then calls %s", async (keys, cmd, args) => {
    vi.useFakeTimers();
    const b = bar();
    await b.send("quick-entry:open", { target: "main", softwareRendered: true });
    await b.type("2401.01234");
    const seq = (b.searches()[0].payload as { seq: number }).seq;
    await b.send("quick-entry:results", { seq, hits: [{ kind: "paper", title: "Attention", detail: "", target: "p1" }] });
    for (const k of keys) {
      const [mod, key] = k.includes("+") ? k.split("+") : [null, k];
      await act(async () => { fireEvent.keyDown(b.input(), { key, ctrlKey: mod === "Control" }); });
    }
    expect(b.phase()).toBe("closing");
    await act(async () => { await vi.advanceTimersByTimeAsync(159); });
    expect(b.called("quick_entry_run").concat(b.called("quick_entry_hide"))).toEqual([]);
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(b.called(cmd)).toEqual([args]);
    expect(b.phase()).toBe("hidden");
  });

  it("leaves the keyboard's row to a resting pointer and gives it to a moving one", async () => {
    const b = bar();
    await b.send("quick-entry:open", { target: "main", softwareRendered: true });
    await b.type("graph");
    const row = () => screen.getAllByRole("option")[0];
    const selected = () => screen.getAllByRole("option").findIndex((o) => o.getAttribute("aria-selected") === "true");
    const seq = (b.searches()[0].payload as { seq: number }).seq;
    await b.send("quick-entry:results", { seq, hits: [{ kind: "paper", title: "Graph kernels", detail: "", target: "p1" }] });
    await act(async () => { fireEvent.keyDown(b.input(), { key: "ArrowDown" }); });
    fireEvent.mouseMove(row(), { clientX: 40, clientY: 300 });
    fireEvent.mouseMove(row(), { clientX: 40, clientY: 300 });
    expect(selected()).toBe(1);
    await act(async () => { fireEvent.mouseMove(row(), { clientX: 44, clientY: 302 }); });
    expect(selected()).toBe(0);
  });

  it("keeps Shift+Enter for a new line and runs nothing on an empty input", async () => {
    const b = bar();
    await b.send("quick-entry:open", { target: "main", softwareRendered: true });
    await act(async () => { fireEvent.keyDown(b.input(), { key: "Enter" }); });
    await b.type("2401.01234");
    await act(async () => { fireEvent.keyDown(b.input(), { key: "Enter", shiftKey: true }); });
    expect(b.phase()).toBe("open");
    expect(b.called("quick_entry_run")).toEqual([]);
  });

  it("says plainly that no library is open, and offers Open Orvanta", async () => {
    const b = bar();
    await b.send("quick-entry:open", { target: null, softwareRendered: true });
    expect(screen.getByText("No library is open.")).toBeTruthy();
    expect(screen.queryByRole("textbox")).toBeNull();
    const open = screen.getByRole("button", { name: "Open Orvanta" });
    expect(document.activeElement).toBe(open);
    await act(async () => { fireEvent.click(open); });
    expect(b.called("quick_entry_open_app")).toEqual([{}]);
    expect(b.searches()).toEqual([]);
  });

  it("shows a notice and the bar again when the hand-over fails", async () => {
    vi.useFakeTimers();
    const b = bar({ quick_entry_run: () => { throw "Command quick_entry_run not found"; } });
    await b.send("quick-entry:open", { target: "main", softwareRendered: true });
    await b.type("graph");
    await act(async () => { fireEvent.keyDown(b.input(), { key: "Enter" }); });
    await act(async () => { await vi.advanceTimersByTimeAsync(200); });
    expect(screen.getByRole("alert").textContent).toBe("Couldn't hand this to Orvanta: Command quick_entry_run not found");
    expect(b.phase()).toBe("open");
    expect(b.input().value).toBe("graph");
  });

  it("leaves when the native side dismisses it, without hiding the window itself", async () => {
    vi.useFakeTimers();
    const b = bar();
    await b.send("quick-entry:open", { target: "main", softwareRendered: true });
    await b.send("quick-entry:dismiss", null);
    expect(b.phase()).toBe("closing");
    await act(async () => { await vi.advanceTimersByTimeAsync(160); });
    expect(b.phase()).toBe("hidden");
    expect(b.called("quick_entry_hide")).toEqual([]);
  });
});
