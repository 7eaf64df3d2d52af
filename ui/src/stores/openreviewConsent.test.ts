import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { consentedForums, giveConsent, hasConsent, MAX_FORUMS } from "./openreviewConsent";

describe("consent to handle non-public reviews", () => {
  it("is kept per forum and per use, the last 200", () => {
    const kv = memoryKV();
    for (let i = 0; i < MAX_FORUMS + 2; i++) giveConsent(kv, "ai", `f${i}`);
    giveConsent(kv, "ai", "f5");
    const kept = consentedForums(kv, "ai");
    expect(kept).toHaveLength(MAX_FORUMS);
    expect(kept.at(-1)).toBe("f5");
    expect(hasConsent(kv, "ai", "f0")).toBe(false);
    expect(hasConsent(kv, "ai", "f1")).toBe(false);
    expect(hasConsent(kv, "ai", "f2")).toBe(true);
    expect(hasConsent(kv, "notes", "f2")).toBe(false);
    kv.setItem("paperloom.openreview-notes-notice.v1", "{");
    expect(consentedForums(kv, "notes")).toEqual([]);
  });
});
