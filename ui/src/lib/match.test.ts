import { describe, expect, it } from "vitest";
import { matchScore, startsWord } from "./match";

describe("match score", () => {
  it.each([
    // The three figures of the formula for a five-letter query.
    ["graph", "graphs 2024", "", 4989],
    ["graph", "my graph ideas", "", 3997],
    ["graph", "g r a p h x y z w q", "", 1981],
    // The query in the search text only, and its letters in order there.
    ["turing", "On computable numbers", "alan turing 1936", 2995],
    ["atg", "Something else", "a t g", 995],
    // No match at all is dropped.
    ["zzqx", "Close other tabs", "this tab", -1],
    // The title's length and the position are counted at most as 999.
    ["a", "a".padEnd(1500, "b"), "", 4001],
  ])("%s against %s", (q, title, search, score) => {
    expect(matchScore(q, title, search)).toBe(score);
  });

  it("compares case-insensitively and trims the query", () => {
    expect(matchScore("  Sett ", "Settings", "")).toBe(4992);
  });

  it("compares again with separators as one blank when the first score is below 4000", () => {
    // "new-board" is not in "New board" as typed, but is once the hyphen is a blank.
    expect(matchScore("new-board", "New board", "")).toBe(4991);
    expect(matchScore("new  board", "Make a new_board", "")).toBe(3993);
    // A first score of 4000 or more is kept as it is.
    expect(matchScore("a b", "a b c", "")).toBe(4995);
  });

  it("knows a word start from a hit inside a word", () => {
    expect(startsWord("sett", "Open settings")).toBe(true);
    expect(startsWord("sett", "Reset tabs")).toBe(false);
    expect(startsWord("tabs", "Close other tabs")).toBe(true);
    expect(startsWord("", "x")).toBe(false);
  });
});
