import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { cameBack, guidanceOffer, guidanceShownKey } from "./guidanceOffer";

const MIN = 60_000;

describe("offering the setup guidance", () => {
  it.each([
    { stamp: null, now: 10 * MIN, back: true },
    { stamp: "garbage", now: 10 * MIN, back: true },
    { stamp: String(10 * MIN), now: 15 * MIN - 1, back: false },
    { stamp: String(10 * MIN), now: 15 * MIN, back: true },
  ])("reads the alive stamp $stamp at $now as away: $back", ({ stamp, now, back }) => {
    const kv = memoryKV();
    if (stamp !== null) kv.setItem("paperloom.last-alive-at.v1", stamp);
    expect(cameBack(kv, now)).toBe(back);
  });

  it("offers it once per library, only after the program was away and while it is switched on", () => {
    const kv = memoryKV();
    expect(guidanceOffer(kv, "/lib/a", false)).toBeNull();
    expect(kv.getItem(guidanceShownKey("/lib/a"))).toBeNull();
    expect(guidanceOffer(kv, "/lib/a", true)).toMatchObject({ title: "New here? Take the tour", action: { type: "open-setup-guidance" } });
    expect(kv.getItem("paperloom.setup-guidance.shown./lib/a")).toBe("1");
    expect(guidanceOffer(kv, "/lib/a", true)).toBeNull();
    kv.setItem("paperloom.show-setup-guidance.v1", "0");
    expect(guidanceOffer(kv, "/lib/b", true)).toBeNull();
    kv.removeItem("paperloom.show-setup-guidance.v1");
    expect(guidanceOffer(kv, "/lib/b", true)).not.toBeNull();
  });
});
