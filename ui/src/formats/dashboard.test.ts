import { describe, expect, it } from "vitest";
import { arrangeBlocks, moveBlock } from "./dashboard";

describe("dashboard layout", () => {
  it("keeps the stored order, adds the blocks it does not name in their default column, and drops unknown and repeated ones", () => {
    expect(arrangeBlocks({ main: [], side: [] })).toEqual({ main: ["greeting", "continue", "queue", "activity"], side: ["glance", "agenda", "openreview", "graph"] });
    expect(arrangeBlocks({ main: ["agenda", "nope", "greeting", "agenda"], side: ["queue"] })).toEqual({
      main: ["agenda", "greeting", "continue", "activity"], side: ["queue", "glance", "openreview", "graph"],
    });
  });

  it("leaves hidden blocks out", () => {
    expect(arrangeBlocks({ main: [], side: [] }, ["greeting", "graph"])).toEqual({ main: ["continue", "queue", "activity"], side: ["glance", "agenda", "openreview"] });
  });

  it("moves a block within its column and to the other one", () => {
    const base = { main: [], side: [] };
    expect(moveBlock(base, "continue", "up").main.slice(0, 2)).toEqual(["continue", "greeting"]);
    expect(moveBlock(base, "greeting", "up").main[0]).toBe("greeting");
    const moved = moveBlock(base, "agenda", "other");
    expect(moved.main.at(-1)).toBe("agenda");
    expect(moved.side).toEqual(["glance", "openreview", "graph"]);
  });
});
