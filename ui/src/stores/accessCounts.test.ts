import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { MAX_ENTRIES, mostOpened, readAccessCounts, recordAccess } from "./accessCounts";
import { TabsStore } from "./tabs";

describe("access counts", () => {
  it("counts every opening of a recorded kind, through the tabs too, and skips the others and temporary splits", () => {
    const kv = memoryKV();
    const tabs = new TabsStore(kv, "main");
    tabs.open("paper", "p1");
    tabs.open("paper", "p1");
    tabs.open("note", "/lib/notes/a.md");
    tabs.open("dashboard", "main");
    tabs.open("calendar", "main");
    recordAccess(kv, "space", "temp-space://x", 5);
    expect(readAccessCounts(kv).map((e) => [e.kind, e.key, e.count])).toEqual([["paper", "p1", 2], ["note", "/lib/notes/a.md", 1]]);
  });

  it("beyond 300 drops the least opened and, among equals, the least recent", () => {
    const kv = memoryKV();
    recordAccess(kv, "paper", "often", 1);
    recordAccess(kv, "paper", "often", 2);
    for (let i = 0; i < MAX_ENTRIES; i++) recordAccess(kv, "note", `n${i}`, 10 + i);
    const items = readAccessCounts(kv);
    expect(items).toHaveLength(MAX_ENTRIES);
    expect(items.some((e) => e.key === "often")).toBe(true);
    // n0 was the oldest of those opened once.
    expect(items.some((e) => e.key === "n0")).toBe(false);
    expect(items.some((e) => e.key === "n1")).toBe(true);
    expect(mostOpened(kv, 2).map((e) => e.key)).toEqual(["often", `n${MAX_ENTRIES - 1}`]);
  });

  it("reads a damaged value as none", () => {
    for (const raw of ["{", "[]", JSON.stringify({ items: [{ kind: "paper" }, 3] })]) {
      const kv = memoryKV();
      kv.setItem("paperloom.access-counts.v1", raw);
      expect(readAccessCounts(kv)).toEqual([]);
    }
  });
});
