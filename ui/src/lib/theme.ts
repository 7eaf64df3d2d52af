// Colour scheme and fonts on the root element. public/boot.js does the same
// before the first paint, from the same keys; this runs again once the
// preferences may have been restored.
import type { KV } from "../formats/prefs";
import { readPref } from "../formats/prefs";

export const FONT_STACKS: Record<string, string> = {
  inter: '"Inter", "Inter Variable", system-ui, sans-serif',
  system: 'system-ui, -apple-system, "Segoe UI", "Cantarell", "Noto Sans", sans-serif',
  mono: '"DM Mono", "JetBrains Mono", "DejaVu Sans Mono", monospace',
  lora: '"Lora", "Georgia", serif',
  "source-serif": '"Source Serif 4", "Source Serif Pro", "Georgia", serif',
  geist: '"Geist Sans", "Geist", system-ui, sans-serif',
  "ibm-plex": '"IBM Plex Sans", "Noto Sans", "DejaVu Sans", system-ui, sans-serif',
};

export function schemeOf(theme: string, prefersDark: boolean): "light" | "dark" {
  return theme === "light" || theme === "dark" ? theme : prefersDark ? "dark" : "light";
}

export function applyTheme(kv: KV, doc: Document = document): "light" | "dark" {
  const prefersDark = typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
  const scheme = schemeOf(readPref(kv, "theme"), prefersDark);
  const root = doc.documentElement;
  root.classList.toggle("dark", scheme === "dark");
  root.style.colorScheme = scheme;
  const font = readPref(kv, "font");
  root.style.setProperty("--font-app", FONT_STACKS[font] ?? FONT_STACKS["ibm-plex"]);
  const heading = readPref(kv, "headingFont");
  root.style.setProperty("--font-heading", heading !== "default" && FONT_STACKS[heading] ? FONT_STACKS[heading] : "var(--font-app)");
  return scheme;
}

// Both weights of the monospace face that the code views use, fetched ahead of
// their first paint so that no text redraws when it arrives.
export function preloadMonoFont(fonts: Pick<FontFaceSet, "load"> | undefined): void {
  for (const weight of [400, 500]) void fonts?.load?.(`${weight} 1em "DM Mono"`).catch(() => {});
}
