import { describe, expect, it } from "vitest";
import { parseReadingState, ReadingStateWriter, serializeReadingState, startPage, type ReadingState, type Timers } from "./readingState";

describe("reading-state.json", () => {
  it.each<[string, string | null, ReadingState | null]>([
    ["no file", null, null],
    ["a page and a time", '{"page": 4, "at": 1700}', { page: 4, at: 1700 }],
    ["a page without a time", '{"page": 0}', { page: 0, at: 0 }],
    ["a negative page", '{"page": -1, "at": 1}', null],
    ["a fractional page", '{"page": 1.5, "at": 1}', null],
    ["a page as text", '{"page": "3"}', null],
    ["broken JSON", '{"page":', null],
    ["a list", "[3]", null],
  ])("%s", (_, text, expected) => {
    expect(parseReadingState(text)).toEqual(expected);
  });

  it("round-trips through its text", () => {
    expect(parseReadingState(serializeReadingState({ page: 7, at: 99 }))).toEqual({ page: 7, at: 99 });
  });

  it.each<[ReadingState | null, number, number]>([[null, 20, 0], [{ page: 5, at: 0 }, 20, 5], [{ page: 25, at: 0 }, 20, 19], [{ page: 3, at: 0 }, 0, 0]])(
    "opens %j of a %i-page document on page %i", (state, count, page) => {
      expect(startPage(state, count)).toBe(page);
    });
});

function fakeTimers() {
  let now = 0;
  let queue: { at: number; fn: () => void; id: number }[] = [];
  let next = 1;
  const timers: Timers = {
    set: (fn, ms) => { const id = next++; queue.push({ at: now + ms, fn, id }); return id; },
    clear: (h) => { queue = queue.filter((t) => t.id !== h); },
  };
  const advance = (ms: number) => {
    now += ms;
    for (const t of queue.filter((t) => t.at <= now)) { queue = queue.filter((q) => q !== t); t.fn(); }
  };
  return { timers, advance, now: () => now };
}

describe("writing the reading position", () => {
  const setup = (lastWritten: number | null) => {
    const t = fakeTimers();
    const written: ReadingState[] = [];
    const w = new ReadingStateWriter((s) => written.push(s), lastWritten, t.now, t.timers);
    return { t, written, w };
  };

  it("writes 800 ms after the page last changed, once", () => {
    const { t, written, w } = setup(null);
    w.pageChanged(1);
    t.advance(500);
    w.pageChanged(2);
    t.advance(799);
    expect(written).toEqual([]);
    t.advance(1);
    expect(written).toEqual([{ page: 2, at: 1300 }]);
    t.advance(5000);
    expect(written).toHaveLength(1);
  });

  it("does not write the page read at opening, nor the one last written", () => {
    const { t, written, w } = setup(3);
    w.pageChanged(3);
    t.advance(1000);
    expect(written).toEqual([]);
    w.pageChanged(4);
    w.pageChanged(3);
    t.advance(1000);
    expect(written).toEqual([]);
  });

  it("writes at once on close, and nothing later", () => {
    const { t, written, w } = setup(0);
    w.pageChanged(6);
    t.advance(100);
    w.flush();
    expect(written).toEqual([{ page: 6, at: 100 }]);
    t.advance(2000);
    w.flush();
    expect(written).toHaveLength(1);
  });
});
