import { useEffect, useMemo, useRef, useState } from "react";
import { formatAccelerator } from "../lib/accelerator";
import { useStore } from "../lib/store";
import { isSplitTab } from "../formats/splits";
import type { TabGroup } from "../formats/tabs";
import { useServices } from "./services";
import { moveTabToNewWindow } from "./shortcuts";
import { groupLabel, useTabTitle } from "./TabBar";

interface Item {
  id: string;
  kind: "context" | "space" | "list" | "document" | "action";
  group: string;
  title: string;
  subtitle?: string;
  hint?: string;
  search: string;
  run: () => void;
}

// Subsequence match with bonuses for word starts and runs; 0 is no match. The
// thousands of the score rank first, so a title hit beats a keyword hit.
export function matchScore(query: string, title: string, extra = ""): number {
  const q = query.toLowerCase().trim();
  if (!q) return 1;
  const score = (text: string) => {
    const t = text.toLowerCase();
    const at = t.indexOf(q);
    if (at === 0) return 3000 + 100 - Math.min(99, t.length);
    if (at > 0) return (/\W/.test(t[at - 1]) ? 2500 : 2000) - Math.min(99, at);
    let i = 0;
    let s = 0;
    let run = 0;
    for (let k = 0; k < t.length && i < q.length; k++) {
      if (t[k] === q[i]) {
        i += 1;
        run += 1;
        s += run * 2 + (k === 0 || /\W/.test(t[k - 1]) ? 5 : 0);
      } else run = 0;
    }
    return i === q.length ? 1000 + Math.min(999, s) : 0;
  };
  return Math.max(score(title), Math.floor(score(extra) / 2));
}

