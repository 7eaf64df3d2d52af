import { describe, expect, it } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { foldOldMilestones, markMilestone, readMilestones } from "./milestones";

describe("setup-milestones.v1", () => {
  it("records a milestone once, at its first time", () => {
    const kv = memoryKV();
    markMilestone(kv, "palette", 10);
    markMilestone(kv, "palette", 20);
    expect(readMilestones(kv)).toEqual({ palette: 10 });
    expect(JSON.parse(kv.getItem(key("setup-milestones.v1"))!)).toEqual({ version: 1, done: { palette: 10 } });
  });

  it("folds space-pin-history.v1 and dictation-history.v1 in once and removes them", () => {
    const kv = memoryKV({ [key("space-pin-history.v1")]: JSON.stringify(["a"]), [key("dictation-history.v1")]: "[]" });
    expect(foldOldMilestones(kv, 5)).toBe(true);
    expect(readMilestones(kv)).toEqual({ pinSpace: 5 });
    expect(kv.getItem(key("space-pin-history.v1"))).toBeNull();
    expect(kv.getItem(key("dictation-history.v1"))).toBeNull();
    expect(foldOldMilestones(kv, 6)).toBe(false);
  });

  it("reads a damaged value as nothing done", () => {
    expect(readMilestones(memoryKV({ [key("setup-milestones.v1")]: "{nope" }))).toEqual({});
  });
});
