import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { cleanContext, ErrorCapture, errorDetails, isCancellation, LOG_KEY, parseErrorLog, routeOf } from "./errors";
import { NoticeCentre } from "./notices";

function setup() {
  let t = 1_000_000;
  const clock = { advance: (ms: number) => (t += ms) };
  const events: Record<string, unknown>[] = [];
  const kv = memoryKV();
  const notices = new NoticeCentre({ now: () => t });
  const capture = new ErrorCapture({ kv, notices, now: () => t, emit: (_type, p) => events.push(p), route: () => "/" });
  return { clock, events, kv, notices, capture };
}

describe("error capture", () => {
  it("sends one event for a repeat within 30 s and counts it into the next", () => {
    const { clock, events, capture } = setup();
    capture.capture({ kind: "manual", error: new Error("boom") });
    clock.advance(1000);
    capture.capture({ kind: "manual", error: new Error("boom") });
    expect(events).toHaveLength(1);
    expect(capture.entries).toHaveLength(1);
    expect(capture.entries[0].occurrences).toBe(2);
    clock.advance(31_000);
    capture.capture({ kind: "manual", error: new Error("boom") });
    expect(events).toHaveLength(2);
    expect(events[1].occurrences).toBe(2);
  });

  it("redacts what it sends and keeps the local log whole", () => {
    const { events, capture, kv } = setup();
    const message = "cannot open /home/ana/papers/x.pdf for 10.1000/xyz123 and 2401.00001";
    capture.capture({ kind: "manual", error: new Error(message) });
    expect(events[0].message).toBe("cannot open <path> for <id> and <id>");
    expect(capture.entries[0].message).toBe(message);
    expect(parseErrorLog(kv.getItem(LOG_KEY))[0].message).toBe(message);
  });

  it("offers at most one prompt per fingerprint, six per page and none within 45 s", () => {
    const { clock, capture, notices } = setup();
    const prompts = () => notices.store.get().items.filter((n) => n.source === "Error").length;
    capture.capture({ kind: "manual", error: new Error("e0") });
    capture.capture({ kind: "manual", error: new Error("e1") });
    expect(prompts()).toBe(1);
    for (let i = 2; i < 10; i++) {
      clock.advance(46_000);
      capture.capture({ kind: "manual", error: new Error(`e${i}`) });
    }
    expect(prompts()).toBe(6);
    expect(capture.entries.length).toBeGreaterThan(6);
  });

  it("offers no report for the browser's resize-observer loop note, but does for an uncaught error", () => {
    const cases: [{ message: string; error?: Error }, boolean][] = [
      [{ message: "ResizeObserver loop completed with undelivered notifications." }, false],
      [{ message: "ResizeObserver loop limit exceeded" }, false],
      [{ message: "Uncaught TypeError: x is undefined", error: new TypeError("x is undefined") }, true],
    ];
    for (const [init, offered] of cases) {
      const { capture, notices } = setup();
      const win = Object.assign(new EventTarget(), { console: { error: () => {} } }) as unknown as Window & { console: Console };
      const off = capture.install(win);
      win.dispatchEvent(Object.assign(new Event("error"), { error: null, filename: "", lineno: 0, colno: 0, ...init }));
      off();
      expect(notices.store.get().items.some((n) => n.title === "Something went wrong. Report it?")).toBe(offered);
      expect(capture.entries).toHaveLength(1);
    }
  });

  it("ignores cancellations", () => {
    expect(isCancellation({ name: "AbortError" })).toBe(true);
    expect(isCancellation({ name: "Canceled", message: "" })).toBe(true);
    expect(isCancellation({ type: "cancelation" })).toBe(true);
    expect(isCancellation(new Error("x"))).toBe(false);
  });

  it("keeps five entries in storage and reads only version 1", () => {
    const { capture, kv, clock } = setup();
    for (let i = 0; i < 8; i++) {
      clock.advance(1);
      capture.capture({ kind: "manual", error: `e${i}` });
    }
    expect(parseErrorLog(kv.getItem(LOG_KEY))).toHaveLength(5);
    expect(parseErrorLog(JSON.stringify({ v: 2, entries: [{ id: "a" }] }))).toEqual([]);
  });
});

describe("helpers", () => {
  it("replaces ids in the route", () => {
    expect(routeOf("/index.html", "#paper/2401.0001")).toBe("/:id#paper/:id");
    expect(routeOf("/library", "")).toBe("/library");
  });

  it("passes only plain context values", () => {
    expect(cleanContext({ ok: true, n: 3, s: "fine", bad: "two words", "": 1, inf: Infinity })).toEqual({ ok: true, n: 3, s: "fine" });
  });

  it("writes the report details line by line", () => {
    const text = errorDetails({
      id: "1", fingerprint: "f", kind: "manual", errorName: "TypeError", message: "x", stack: "", filename: "a.js",
      lineno: 3, colno: null, component: null, op: null, componentStack: "", route: "/", severity: "error",
      occurrences: 2, firstAt: 0, lastAt: 0, reportedAt: null, breadcrumb: null, details: "",
    });
    expect(text.split("\n")).toEqual([
      "--- Auto-captured error details ---", "Error: TypeError: x", "Where: route / · a.js:3:?", "Kind: manual",
      "Occurrences: 2", "When: 1970-01-01T00:00:00.000Z",
    ]);
  });
});
