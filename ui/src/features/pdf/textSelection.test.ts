import { describe, expect, it } from "vitest";
import { groupLines, pickRun, type Box } from "./textSelection";

const box = (left: number, top: number, right: number, bottom: number): Box => ({ left, top, right, bottom });

// Three lines of prose (the middle one in two runs with a gap), and a two-column
// line further down whose runs share a baseline.
const runs: Box[] = [
  box(100, 100, 400, 112), // 0: line 1
  box(100, 116, 220, 128), // 1: line 2, first run
  box(230, 116, 380, 128), // 2: line 2, second run
  box(100, 132, 390, 144), // 3: line 3
  box(100, 200, 250, 212), // 4: left column
  box(300, 200, 460, 212), // 5: right column, same line
  box(252, 203, 258, 209), // 6: a footnote mark raised a little, on the same line
];

describe("lines of a text layer", () => {
  it("are the runs that share most of their height, left to right, top to bottom", () => {
    expect(groupLines(runs).map((l) => l.runs)).toEqual([[0], [1, 2], [3], [4, 6, 5]]);
  });

  it("leave out runs without height", () => {
    expect(groupLines([box(0, 10, 50, 10), box(0, 20, 50, 30)]).map((l) => l.runs)).toEqual([[1]]);
  });
});

describe("the place nearest the pointer", () => {
  const lines = groupLines(runs);
  it.each([
    ["inside a run", 150, 106, { run: 0, at: "inside" }],
    ["left of a line's first glyph: the line's start", 40, 106, { run: 0, at: "start" }],
    ["past a line's end: the line's end", 560, 138, { run: 3, at: "end" }],
    ["in a gap, nearer the run before: its end", 223, 122, { run: 1, at: "end" }],
    ["in a gap, nearer the run after: its start", 228, 122, { run: 2, at: "start" }],
    ["between lines: the nearer line", 150, 113, { run: 0, at: "inside" }],
    ["between lines, past the end: the nearer line's end", 500, 131, { run: 3, at: "end" }],
    ["far below one block, above the next: the nearer line", 500, 190, { run: 5, at: "end" }],
    ["above all text: the text's start", 300, 20, { run: 0, at: "start" }],
    ["below all text: the text's end", 20, 700, { run: 5, at: "end" }],
    ["between two columns: the nearer column's edge", 280, 206, { run: 5, at: "start" }],
  ] as const)("%s", (_, x, y, expected) => {
    expect(pickRun(runs, lines, x, y)).toEqual(expected);
  });

  it("is none without text", () => {
    expect(pickRun([], [], 10, 10)).toBeNull();
  });
});
