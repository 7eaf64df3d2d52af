import { describe, expect, it } from "vitest";
import { parseCalendar } from "../../formats/calendar";
import { occurrencesOf } from "./recurrence";
import { choiceOf, dayKey, describeRule, monthGrid, ruleOf, weekDays, type RepeatChoice, type RepeatEnd } from "./views";

describe("the editor's repeat choices", () => {
  const start = "2026-03-04T10:00"; // a Wednesday
  it.each<[RepeatChoice, RepeatEnd, string | undefined]>([
    ["none", { kind: "never" }, undefined],
    ["daily", { kind: "count", count: 5 }, "FREQ=DAILY;COUNT=5"],
    ["weekdays", { kind: "never" }, "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR"],
    ["weekly", { kind: "until", date: "2026-06-30" }, "FREQ=WEEKLY;BYDAY=WE;UNTIL=20260630T235959"],
    ["biweekly", { kind: "never" }, "FREQ=WEEKLY;INTERVAL=2;BYDAY=WE"],
    ["monthly", { kind: "never" }, "FREQ=MONTHLY"],
    ["yearly", { kind: "count", count: 3 }, "FREQ=YEARLY;COUNT=3"],
  ])("%s writes its rule and reads back", (choice, end, rule) => {
    expect(ruleOf(choice, start, end)).toBe(rule);
    expect(choiceOf(rule, start)).toEqual({ choice, end });
  });

  it("ends a day event's rule on a date, and the last day is an occurrence", () => {
    expect(ruleOf("daily", "2026-03-04", { kind: "until", date: "2026-03-06" })).toBe("FREQ=DAILY;UNTIL=20260306");
    expect(choiceOf("FREQ=DAILY;UNTIL=20260306T235959Z", "2026-03-04").end).toEqual({ kind: "until", date: "2026-03-06" });
    const count = (start: string, rrule: string) => occurrencesOf(parseCalendar(JSON.stringify({ events: [{ id: "e", start, rrule }] }), "/c").events[0]!,
      new Date(2026, 0, 1), new Date(2027, 0, 1)).length;
    expect(count("2026-03-04", ruleOf("daily", "2026-03-04", { kind: "until", date: "2026-03-06" })!)).toBe(3);
    expect(count("2026-03-04T22:00", ruleOf("daily", "2026-03-04T22:00", { kind: "until", date: "2026-03-06" })!)).toBe(3);
  });

  it.each(["FREQ=MONTHLY;BYDAY=1MO", "FREQ=WEEKLY;BYDAY=TH", "FREQ=DAILY;COUNT=2;UNTIL=20260101"])("keeps %s as a custom rule", (rule) => {
    expect(choiceOf(rule, start).choice).toBe("custom");
  });

  it("describes a rule", () => {
    expect(describeRule("FREQ=WEEKLY;BYDAY=WE;COUNT=4", start)).toBe("Every week on Wednesday, 4 times");
  });
});

describe("the days shown", () => {
  it.each([[1, "2026-02-23"], [0, "2026-03-01"], [6, "2026-02-28"]])("a month grid with weeks from day %i begins %s", (weekStart, first) => {
    const grid = monthGrid(new Date(2026, 2, 15), weekStart);
    expect(grid).toHaveLength(42);
    expect(dayKey(grid[0]!)).toBe(first);
    expect(weekDays(new Date(2026, 2, 4), weekStart).map((d) => d.getDay())[0]).toBe(weekStart);
  });
});
