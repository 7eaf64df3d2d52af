import { useMemo, useRef, useState, useEffect } from "react";
import { isSplitTab } from "../formats/splits";
import { TAB_KINDS, type TabKind } from "../formats/tabs";
import { useStore } from "../lib/store";
import { matchScore } from "./CommandPalette";
import { useServices } from "./services";
import { useTabTitle } from "./TabBar";
import { usePointerHover } from "../lib/pointerHover";

interface Choice {
  id: string;
  kind: TabKind;
  entityKey: string;
  title: string;
  subtitle: string;
}

// "Split with…": what to show beside the current tab. Open tabs come first, then
// the library's own pages and lists, then documents once two letters are typed.
export function SplitPicker() {
  const { ui, tabs, library, papers } = useServices();
  const tabId = useStore(ui).splitPicker;
  const st = useStore(tabs.store);
  const lib = useStore(library.store);
  const rows = useStore(papers.store).rows;
  const title = useTabTitle();
  const [q, setQ] = useState("");
  const [hi, setHi] = useState(0);
  const hover = usePointerHover(setHi, tabId);
  const input = useRef<HTMLInputElement>(null);
  const close = () => ui.set((u) => ({ ...u, splitPicker: null }));
  useEffect(() => {
    if (tabId) {
      setQ("");
      setHi(0);
      setTimeout(() => input.current?.focus(), 0);
    }
  }, [tabId]);
  const current = st.tabs.find((t) => t.id === tabId);

  const choices = useMemo<Choice[]>(() => {
    if (!current) return [];
    const out: Choice[] = [];
    const seen = new Set<string>([`${current.kind}\u0000${current.entityKey}`]);
    const add = (c: Omit<Choice, "id">) => {
      const k = `${c.kind}\u0000${c.entityKey}`;
      if (seen.has(k)) return;
      seen.add(k);
      out.push({ ...c, id: k });
    };
    for (const t of st.tabs) {
      if (t.kind === "space" && !isSplitTab(t)) continue;
      add({ kind: t.kind, entityKey: t.entityKey, title: title(t), subtitle: `Open tab · ${isSplitTab(t) ? "Split" : TAB_KINDS[t.kind].label}` });
    }
    add({ kind: "home", entityKey: "papers", title: "All documents", subtitle: "Library" });
    if (lib.root) add({ kind: "folder", entityKey: `${lib.root}/notes`, title: "Notes", subtitle: "Folder" });
    for (const l of lib.workspace?.lists ?? []) add({ kind: "list", entityKey: l.id, title: l.name, subtitle: "List" });
    if (q.trim().length >= 2) for (const r of rows) add({ kind: "paper", entityKey: r.id, title: r.title || "Untitled document", subtitle: r.authors.slice(0, 2).join(", ") || "Document" });
    return out;
  }, [current, st.tabs, lib.root, lib.workspace, rows, q, title]);

  const shown = useMemo(() => {
    if (!q.trim()) return choices.slice(0, 80);
    return choices.map((c) => ({ c, score: matchScore(q, c.title, c.subtitle) })).filter((x) => x.score > 0)
      .sort((a, b) => b.score - a.score || a.c.title.localeCompare(b.c.title)).slice(0, 80).map((x) => x.c);
  }, [choices, q]);

  if (!tabId || !current) return null;
  // A saved space takes the choice as one more widget, through its page.
  const editor = current.kind === "space" && !isSplitTab(current) ? tabs.spaceEditors.get(current.id) : undefined;
  const pick = (c: Choice | undefined) => {
    if (!c) return;
    close();
    if (editor) editor.add({ kind: c.kind, entityKey: c.entityKey, title: c.title });
    else tabs.splitWith(current.id, { kind: c.kind, entityKey: c.entityKey });
  };
  return (
    <div className="palette-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div className="palette" role="dialog" aria-label="Split with" id="split-picker">
        <div className="palette-title">{editor ? <>Add a widget to <b>{title(current)}</b></> : <>Split <b>{title(current)}</b> with…</>}</div>
        <input ref={input} className="input bare palette-input" placeholder="Open tabs, pages, lists, documents…" aria-label="Search what to show beside"
          value={q} onChange={(e) => { setQ(e.target.value); setHi(0); }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") { e.preventDefault(); setHi((h) => Math.min(shown.length - 1, h + 1)); }
            else if (e.key === "ArrowUp") { e.preventDefault(); setHi((h) => Math.max(0, h - 1)); }
            else if (e.key === "Enter") { e.preventDefault(); pick(shown[hi]); }
            else if (e.key === "Escape") { e.preventDefault(); close(); }
          }} />
        <ul className="palette-list" role="listbox">
          {shown.length === 0 && <li className="muted palette-empty">No matches</li>}
          {shown.map((c, i) => (
            <li key={c.id} role="presentation">
              <button role="option" aria-selected={i === hi} className={`palette-item ${i === hi ? "hi" : ""}`} onMouseMove={(e) => hover(e, i)} onClick={() => pick(c)}>
                <span className="ellipsis">{c.title}</span>
                <span className="muted small ellipsis">{c.subtitle}</span>
              </button>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