export function CommandPalette() {
  const s = useServices();
  const { ui, tabs, library, papers, shortcuts, mac } = s;
  const open = useStore(ui).paletteOpen;
  const lib = useStore(library.store);
  const rows = useStore(papers.store).rows;
  const tabState = useStore(tabs.store);
  const title = useTabTitle();
  const [q, setQ] = useState("");
  const [hi, setHi] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const close = () => ui.set((u) => ({ ...u, paletteOpen: false }));

  useEffect(() => {
    if (open) {
      setQ("");
      setHi(0);
      setTimeout(() => input.current?.focus(), 0);
    }
  }, [open]);
  // The overlay closes when the active tab changes.
  useEffect(() => close(), [tabState.activeTabId]); // eslint-disable-line react-hooks/exhaustive-deps

  const items = useMemo<Item[]>(() => {
    if (!open) return [];
    const out: Item[] = [];
    const standIns = new Set<string>();
    const active = tabState.tabs.find((t) => t.id === tabState.activeTabId);
    if (active) {
      // `action`: the shortcut action that the entry stands for, listed only once.
      const ctx: { title: string; action?: string; run: () => void }[] = [
        ...(active.preview ? [{ title: "Keep tab open", run: () => tabs.keepOpen(active.id) }] : []),
        { title: active.pinned ? "Unpin tab" : "Pin tab", run: () => tabs.togglePin(active.id) },
        { title: "Reload tab", run: () => tabs.reload(active.id) },
        { title: "Close tab", run: () => tabs.close(active.id) },
        { title: "Close other tabs", run: () => tabs.closeOthers(active.id) },
      ];
      const split = isSplitTab(active);
      const groupCount = (g: TabGroup) => tabState.tabs.filter((t) => t.groupId === g.id).length;
      ctx.push(
        { title: "Move tab to new window", action: "window.tearOffTab", run: () => void moveTabToNewWindow(s, active.id) },
        ...(active.kind === "space" && !split ? [] : [{ title: "Split with…", action: "library.tabs.split", run: () => ui.set((u) => ({ ...u, splitPicker: active.id })) }]),
        ...(split ? [{ title: "Separate into tabs", action: "library.tabs.separate", run: () => tabs.separate(active.id) }] : []),
        ...(active.kind === "space" ? [] : tabState.tabs.filter((t) => t.id !== active.id && isSplitTab(t)).map((t) => ({
          title: `Add to space ${title(t)}`, run: () => { tabs.splitWith(t.id, { kind: active.kind, entityKey: active.entityKey }); },
        }))),
        ...tabState.groups.filter((g) => g.id !== active.groupId).map((g) => ({ title: `Add tab to group ${groupLabel(g, groupCount(g))}`, run: () => tabs.addToGroup(active.id, g.id) })),
        { title: "Add tab to new group…", run: () => ui.set((u) => ({ ...u, groupDialog: { tabId: active.id } })) },
        ...(active.groupId ? [{ title: "Remove tab from group", run: () => tabs.removeFromGroup(active.id) }] : []),
      );
      ctx.forEach((c, i) => out.push({ id: `ctx-${i}`, kind: "context", group: "This tab", title: c.title, search: `this tab ${c.title}`, run: c.run }));
      for (const c of ctx) if (c.action) standIns.add(c.action);
      if (split) {
        const group = `Split · ${title(active)}`;
        out.unshift({ id: "ctx-split-save", kind: "context", group, title: "Save as space…", search: `${group} save as space workspace`, run: () => ui.set((u) => ({ ...u, saveSplit: active.id })) });
      }
      const group = active.groupId ? tabState.groups.find((g) => g.id === active.groupId) : undefined;
      if (group) {
        const name = `Group · ${groupLabel(group, groupCount(group))}`;
        out.push(
          { id: "ctx-group-edit", kind: "context", group: name, title: "Name and colour the group…", search: `${name} rename colour color group`, run: () => ui.set((u) => ({ ...u, groupDialog: { groupId: group.id } })) },
          { id: "ctx-group-collapse", kind: "context", group: name, title: "Collapse group", search: `${name} collapse fold group`, run: () => tabs.toggleCollapsed(group.id) },
          { id: "ctx-group-ungroup", kind: "context", group: name, title: "Ungroup", search: `${name} ungroup group`, run: () => tabs.ungroup(group.id) },
          { id: "ctx-group-close", kind: "context", group: name, title: "Close group", search: `${name} close group`, run: () => tabs.closeGroup(group.id) },
        );
      }
      // A document's own notes, beside its file.
      const paper = active.kind === "paper" ? rows.find((r) => r.id === active.entityKey) : undefined;
      if (paper) {
        const group = `Document · ${title(active)}`;
        const folder = paper.folderPath.startsWith("/") || !lib.root ? paper.folderPath : `${lib.root}/${paper.folderPath}`;
        out.push({ id: "ctx-paper-notes", kind: "context", group, title: "Open notes", search: `${group} open notes note`, run: () => tabs.open("note", `${folder.replace(/\/+$/, "")}/notes.md`, { preview: false }) });
      }
      if (active.kind === "home") {
        out.push({ id: "ctx-search", kind: "context", group: "Library", title: "Search the library", search: "library search find", run: () => ui.set((u) => ({ ...u, focusSearch: u.focusSearch + 1 })) });
      }
    }
    for (const l of lib.workspace?.lists ?? [])
      out.push({ id: `list-${l.id}`, kind: "list", group: "Everywhere", title: l.name, subtitle: `List · ${l.items.length}`, search: `list ${l.name}`, run: () => tabs.open("list", l.id) });
    const contextTitles = new Set(out.filter((i) => i.kind === "context").map((i) => i.title));
    for (const a of shortcuts.list()) {
      if ((a.when && !a.when()) || contextTitles.has(a.label) || standIns.has(a.id)) continue;
      out.push({ id: `act-${a.id}`, kind: "action", group: "Everywhere", title: a.label, subtitle: a.category, hint: formatAccelerator(shortcuts.acceleratorOf(a), mac), search: `${a.category} ${a.label} ${a.description ?? ""}`, run: a.run });
    }
    if (q.trim().length >= 2) {
      for (const r of rows)
        out.push({ id: `doc-${r.id}`, kind: "document", group: "Everywhere", title: r.title || "Untitled document", subtitle: r.authors.slice(0, 2).join(", "), search: `document ${r.authors.join(" ")} ${r.arxivId ?? ""}`, run: () => tabs.open("paper", r.id) });
    }
    return out;
  }, [open, tabState, lib.workspace, rows, q, shortcuts, tabs, ui, mac, s, title]);

  const shown = useMemo(() => {
    if (!q.trim()) {
      const ctx = items.filter((i) => i.kind === "context");
      const rest = items.filter((i) => i.kind !== "context").sort((a, b) => a.kind.localeCompare(b.kind) || a.title.localeCompare(b.title)).slice(0, 80);
      return [...ctx, ...rest];
    }
    return items
      .map((i) => ({ i, score: matchScore(q, i.title, i.search) }))
      .filter((x) => x.score > 0)
      .sort((a, b) => Math.floor(b.score / 1000) - Math.floor(a.score / 1000) || Number(b.i.kind === "context") - Number(a.i.kind === "context") || b.score - a.score || a.i.title.localeCompare(b.i.title))
      .slice(0, 80)
      .map((x) => x.i);
  }, [items, q]);

  if (!open) return null;
  const run = (item: Item | undefined) => {
    if (!item) return;
    close();
    item.run();
  };
  let lastGroup = "";
  return (
    <div className="palette-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div className="palette" role="dialog" aria-label="Command palette" id="command-palette">
        <input ref={input} className="input bare palette-input" placeholder="Search spaces, widgets, web pages, conversations, documents…"
          value={q} onChange={(e) => { setQ(e.target.value); setHi(0); }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") { e.preventDefault(); setHi((h) => Math.min(shown.length - 1, h + 1)); }
            else if (e.key === "ArrowUp") { e.preventDefault(); setHi((h) => Math.max(0, h - 1)); }
            else if (e.key === "Enter") { e.preventDefault(); run(shown[hi]); }
            else if (e.key === "Escape") { e.preventDefault(); close(); }
          }} aria-label="Search commands" />
        <ul className="palette-list" role="listbox">
          {shown.length === 0 && <li className="muted palette-empty">No matches</li>}
          {shown.map((item, idx) => {
            const heading = !q.trim() && item.group !== lastGroup ? item.group : null;
            lastGroup = item.group;
            return (
              <li key={item.id} role="presentation">
                {heading && <div className="palette-heading">{heading}</div>}
                <button role="option" aria-selected={idx === hi} className={`palette-item ${idx === hi ? "hi" : ""}`}
                  onMouseMove={() => setHi(idx)} onClick={() => run(item)}>
                  <span className="ellipsis">{item.title}</span>
                  {item.subtitle && <span className="muted small ellipsis">{item.subtitle}</span>}
                  {item.hint && <kbd>{item.hint}</kbd>}
                </button>
              </li>
            );
          })}
        </ul>
      </div>
    </div>
  );
}
