// The notes tree of the sidebar: the library's `notes` folder, each folder in
// the user's order. Click opens, the context menu creates, renames and trashes,
// dragging a row onto another puts it before that one (or into a folder).
import { useCallback, useEffect, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import { Icon } from "../components/Icon";
import { Menu, type MenuEntry } from "../components/Menu";
import { safeGet } from "../formats/prefs";
import { useStore } from "../lib/store";
import { createLabel, displayName, entryKey, NEW_KINDS, tabFor, type CreateKind, type NewKind, type NoteEntry } from "../stores/notes";
import { useServices } from "./services";
import "./NotesTree.css";

const EXPANDED_KEY = "notesTree.expanded.v1";
const SORT_KEY = "notesTree.sortMode.v1";
const DRAG_TYPE = "application/x-paperloom-note";

const ICONS: Record<NoteEntry["kind"], string> = {
  folder: "folder", latex: "doc", note: "note", canvas: "canvas", board: "board", graph: "graph", space: "sidebar", paperlink: "link", file: "doc",
};

type Naming = { mode: "create"; parent: string; kind: CreateKind } | { mode: "rename"; path: string; initial: string };
type DropAt = { path: string; where: "before" | "into" } | null;

const parentOf = (p: string) => p.replace(/\/[^/]*$/, "");

function readExpanded(raw: string | null): Set<string> {
  try {
    const v = JSON.parse(raw ?? "[]") as unknown;
    return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

function sortAlphabetic(entries: NoteEntry[]): NoteEntry[] {
  const c = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  return [...entries].sort((a, b) => Number(b.kind === "folder") - Number(a.kind === "folder") || c.compare(a.name, b.name));
}

export function NotesTree() {
  const { notes, library, tabs, kv } = useServices();
  const root = useStore(library.store).root;
  const s = useStore(notes.store);
  const tabState = useStore(tabs.store);
  const activeKey = tabState.tabs.find((t) => t.id === tabState.activeTabId)?.entityKey ?? null;
  const [expanded, setExpanded] = useState(() => readExpanded(safeGet(kv, EXPANDED_KEY)));
  const [alphabetic, setAlphabetic] = useState(() => safeGet(kv, SORT_KEY) === "alphabetic");
  const [naming, setNaming] = useState<Naming | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; entries: MenuEntry[] } | null>(null);
  const [drop, setDrop] = useState<DropAt>(null);
  const dragged = useRef<string | null>(null);

  useEffect(() => (root ? notes.attach(root) : undefined), [notes, root]);

  const setOpen = useCallback((path: string, open: boolean) => {
    setExpanded((old) => {
      const next = new Set(old);
      if (open) next.add(path);
      else next.delete(path);
      try {
        if (next.size) kv.setItem(EXPANDED_KEY, JSON.stringify([...next].sort()));
        else kv.removeItem(EXPANDED_KEY);
      } catch {
        // A full storage forgets which folders were open.
      }
      return next;
    });
  }, [kv]);

  const setSort = (abc: boolean) => {
    setAlphabetic(abc);
    try {
      if (abc) kv.setItem(SORT_KEY, "alphabetic");
      else kv.removeItem(SORT_KEY);
    } catch {
      // Kept for this run only.
    }
  };

  const dir = s.notesDir;
  if (!dir) return null;

  const startCreate = (parent: string, kind: CreateKind) => {
    if (parent !== dir) setOpen(parent, true);
    setNaming({ mode: "create", parent, kind });
  };

  const createEntries = (parent: string): MenuEntry[] => [
    ...(Object.keys(NEW_KINDS) as NewKind[]).map((k) => ({ label: `New ${NEW_KINDS[k].label.toLowerCase()}`, run: () => startCreate(parent, k) })),
    { label: "New folder", run: () => startCreate(parent, "folder") },
    { label: "New LaTeX project", run: () => startCreate(parent, "project") },
  ];

  const entryMenu = (e: NoteEntry): MenuEntry[] => [
    ...(e.kind === "folder"
      ? [...createEntries(e.path), { separator: true } as MenuEntry, { label: "Open as page", run: () => tabs.open("folder", e.path) }]
      : [{ label: "Open", run: () => void notes.openEntry(e) }]),
    // A project's files beside its space, as a folder page.
    ...(e.kind === "latex" ? [{ label: "Open folder as page", run: () => tabs.open("folder", e.path) }] : []),
    { label: "Rename…", hint: "F2", run: () => setNaming({ mode: "rename", path: e.path, initial: e.kind === "folder" ? e.name : displayName(e) }) },
    { separator: true },
    { label: "Move to trash", hint: "Del", danger: true, run: () => void notes.trash(e.path) },
  ];

  const activate = (e: NoteEntry) => {
    if (e.kind === "folder") setOpen(e.path, !expanded.has(e.path));
    else void notes.openEntry(e);
  };

  const onKey = (ev: KeyboardEvent, e: NoteEntry) => {
    if (ev.key === "F2") { ev.preventDefault(); setNaming({ mode: "rename", path: e.path, initial: e.kind === "folder" ? e.name : displayName(e) }); }
    else if (ev.key === "Delete") { ev.preventDefault(); void notes.trash(e.path); }
    else if (ev.key === "ArrowRight" && e.kind === "folder" && !expanded.has(e.path)) { ev.preventDefault(); setOpen(e.path, true); }
    else if (ev.key === "ArrowLeft" && e.kind === "folder" && expanded.has(e.path)) { ev.preventDefault(); setOpen(e.path, false); }
    else if (ev.key === "ArrowDown" || ev.key === "ArrowUp") {
      ev.preventDefault();
      const rows = [...document.querySelectorAll<HTMLElement>(".notes-tree .tree-row")];
      const i = rows.indexOf(ev.currentTarget as HTMLElement);
      rows[i + (ev.key === "ArrowDown" ? 1 : -1)]?.focus();
    }
  };

  const dropWhere = (ev: DragEvent, e: NoteEntry): "before" | "into" => {
    const r = (ev.currentTarget as HTMLElement).getBoundingClientRect();
    if (e.kind === "folder" && (alphabetic || ev.clientY - r.top > r.height * 0.3)) return "into";
    return "before";
  };

  const onDrop = (ev: DragEvent, e: NoteEntry) => {
    ev.preventDefault();
    const from = dragged.current ?? ev.dataTransfer.getData(DRAG_TYPE);
    dragged.current = null;
    setDrop(null);
    if (!from || from === e.path) return;
    const where = dropWhere(ev, e);
    if (where === "into") {
      setOpen(e.path, true);
      void notes.moveBefore(from, e.path, null);
    } else if (!alphabetic || parentOf(from) !== parentOf(e.path)) {
      void notes.moveBefore(from, parentOf(e.path), alphabetic ? null : e.path);
    }
  };

  const namingRow = (depth: number, key: string) => {
    if (!naming) return null;
    const label = naming.mode === "rename" ? "New name" : `Name of the new ${createLabel(naming.kind)}`;
    return (
      <li key={key} className="tree-naming" style={{ paddingLeft: 8 + depth * 14 }}>
        <NameInput label={label} initial={naming.mode === "rename" ? naming.initial : ""}
          onCancel={() => setNaming(null)}
          onDone={(name) => {
            const n = naming;
            setNaming(null);
            if (n.mode === "rename") void notes.rename(n.path, name);
            else void notes.create(n.parent, n.kind, name);
          }} />
      </li>
    );
  };

  const render = (entries: NoteEntry[], depth: number, parent: string) => {
    const list = alphabetic ? sortAlphabetic(entries) : entries;
    return (
      <>
        {naming?.mode === "create" && naming.parent === parent && namingRow(depth, `new-${parent}`)}
        {list.map((e) => {
          if (naming?.mode === "rename" && naming.path === e.path) return namingRow(depth, `rename-${e.path}`);
          const open = e.kind === "folder" && expanded.has(e.path);
          const isActive = activeKey === entryKey(e) && tabFor(e.kind) !== "folder";
          return (
            <li key={e.path} role="none">
              <button role="treeitem" aria-expanded={e.kind === "folder" ? open : undefined} aria-level={depth + 1}
                className={`tree-row ${isActive ? "active" : ""} ${drop?.path === e.path ? `drop-${drop.where}` : ""}`}
                style={{ paddingLeft: 8 + depth * 14 }} data-path={e.path} title={e.path} draggable
                onClick={() => activate(e)}
                onKeyDown={(ev) => onKey(ev, e)}
                onContextMenu={(ev) => { ev.preventDefault(); setMenu({ x: ev.clientX, y: ev.clientY, entries: entryMenu(e) }); }}
                onDragStart={(ev) => { dragged.current = e.path; ev.dataTransfer.setData(DRAG_TYPE, e.path); ev.dataTransfer.effectAllowed = "move"; }}
                onDragEnd={() => { dragged.current = null; setDrop(null); }}
                onDragOver={(ev) => {
                  if (!dragged.current && !ev.dataTransfer.types.includes(DRAG_TYPE)) return;
                  ev.preventDefault();
                  const where = dropWhere(ev, e);
                  if (drop?.path !== e.path || drop.where !== where) setDrop({ path: e.path, where });
                }}
                onDragLeave={() => setDrop((d) => (d?.path === e.path ? null : d))}
                onDrop={(ev) => onDrop(ev, e)}>
                {e.kind === "folder" ? <Icon name="chevron" size={12} className={`tree-chevron ${open ? "rot90" : ""}`} /> : <span className="tree-chevron" />}
                <Icon name={ICONS[e.kind]} size={14} />
                <span className="ellipsis">{displayName(e)}</span>
              </button>
              {open && <ul role="group">{render(e.children ?? [], depth + 1, e.path)}</ul>}
            </li>
          );
        })}
      </>
    );
  };

  return (
    <div className="side-section notes-tree-section">
      <div className="side-heading">
        <span>Notes</span>
        <span className="spacer" />
        {/* No tooltip while the new note is named: it would hang over the name field just below. */}
        <button id="notes-new-note" className="icon-btn" title={naming?.mode === "create" ? undefined : "New note"} aria-label="New note" onClick={() => startCreate(dir, "note")}><Icon name="plus" size={14} /></button>
        <button id="notes-more" className="icon-btn" title="More" aria-label="More notes actions" onClick={(ev) => {
          const r = (ev.currentTarget as HTMLElement).getBoundingClientRect();
          setMenu({ x: r.left, y: r.bottom + 2, entries: [
            ...createEntries(dir),
            { separator: true },
            { heading: "Order" },
            { label: "Custom order", checked: !alphabetic, run: () => setSort(false) },
            { label: "Alphabetic", checked: alphabetic, run: () => setSort(true) },
            { separator: true },
            { label: "Refresh", run: () => void notes.load() },
          ] });
        }}><Icon name="more" size={14} /></button>
      </div>
      {s.error && <p className="side-empty error-text" role="alert">{s.error}</p>}
      <ul className="notes-tree" role="tree" aria-label="Notes"
        onDragOver={(ev) => { if (dragged.current && ev.target === ev.currentTarget) ev.preventDefault(); }}
        onDrop={(ev) => {
          // Dropped below the last row: to the end of the notes folder.
          if (ev.target !== ev.currentTarget || !dragged.current) return;
          ev.preventDefault();
          const from = dragged.current;
          dragged.current = null;
          setDrop(null);
          void notes.moveBefore(from, dir, null);
        }}>
        {render(s.tree ?? [], 0, dir)}
      </ul>
      {s.tree && s.tree.length === 0 && !naming && <p className="side-empty">No notes yet</p>}
      {menu && <Menu x={menu.x} y={menu.y} entries={menu.entries} label="Notes" onClose={() => setMenu(null)} />}
    </div>
  );
}

function NameInput({ label, initial, onDone, onCancel }: { label: string; initial: string; onDone: (name: string) => void; onCancel: () => void }) {
  const [value, setValue] = useState(initial);
  const done = useRef(false);
  const input = useRef<HTMLInputElement>(null);
  // Focused after the menu that asked for a name has closed and handed the
  // focus back to where it came from; an autofocus would lose it at once.
  useEffect(() => { input.current?.focus(); input.current?.select(); }, []);
  const finish = (ok: boolean) => {
    if (done.current) return;
    done.current = true;
    if (ok && value.trim()) onDone(value);
    else onCancel();
  };
  return (
    <input ref={input} className="input tree-input" aria-label={label} placeholder={label} value={value}
      onChange={(e) => setValue(e.target.value)}
      onBlur={() => finish(true)}
      onKeyDown={(e) => {
        if (e.key === "Enter") { e.preventDefault(); finish(true); }
        else if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); finish(false); }
      }} />
  );
}
