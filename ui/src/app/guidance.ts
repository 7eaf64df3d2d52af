// The milestones of first use behind the Zero to Hero page (and its offer on the
// dashboard): each read from the library where it leaves a trace (documents,
// notes, boards, spaces, sync) and otherwise from `setup-milestones.v1`; each
// with the control that does it.
import { useEffect, useState } from "react";
import { useServices, type Services } from "./services";
import { importFromLibrary, newUntitled, openSettings } from "./shortcuts";
import { readPref } from "../formats/prefs";
import { useStore } from "../lib/store";
import { readMilestones } from "../stores/milestones";
import type { NoteEntry } from "../stores/notes";
import { recentlyOpened } from "../stores/recentPapers";
import { paletteOpened } from "../stores/paletteHistory";

export interface MilestoneFacts {
  documents: number;
  opened: number;
  files: Record<string, number>;
  spaces: number;
  syncOn: boolean;
  lockOn: boolean;
  recorded: Record<string, number>;
  paletteOpened: boolean;
}

export interface Milestone {
  id: string;
  title: string;
  hint: string;
  action: string;
  done: (f: MilestoneFacts) => boolean;
  run: (s: Services) => void;
}

export const MILESTONES: readonly Milestone[] = [
  { id: "import", title: "Add your first document", hint: "Paste an arXiv id, a DOI or a link into the import bar.", action: "Import…", done: (f) => f.documents > 0, run: importFromLibrary },
  { id: "open", title: "Open a document", hint: "Read it, highlight it, and see its details and connections.", action: "Show documents", done: (f) => f.opened > 0, run: (s) => s.tabs.open("home", "papers") },
  { id: "discover", title: "Find papers in the catalogues", hint: "Search arXiv, OpenAlex, Crossref and Semantic Scholar, and add hits with one click.", action: "Discover", done: (f) => f.documents >= 5, run: (s) => s.tabs.open("search", "main") },
  { id: "note", title: "Write a note", hint: "Notes are Markdown files in the library's notes folder.", action: "New note", done: (f) => (f.files.note ?? 0) > 0, run: (s) => void newUntitled(s, "note") },
  { id: "board", title: "Plan on a board", hint: "A board keeps cards in columns: a reading plan, a paper's to-dos.", action: "New board", done: (f) => (f.files.board ?? 0) > 0, run: (s) => void newUntitled(s, "board") },
  { id: "graph", title: "Map ideas on a graph", hint: "Link documents, notes and your own ideas in a concept map.", action: "New graph", done: (f) => (f.files.graph ?? 0) > 0, run: (s) => void newUntitled(s, "graph") },
  { id: "space", title: "Arrange a space", hint: "A space docks several views side by side and keeps them.", action: "Open beside…", done: (f) => f.spaces > 0 || !!f.recorded.pinSpace, run: (s) => { const t = s.tabs.active(); if (t) s.ui.set((u) => ({ ...u, splitPicker: t.id })); } },
  { id: "palette", title: "Find anything with the command palette", hint: "Press Ctrl+Shift+P and type a few letters of what you want.", action: "Open the palette", done: (f) => !!f.recorded.palette || f.paletteOpened, run: (s) => s.ui.set((u) => ({ ...u, paletteOpen: true, tabSearch: false, paletteQuery: "" })) },
  { id: "sync", title: "Sync this universe with git", hint: "Commits and pushes your library to a remote you choose, on every device.", action: "Set up sync", done: (f) => f.syncOn, run: (s) => openSettings(s, "universe") },
  { id: "lock", title: "Lock the app with a passcode", hint: "Asked when the app starts and after it has been away.", action: "Privacy & security", done: (f) => f.lockOn, run: (s) => openSettings(s, "privacy") },
];

// The notes tree's entries by kind ("note", "canvas", "board", "graph", …).
export function countNoteFiles(entries: readonly NoteEntry[] | null): Record<string, number> {
  const out: Record<string, number> = {};
  const walk = (list: readonly NoteEntry[]) => { for (const e of list) { out[e.kind] = (out[e.kind] ?? 0) + 1; if (e.children) walk(e.children); } };
  walk(entries ?? []);
  return out;
}

// The facts the milestones are read from, kept current while the page shows.
export function useMilestoneFacts(active: boolean): MilestoneFacts {
  const s = useServices();
  const root = useStore(s.library.store).root;
  const rows = useStore(s.papers.store).rows;
  const tree = useStore(s.notes.store).tree;
  const spaces = useStore(s.spaces.store).files.length;
  useStore(s.ui).settingsVersion;
  const [syncOn, setSyncOn] = useState(false);
  useEffect(() => {
    if (!active || !root) return;
    let live = true;
    s.api.universeSettingsGet(root).then((v) => { if (live) setSyncOn(Boolean(v?.git_autocommit?.enabled)); }, () => {});
    return () => { live = false; };
  }, [s, root, active]);
  return {
    documents: rows.length, opened: recentlyOpened(s.kv).length, files: countNoteFiles(tree), spaces, syncOn,
    lockOn: readPref(s.kv, "appLockEnabled"), recorded: readMilestones(s.kv), paletteOpened: paletteOpened(s.kv),
  };
}

