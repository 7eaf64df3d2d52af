// The first-run questions of a library made just now: its look, whether the
// system may show notifications, and whether the setup guide helps along.
import { readPref, writePref, type KV } from "../formats/prefs";

export const ONBOARDING_STEPS = ["appearance", "notifications", "guidance"] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

export interface OnboardingChoices {
  theme: "system" | "light" | "dark";
  desktopNotifications: boolean;
  showSetupGuidance: boolean;
}

export function currentChoices(kv: KV): OnboardingChoices {
  return {
    theme: readPref(kv, "theme"),
    desktopNotifications: readPref(kv, "desktopNotifications"),
    showSetupGuidance: readPref(kv, "showSetupGuidance"),
  };
}

export function saveChoices(kv: KV, c: OnboardingChoices): void {
  writePref(kv, "theme", c.theme);
  writePref(kv, "desktopNotifications", c.desktopNotifications);
  writePref(kv, "showSetupGuidance", c.showSetupGuidance);
}

// The step after (or before) this one; null past either end.
export function stepAfter(step: OnboardingStep, by: 1 | -1): OnboardingStep | null {
  return ONBOARDING_STEPS[ONBOARDING_STEPS.indexOf(step) + by] ?? null;
}
