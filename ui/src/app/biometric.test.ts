import { describe, expect, it, vi } from "vitest";
import { BIOMETRIC_REASON, biometricUnlock } from "./biometric";

describe("biometric unlock", () => {
  it.each([
    // platform, capability, switch -> available, missing, name
    ["macos", true, true, true, false, "Touch ID"],
    ["windows", true, true, true, false, "Windows Hello"],
    ["linux", true, true, false, true, null],
    ["macos", false, true, false, true, "Touch ID"],
    ["macos", true, false, false, false, "Touch ID"],
    ["linux", true, false, false, false, null],
  ] as const)("%s with capability %s and switch %s", (platform, cap, on, available, missing, name) => {
    const b = biometricUnlock({ platform, biometricAuth: cap }, on, async () => true);
    expect({ available: b.available, missing: b.missing, name: b.name }).toEqual({ available, missing, name });
  });

  it("asks the system with the unlock reason and maps its answers", async () => {
    const check = vi.fn<(reason: string) => Promise<boolean>>();
    const b = biometricUnlock({ platform: "macos", biometricAuth: true }, true, check);
    check.mockResolvedValueOnce(true).mockResolvedValueOnce(false).mockRejectedValueOnce("no sensor");
    expect(await b.authenticate()).toBe("unlocked");
    expect(await b.authenticate()).toBe("refused");
    expect(await b.authenticate()).toBe("failed");
    expect(check).toHaveBeenCalledWith(BIOMETRIC_REASON);
  });

  it("never asks where there is no biometric check", async () => {
    const check = vi.fn(async () => true);
    expect(await biometricUnlock({ platform: "linux", biometricAuth: true }, true, check).authenticate()).toBe("unavailable");
    expect(check).not.toHaveBeenCalled();
  });
});
