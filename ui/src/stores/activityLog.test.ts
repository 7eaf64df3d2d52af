import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { lastDays, MAX_DAYS, readActivity, recordActivity, seedActivity } from "./activityLog";
import { recordPaper } from "./recentPapers";
import { TabsStore } from "./tabs";
import { dayOf } from "./usageRollup";

const at = (y: number, m: number, d: number) => new Date(y, m - 1, d, 12).getTime();

describe("the activity log", () => {
  it("counts what is opened per day, through the tabs, and shows the last days oldest first", () => {
    const kv = memoryKV();
    recordActivity(kv, at(2026, 3, 1));
    recordActivity(kv, at(2026, 3, 3), 2);
    expect(lastDays(kv, 3, at(2026, 3, 3))).toEqual([
      { day: "2026-03-01", count: 1 }, { day: "2026-03-02", count: 0 }, { day: "2026-03-03", count: 2 },
    ]);
    const tabs = new TabsStore(kv, "main");
    tabs.open("paper", "p1");
    tabs.open("dashboard", "main");
    expect(readActivity(kv)[dayOf(Date.now())]).toBe(1);
  });

  it("keeps at most 420 days, the newest", () => {
    const kv = memoryKV();
    for (let i = 0; i < MAX_DAYS + 5; i++) recordActivity(kv, at(2025, 1, 1 + i));
    const days = Object.keys(readActivity(kv)).sort();
    expect(days).toHaveLength(MAX_DAYS);
    expect(days[0]).toBe(dayOf(at(2025, 1, 6)));
  });

  it("counts the remembered document opens once", () => {
    const kv = memoryKV();
    recordPaper(kv, "opens", "p1", at(2026, 3, 1));
    recordPaper(kv, "opens", "p2", at(2026, 3, 1));
    recordActivity(kv, at(2026, 3, 1));
    seedActivity(kv);
    seedActivity(kv);
    expect(readActivity(kv)).toEqual({ "2026-03-01": 3 });
    expect(kv.getItem("paperloom.activity-log.seeded.v1")).toBe("1");
  });
});
