import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { currentChoices, ONBOARDING_STEPS, saveChoices, stepAfter } from "./onboarding";

describe("onboarding", () => {
  it("reads the defaults and stores only what differs from them", () => {
    const kv = memoryKV();
    expect(currentChoices(kv)).toEqual({ theme: "system", desktopNotifications: true });
    saveChoices(kv, { theme: "dark", desktopNotifications: false });
    expect(Object.fromEntries(kv.data)).toEqual({ "paperloom.theme.v1": "dark", "paperloom.desktop-notifications.v1": "0" });
    saveChoices(kv, { theme: "system", desktopNotifications: true });
    expect(Object.fromEntries(kv.data)).toEqual({});
  });

  it("walks its steps and stops at both ends", () => {
    expect(stepAfter("appearance", 1)).toBe("notifications");
    expect(stepAfter("notifications", -1)).toBe("appearance");
    expect(stepAfter("notifications", 1)).toBeNull();
    expect(stepAfter("appearance", -1)).toBeNull();
    expect(ONBOARDING_STEPS).toHaveLength(2);
  });
});
