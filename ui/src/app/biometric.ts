// Unlocking with the system's biometric check. Only macOS and Windows have one
// the program can ask; elsewhere the lock takes the passcode alone.
import type { Capabilities } from "../host";

export const BIOMETRIC_REASON = "Unlock Orvanta";

export function biometricName(platform: string): string | null {
  if (platform === "macos") return "Touch ID";
  if (platform === "windows") return "Windows Hello";
  return null;
}

export type BiometricAnswer = "unlocked" | "refused" | "unavailable" | "failed";

export interface BiometricUnlock {
  // The user wants it and the system can do it.
  readonly available: boolean;
  // The user turned it on but this system has none: the lock screen says so.
  readonly missing: boolean;
  readonly name: string | null;
  authenticate(): Promise<BiometricAnswer>;
}

export function biometricUnlock(
  caps: Pick<Capabilities, "platform" | "biometricAuth">,
  enabled: boolean,
  check: (reason: string) => Promise<boolean>,
): BiometricUnlock {
  const name = biometricName(caps.platform);
  const available = enabled && caps.biometricAuth && name !== null;
  return {
    available,
    missing: enabled && !available,
    name,
    async authenticate() {
      if (!available) return "unavailable";
      try {
        return (await check(BIOMETRIC_REASON)) ? "unlocked" : "refused";
      } catch {
        return "failed";
      }
    },
  };
}
