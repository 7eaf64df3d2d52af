// The panes of the Settings dialog. Each pane is one file in `panes/` that
// exports `pane`; a section that another area adds to an existing pane is one
// file in `sections/` that exports `section`. Nothing else lists them, so a new
// pane or section joins by adding its file.
import type { ComponentType } from "react";
import type { CommandName } from "../../bridge/commandNames";
import { PENDING_NATIVE } from "../../bridge/pendingCommands";
import { matchScore } from "../../lib/match";

export type SettingsGroup = "Application" | "Universe";

// Every pane's title, in the order the dialog lists them.
export const PANE_ORDER = [
  "General", "Account", "Devices", "Appearance", "Editor", "Git accounts", "OpenReview", "alphaXiv",
  "Privacy & security", "Universe", "Anomalies", "Integrations", "Maintenance", "AI assistant", "Voice & audio",
  "SSH targets", "Keyboard shortcuts", "Updates", "About", "Dashboard", "Calendar",
] as const;
export type PaneTitle = (typeof PANE_ORDER)[number];

export interface SettingsPane {
  id: string;
  title: PaneTitle;
  group: SettingsGroup;
  // Words the search field finds the pane by, besides its title.
  keywords: string;
  // The native commands the pane calls: it is listed only when all of them exist.
  commands: readonly CommandName[];
  // Panes about the open library are listed only while one is open.
  needsLibrary?: boolean;
  Pane: ComponentType;
}

export interface SettingsSection {
  id: string;
  pane: string;
  title: string;
  keywords: string;
  commands: readonly CommandName[];
  Section: ComponentType;
}

const pending: ReadonlySet<string> = new Set(PENDING_NATIVE);
const built = (commands: readonly CommandName[]) => commands.every((c) => !pending.has(c));

// The panes that can be shown now, in the dialog's order: their native side is
// built, and the library they are about is open.
// (`isBuilt` is this build's answer unless a test gives its own.)
export function listedPanes(all: readonly SettingsPane[], libraryOpen: boolean,
  isBuilt: (commands: readonly CommandName[]) => boolean = built): SettingsPane[] {
  return all
    .filter((p) => isBuilt(p.commands) && (!p.needsLibrary || libraryOpen))
    .sort((a, b) => PANE_ORDER.indexOf(a.title) - PANE_ORDER.indexOf(b.title));
}

export function listedSections(all: readonly SettingsSection[], paneId: string): SettingsSection[] {
  return all.filter((s) => s.pane === paneId && built(s.commands));
}

// "Search settings…": the panes whose title, words or sections match, best first
// within each group's order.
export function searchPanes(panes: readonly SettingsPane[], sections: readonly SettingsSection[], query: string): SettingsPane[] {
  if (!query.trim()) return [...panes];
  return panes.filter((p) => {
    const extra = [p.keywords, ...listedSections(sections, p.id).map((s) => `${s.title} ${s.keywords}`)].join(" ");
    return matchScore(query, p.title) >= 4000 || extra.toLowerCase().includes(query.trim().toLowerCase());
  });
}

function collect<T>(modules: Record<string, unknown>, name: string): T[] {
  return Object.values(modules).map((m) => (m as Record<string, T>)[name]).filter((x): x is T => !!x);
}

export const SETTINGS_PANES: readonly SettingsPane[] = collect<SettingsPane>(import.meta.glob("./panes/*.tsx", { eager: true }), "pane");
export const SETTINGS_SECTIONS: readonly SettingsSection[] = collect<SettingsSection>(import.meta.glob("./sections/*.tsx", { eager: true }), "section");
