// The first-run questions of a library made just now: its look, and whether the
// system may show its reminders as notifications.
import { readPref, writePref, type KV } from "../formats/prefs";

export const ONBOARDING_STEPS = ["appearance", "notifications"] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

export interface OnboardingChoices {
  theme: "system" | "light" | "dark";
  desktopNotifications: boolean;
}

export function currentChoices(kv: KV): OnboardingChoices {
  return {
    theme: readPref(kv, "theme"),
    desktopNotifications: readPref(kv, "desktopNotifications"),
  };
}

export function saveChoices(kv: KV, c: OnboardingChoices): void {
  writePref(kv, "theme", c.theme);
  writePref(kv, "desktopNotifications", c.desktopNotifications);
}

// The step after (or before) this one; null past either end.
export function stepAfter(step: OnboardingStep, by: 1 | -1): OnboardingStep | null {
  return ONBOARDING_STEPS[ONBOARDING_STEPS.indexOf(step) + by] ?? null;
}
