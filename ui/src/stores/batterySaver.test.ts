import { describe, expect, it, vi } from "vitest";
import { nextSaver, saverNotice, startBatterySaver, type BatteryStatus } from "./batterySaver";

describe("the battery saver", () => {
  it.each([
    [false, 5, false, true], [false, 6, false, false], [true, 7, false, true], [true, 8, false, false], [true, 3, true, false], [false, 0, true, false],
  ])("on=%s at %i%% (charging %s) → %s", (on, percent, charging, next) => {
    expect(nextSaver(on, { percent, charging })).toBe(next);
  });

  it("says what it turned off and what comes back", () => {
    expect(saverNotice(true, { percent: 4, charging: false }, 15)).toMatchObject({ level: "warning", title: "Battery low (4%) - battery saver is on" });
    expect(saverNotice(false, { percent: 9, charging: false }, 15)).toMatchObject({ title: "Battery OK, battery saver is off", body: "Tab limit is back to 15. Dictation and read-aloud are available again." });
  });

  it("asks once a minute, and stops at a failed or empty answer", async () => {
    vi.useFakeTimers();
    try {
      const answers: (BatteryStatus | null | "fail")[] = [{ percent: 50, charging: false }, { percent: 5, charging: false }, { percent: 9, charging: false }, "fail", { percent: 1, charging: false }];
      let on = false;
      let asked = 0;
      const notices: string[] = [];
      startBatterySaver({
        read: async () => { const a = answers[asked++]; if (a === "fail") throw "Command battery_status not found"; return a ?? null; },
        isOn: () => on, set: (v) => { on = v; }, notice: (n) => notices.push(n.title), tabLimit: () => 15,
      });
      for (let i = 0; i < 6; i++) await vi.advanceTimersByTimeAsync(60_000);
      expect(asked).toBe(4);
      expect(notices).toEqual(["Battery low (5%) - battery saver is on", "Battery OK, battery saver is off"]);
      expect(on).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
