import { describe, expect, it } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { beginStart, countSentFeedback, crashDetails, crashPromptTitle, feedbackReminder, QUITTING_EVENT, recordScreen, settled, settleOnQuit } from "./startHealth";

const MIN = 60_000;
const DAY = 86_400_000;

describe("start-up health", () => {
  it("keeps each window's record apart: windows starting together are no reload loop", () => {
    const kv = memoryKV();
    expect(beginStart(kv, 0, "main").safe).toBe(false);
    expect(beginStart(kv, 1000, "main-2").safe).toBe(false);
    expect(beginStart(kv, 2000, "main-3").safe).toBe(false);
    settled(kv, "main-2");
    expect(beginStart(kv, 3000, "main-2").safe).toBe(false);
    expect(kv.getItem("paperloom.page-health.v1::main-2")).toContain('"settled":false');
  });

  it("starts safely after two unsettled starts within 10 minutes of each other, then counts afresh", () => {
    const kv = memoryKV();
    expect(beginStart(kv, 0).safe).toBe(false);
    expect(beginStart(kv, 1 * MIN).safe).toBe(false);
    recordScreen(kv, "paper", true);
    const third = beginStart(kv, 2 * MIN);
    expect(third).toEqual({ safe: true, lastScreen: "paper tab + side sheet" });
    expect(beginStart(kv, 3 * MIN).safe).toBe(false);
  });

  it("does not count a start that settled, or one that is 10 minutes old", () => {
    const kv = memoryKV();
    beginStart(kv, 0);
    settled(kv);
    expect(beginStart(kv, MIN).safe).toBe(false);
    expect(beginStart(kv, 12 * MIN).safe).toBe(false);
    expect(beginStart(kv, 13 * MIN).safe).toBe(false);
    expect(beginStart(kv, 14 * MIN).safe).toBe(true);
    recordScreen(kv, null, false);
    expect(kv.getItem(key("last-screen.v1"))).toBe("no tab");
  });

  // How each of two starts a minute apart ended, and whether the third starts safely.
  it.each([
    { ends: ["quit", "quit"], safe: false },
    { ends: ["stop", "quit"], safe: false },
    { ends: ["quit", "stop"], safe: false },
    { ends: ["stop", "stop"], safe: true },
  ])("after starts that ended by $ends the next one starts safely: $safe", ({ ends, safe }) => {
    const kv = memoryKV();
    const heard = new Map<string, () => void>();
    const listen = (event: string, handler: () => void) => {
      heard.set(event, handler);
      return () => heard.delete(event);
    };
    ends.forEach((end, i) => {
      expect(beginStart(kv, i * MIN).safe).toBe(false);
      const off = settleOnQuit(listen, kv);
      // A page the program's quit ends hears the shell's word; a stopped one hears nothing.
      if (end === "quit") heard.get(QUITTING_EVENT)!();
      off();
      expect(heard.size).toBe(0);
    });
    expect(beginStart(kv, ends.length * MIN).safe).toBe(safe);
  });

  it("settles on the quit only the record of the window that heard it", () => {
    const kv = memoryKV();
    let quit = () => {};
    beginStart(kv, 0, "main");
    beginStart(kv, 0, "main-2");
    settleOnQuit((event, handler) => { if (event === QUITTING_EVENT) quit = handler; return () => {}; }, kv, "main-2");
    quit();
    expect(kv.getItem("paperloom.page-health.v1::main-2")).toContain('"settled":true');
    expect(kv.getItem("paperloom.page-health.v1")).toContain('"settled":false');
  });

  it("adds to the details of an ended page process what it showed and where it reopened", () => {
    const cases: [string | undefined, string, boolean, string, string | undefined][] = [
      ["signal 11", "webcontent", true, "paper tab + side sheet", "signal 11\nShowing when it ended: paper tab + side sheet\nReopened on: the dashboard (reload-loop guard)"],
      [undefined, "webcontent", false, "unknown", "Showing when it ended: unknown\nReopened on: the same tab"],
      ["", "webcontent", false, "", "Showing when it ended: unknown\nReopened on: the same tab"],
      ["signal 11", "signal", true, "paper tab", "signal 11"],
      [undefined, "oom", false, "paper tab", undefined],
    ];
    for (const [details, cause, safe, lastScreen, want] of cases) expect(crashDetails(details, cause, { safe, lastScreen })).toBe(want);
  });

  it("says where the page really reopened, from the tab it came back on", () => {
    const cases: [boolean, string, string | null, string][] = [
      [false, "home tab", "home", "the same tab"],
      [false, "home tab + side sheet", "home", "the same tab"],
      [false, "home tab", "dashboard", "the dashboard"],
      [false, "paper tab", "home", "a home tab"],
      [false, "paper tab", null, "no tab"],
      [false, "unknown", "dashboard", "the same tab"],
      [true, "paper tab", "dashboard", "the dashboard (reload-loop guard)"],
    ];
    for (const [safe, lastScreen, reopened, want] of cases) {
      expect(crashDetails(undefined, "webcontent", { safe, lastScreen }, reopened)).toBe(`Showing when it ended: ${lastScreen}\nReopened on: ${want}`);
    }
  });

  it("titles the crash prompt by cause and by a safe start", () => {
    expect(crashPromptTitle("webcontent", true)).toBe("Orvanta's page kept stopping, so it reopened on the dashboard. Report it?");
    expect(crashPromptTitle("webcontent", false)).toBe("Orvanta's page stopped and had to reload. Report it?");
    expect(crashPromptTitle("signal", true)).toBe("Orvanta closed unexpectedly last time. Report it?");
  });
});

describe("the feedback reminder", () => {
  it("only notes the time at first, asks 7 days after the later of the last reminder and the last feedback", () => {
    const kv = memoryKV();
    expect(feedbackReminder(kv, 0)).toBeNull();
    expect(feedbackReminder(kv, 7 * DAY - 1)).toBeNull();
    expect(feedbackReminder(kv, 7 * DAY)).toMatchObject({ title: "Got an idea to make Orvanta better?", action: { type: "give-feedback" }, source: "Feedback" });
    expect(feedbackReminder(kv, 8 * DAY)).toBeNull();
    countSentFeedback(kv, 10 * DAY);
    expect(feedbackReminder(kv, 15 * DAY)).toBeNull();
    expect(feedbackReminder(kv, 17 * DAY)).not.toBeNull();
    countSentFeedback(kv, 18 * DAY);
    expect(JSON.parse(kv.getItem(key("feedback-history.v1"))!)).toEqual({ sentCount: 2, lastSentAt: 18 * DAY });
  });
});
