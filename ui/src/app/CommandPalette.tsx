import { markMilestone } from "../stores/milestones";
import { useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../bridge/api";
import { WIDGET_TYPES } from "../formats/space";
import { formatAccelerator } from "../lib/accelerator";
import { useStore } from "../lib/store";
import { isSplitTab } from "../formats/splits";
import type { TabGroup } from "../formats/tabs";
import { useServices } from "./services";
import { moveTabToNewWindow, moveToSidePane, openSettings } from "./shortcuts";
import { groupLabel, useTabTitle } from "./TabBar";
import { matchScore, startsWord } from "../lib/match";
import { usePointerHover } from "../lib/pointerHover";
import { contextGroupsOf } from "./contextCommands";
import { notePaletteOpened } from "../stores/paletteHistory";

export { matchScore };

// With a query: by the score's thousands, then titles where the query starts a
// word before those where it only sits inside one, then context commands before
// the rest, then by the full score and the title. At most 80.
export function rankItems<T extends { title: string; search: string; kind: string; score?: number }>(items: readonly T[], q: string): T[] {
  return items
    .map((i) => ({ i, score: i.score ?? matchScore(q, i.title, i.search), word: startsWord(q, i.title) }))
    .filter((x) => x.score > 0)
    .sort((a, b) => Math.floor(b.score / 1000) - Math.floor(a.score / 1000) || Number(b.word) - Number(a.word)
      || Number(b.i.kind === "context") - Number(a.i.kind === "context") || b.score - a.score || a.i.title.localeCompare(b.i.title))
    .slice(0, 80)
    .map((x) => x.i);
}

// The order of the other items with an empty query: spaces, then chats, then
// actions, then widgets and web pages (lists and documents after those).
const KIND_RANK = { context: 0, space: 1, chat: 2, action: 3, widget: 4, web: 5, list: 6, document: 7 } as const;

interface Item {
  id: string;
  kind: keyof typeof KIND_RANK;
  group: string;
  title: string;
  subtitle?: string;
  hint?: string;
  search: string;
  run: () => void;
  // A fixed score instead of the match (the native note search's hits).
  score?: number;
}

export function CommandPalette() {
  const open = useStore(useServices().ui).paletteOpen;
  return open ? <PaletteBody /> : null;
}

// The palette as an overlay, or filling a "New tab" (`inTab`): there it has no
// commands of the current context, also finds notes through the native
// search, and the tab closes once an item opened something else.
export function PaletteBody({ inTab }: { inTab?: { tabId: string; active: boolean } } = {}) {
  const s = useServices();
  const { ui, tabs, library, papers, shortcuts, mac, spaces, notices } = s;
  const { paletteQuery } = useStore(ui);
  const open = true;
  const spaceFiles = useStore(spaces.store).files;
  const lib = useStore(library.store);
  const rows = useStore(papers.store).rows;
  const tabState = useStore(tabs.store);
  const title = useTabTitle();
  // The query it was opened with is there from the first render, not set by the
  // mount effect, which could otherwise wipe keys typed before it ran.
  const [q, setQ] = useState(() => (inTab ? "" : paletteQuery));
  const [hi, setHi] = useState(0);
  const hover = usePointerHover(setHi);
  const input = useRef<HTMLInputElement>(null);
  const close = () => { if (!inTab) ui.set((u) => ({ ...u, paletteOpen: false })); };
  const [noteHits, setNoteHits] = useState<Item[]>([]);
  const chats = useStore(s.assistant.store).threads;
  // A chat opens in the assistant's panel.
  const openChat = (id: string) => {
    s.assistant.selectThread(id);
    if (!s.assistant.store.get().dockOpen) s.assistant.toggleDock();
  };

  useEffect(() => {
    markMilestone(s.kv, "palette");
    notePaletteOpened(s.kv);
    if (inTab) return;
    if (paletteQuery) ui.set((u) => ({ ...u, paletteQuery: "" }));
    setTimeout(() => input.current?.focus(), 0);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    if (inTab?.active) setTimeout(() => input.current?.focus(), 0);
  }, [inTab?.active]);
  // The overlay closes when the active tab changes.
  const firstActive = useRef(tabState.activeTabId);
  useEffect(() => { if (tabState.activeTabId !== firstActive.current) close(); }, [tabState.activeTabId]); // eslint-disable-line react-hooks/exhaustive-deps
  // The New tab also asks the native note search, after 150 ms of quiet.
  useEffect(() => {
    setNoteHits([]);
    const query = q.trim();
    if (!inTab || query.length < 2 || !lib.root) return;
    const root = lib.root;
    let live = true;
    const t = setTimeout(() => {
      void s.api.notesSearch(root, query).then((a) => {
        if (!live) return;
        setNoteHits(a.hits.slice(0, 5).map((h) => ({
          id: `note-${h.path}`, kind: "document", group: "Everywhere", title: h.title || h.path.split("/").pop()!.replace(/\.(md|markdown)$/i, ""),
          subtitle: "Note", search: query, score: 2500, run: () => tabs.open("note", h.absPath),
        })));
      }).catch(() => {});
    }, 150);
    return () => { live = false; clearTimeout(t); };
  }, [q, inTab, lib.root]); // eslint-disable-line react-hooks/exhaustive-deps

  // Through the space's page when it is mounted, else straight into its file.
  const addToSpace = (tabId: string, entityKey: string) => {
    const active = tabs.active();
    if (!active) return;
    const pane = { kind: active.kind, entityKey: active.entityKey, title: title(active) };
    if (isSplitTab({ kind: "space", entityKey })) return tabs.splitWith(tabId, active);
    const editor = tabs.spaceEditors.get(tabId);
    if (editor) return editor.add(pane);
    spaces.addToFile(entityKey, pane).catch((err: unknown) => notices.push({ level: "error", source: "Spaces", title: "Couldn't add to the space", body: errorText(err) }));
  };
  const items = useMemo<Item[]>(() => {
    if (!open) return [];
    const out: Item[] = [];
    const standIns = new Set<string>();
    const active = inTab ? undefined : tabState.tabs.find((t) => t.id === tabState.activeTabId);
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
        ...(split ? [] : [{ title: "Move to side pane", run: () => moveToSidePane(s, active.id) }]),
        ...(active.kind === "space" ? [] : tabState.tabs.filter((t) => t.id !== active.id && t.kind === "space").map((t) => ({
          title: `Add to space ${title(t)}`, run: () => addToSpace(t.id, t.entityKey),
        }))),
        ...tabState.groups.filter((g) => g.id !== active.groupId).map((g) => ({ title: `Add tab to group ${groupLabel(g, groupCount(g))}`, run: () => tabs.addToGroup(active.id, g.id) })),
        { title: "Add tab to new group…", run: () => ui.set((u) => ({ ...u, groupDialog: { tabId: active.id } })) },
        ...(active.groupId ? [{ title: "Remove tab from group", run: () => tabs.removeFromGroup(active.id) }] : []),
      );
      // The groups the tab's page offers: those placed before the tab's own group first.
      const pageGroups = contextGroupsOf(tabs, active.id);
      const pushGroups = (gs: typeof pageGroups) => gs.forEach((g, gi) => g.commands.forEach((c, ci) => out.push({
        id: `ctx-page-${g.place}-${gi}-${ci}`, kind: "context", group: g.title, title: c.title, search: `${g.title} ${c.title} ${c.keywords ?? ""}`, run: c.run,
      })));
      pushGroups(pageGroups.filter((g) => g.place < 20));
      ctx.forEach((c, i) => out.push({ id: `ctx-${i}`, kind: "context", group: "This tab", title: c.title, search: `this tab ${c.title}`, run: c.run }));
      pushGroups(pageGroups.filter((g) => g.place >= 20));
      const pageOffers = new Set(pageGroups.flatMap((g) => g.commands.map((c) => c.title)));
      for (const c of ctx) if (c.action) standIns.add(c.action);
      if (split) {
        const group = `Split · ${title(active)}`;
        out.unshift(
          { id: "ctx-split-add", kind: "context", group, title: "Add widget", search: `${group} add widget pane split`, run: () => ui.set((u) => ({ ...u, splitPicker: active.id })) },
          { id: "ctx-split-save", kind: "context", group, title: "Save as space…", search: `${group} save as space workspace`, run: () => ui.set((u) => ({ ...u, saveSplit: active.id })) },
        );
      } else if (active.kind === "space") {
        // A saved space is edited through its page, which is mounted while its tab is active.
        const group = `Space · ${title(active)}`;
        const editor = () => tabs.spaceEditors.get(active.id);
        out.unshift(
          { id: "ctx-space-add", kind: "context", group, title: "Add widget", search: `${group} add widget workspace`, run: () => ui.set((u) => ({ ...u, splitPicker: active.id })) },
          { id: "ctx-space-rename", kind: "context", group, title: "Rename space…", search: `${group} rename space workspace`, run: () => editor()?.rename() },
          { id: "ctx-space-save", kind: "context", group, title: "Save as space…", search: `${group} save as space copy workspace`, run: () => editor()?.saveAs() },
          { id: "ctx-space-copy", kind: "context", group, title: "Duplicate space", search: `${group} duplicate copy space workspace`, run: () => editor()?.duplicate() },
        );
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
      if (active.kind === "dashboard") {
        out.push({ id: "ctx-dashboard-customize", kind: "context", group: "Dashboard", title: "Customize dashboard…", search: "dashboard customize blocks layout hide", run: () => openSettings(s, "dashboard") });
      }
      if (active.kind === "home" && !pageOffers.has("Search the library")) {
        out.push({ id: "ctx-search", kind: "context", group: "Library", title: "Search the library", search: "library search find", run: () => ui.set((u) => ({ ...u, focusSearch: u.focusSearch + 1 })) });
      }
    }
    out.push({ id: "open-network-graph", kind: "action", group: "Everywhere", title: "Network graph", subtitle: "Library", search: "network graph research citations links map", run: () => tabs.open("home", "notes-graph") });
    for (const f of spaceFiles) {
      out.push({ id: `space-${f.path}`, kind: "space", group: "Everywhere", title: f.name, subtitle: f.doc ? `Space · ${f.doc.widgets.length} widget${f.doc.widgets.length === 1 ? "" : "s"}` : "Space",
        search: `workspace ${f.name}`, run: () => tabs.open("space", f.path, { preview: false }) });
      for (const w of f.doc?.widgets ?? []) {
        const c = w.config as { url?: unknown; activeFile?: unknown; entityKey?: unknown };
        const web = w.type === "web";
        const name = w.title || (web && typeof c.url === "string" ? c.url : WIDGET_TYPES[w.type as keyof typeof WIDGET_TYPES]?.name ?? w.type);
        out.push({
          id: `widget-${f.path}-${w.id}`, kind: web ? "web" : "widget", group: "Everywhere", title: name, subtitle: `${web ? "Web page" : "Widget"} · ${f.name}`,
          search: [w.type, w.title, f.name, typeof c.url === "string" ? c.url : "", typeof c.activeFile === "string" ? c.activeFile : ""].join(" "),
          run: () => tabs.open("space", f.path, { preview: false }),
        });
      }
    }
    for (const t of chats)
      out.push({ id: `chat-${t.id}`, kind: "chat", group: "Everywhere", title: t.title || "New conversation", subtitle: "Conversation", search: `chat conversation ${t.title}`, run: () => openChat(t.id) });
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
  }, [open, tabState, lib.workspace, rows, q, shortcuts, tabs, ui, mac, s, title, spaceFiles, chats]); // eslint-disable-line react-hooks/exhaustive-deps

  const shown = useMemo(() => {
    if (!q.trim()) {
      const ctx = items.filter((i) => i.kind === "context");
      const rest = items.filter((i) => i.kind !== "context").sort((a, b) => KIND_RANK[a.kind] - KIND_RANK[b.kind] || a.title.localeCompare(b.title)).slice(0, 80);
      return [...ctx, ...rest];
    }
    const ids = new Set(items.map((i) => i.id));
    return rankItems([...items, ...noteHits.filter((n) => !ids.has(n.id))], q);
  }, [items, q, noteHits]);

  const run = (item: Item | undefined) => {
    if (!item) return;
    close();
    item.run();
    s.track("feature_used", { feature: "command", kind: item.kind });
    // A New tab gives way to what it opened.
    if (inTab && tabs.store.get().activeTabId !== inTab.tabId) tabs.close(inTab.tabId);
  };
  let lastGroup = "";
  const body = (
      <div className={`palette ${inTab ? "in-tab" : ""}`} role={inTab ? "search" : "dialog"} aria-label={inTab ? "New tab" : "Command palette"} id={inTab ? undefined : "command-palette"}>
        {/* The overlay's field has the keyboard from its first paint: keys typed right
            after the shortcut would otherwise reach the page behind it. */}
        <input ref={input} autoFocus={!inTab} className="input bare palette-input" placeholder="Search spaces, widgets, web pages, conversations, documents…"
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
                  onMouseMove={(e) => hover(e, idx)} onClick={() => run(item)}>
                  <span className="ellipsis">{item.title}</span>
                  {item.subtitle && <span className="muted small ellipsis">{item.subtitle}</span>}
                  {item.hint && <kbd>{item.hint}</kbd>}
                </button>
              </li>
            );
          })}
        </ul>
      </div>
  );
  if (inTab) return <div className="page page-new-tab">{body}</div>;
  return <div className="palette-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) close(); }}>{body}</div>;
}
