import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { currentChoices, ONBOARDING_STEPS, saveChoices, stepAfter } from "./onboarding";

describe("onboarding", () => {
  it("reads the defaults and stores only what differs from them", () => {
    const kv = memoryKV();
    expect(currentChoices(kv)).toEqual({ theme: "system", desktopNotifications: true, showSetupGuidance: true });
    saveChoices(kv, { theme: "dark", desktopNotifications: false, showSetupGuidance: true });
    expect(Object.fromEntries(kv.data)).toEqual({ "paperloom.theme.v1": "dark", "paperloom.desktop-notifications.v1": "0" });
    saveChoices(kv, { theme: "system", desktopNotifications: true, showSetupGuidance: false });
    expect(Object.fromEntries(kv.data)).toEqual({ "paperloom.show-setup-guidance.v1": "0" });
    expect(currentChoices(kv).showSetupGuidance).toBe(false);
  });

  it("walks its steps and stops at both ends", () => {
    expect(stepAfter("appearance", 1)).toBe("notifications");
    expect(stepAfter("notifications", -1)).toBe("appearance");
    expect(stepAfter("guidance", 1)).toBeNull();
    expect(stepAfter("appearance", -1)).toBeNull();
    expect(ONBOARDING_STEPS).toHaveLength(3);
  });
});
