import { useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "../lib/store";
import { groupLabel, useTabTitle } from "./TabBar";
import { useServices } from "./services";
import { initialHighlight, tabSearchItems, type TabSearchItem } from "./tabSearch";
import { usePointerHover } from "../lib/pointerHover";

// The quick switcher over this window's tabs ("Search tabs"): type to filter,
// arrows to move, Enter to go, Shift+Delete to close the highlighted tab.
export function TabSearch() {
  const { ui, tabs } = useServices();
  const open = useStore(ui).tabSearch;
  const st = useStore(tabs.store);
  const title = useTabTitle();
  const [q, setQ] = useState("");
  const [hi, setHi] = useState(0);
  const hover = usePointerHover(setHi, open);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const close = () => ui.set((u) => ({ ...u, tabSearch: false }));

  const items = useMemo(() => {
    if (!open) return [];
    const groups = new Map(st.groups.map((g) => [g.id, groupLabel(g, st.tabs.filter((t) => t.groupId === g.id).length)]));
    return tabSearchItems(st, q, { title, groupName: (id) => groups.get(id) ?? null });
  }, [open, st, q, title]);

  // Each time it opens: an empty query, and the highlight on the previous tab.
  useEffect(() => {
    if (!open) return;
    setQ("");
    setHi(initialHighlight(items, ""));
    setTimeout(() => input.current?.focus(), 0);
  }, [open]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    list.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.scrollIntoView?.({ block: "nearest" });
  }, [hi]);

  if (!open) return null;
  const go = (item: TabSearchItem | undefined) => {
    if (!item) return;
    close();
    if (item.tabId) tabs.activate(item.tabId);
    else if (item.closedIndex !== null) tabs.reopenAt(item.closedIndex);
  };
  const openCount = items.filter((i) => i.state === "open").length;
  let section = "";
  return (
    <div className="palette-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div className="palette" role="dialog" aria-label="Search tabs" id="tab-search">
        <input ref={input} className="input bare palette-input" placeholder="Search open and recently closed tabs…" aria-label="Search tabs"
          role="combobox" aria-expanded="true" aria-controls="tab-search-list" aria-activedescendant={items[hi] ? `tab-search-${hi}` : undefined}
          value={q} onChange={(e) => { setQ(e.target.value); setHi(0); }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") { e.preventDefault(); setHi((h) => Math.min(items.length - 1, h + 1)); }
            else if (e.key === "ArrowUp") { e.preventDefault(); setHi((h) => Math.max(0, h - 1)); }
            else if (e.key === "PageDown" || e.key === "End") { if (e.key === "PageDown" || e.ctrlKey) { e.preventDefault(); setHi((h) => Math.min(items.length - 1, e.key === "End" ? items.length - 1 : h + 8)); } }
            else if (e.key === "PageUp" || e.key === "Home") { if (e.key === "PageUp" || e.ctrlKey) { e.preventDefault(); setHi((h) => Math.max(0, e.key === "Home" ? 0 : h - 8)); } }
            else if (e.key === "Enter") { e.preventDefault(); go(items[hi]); }
            else if (e.key === "Escape") { e.preventDefault(); close(); }
            else if (e.key === "Delete" && e.shiftKey) {
              const item = items[hi];
              if (item?.tabId) {
                e.preventDefault();
                tabs.close(item.tabId);
                setHi((h) => Math.max(0, Math.min(h, items.length - 2)));
              }
            }
          }} />
        <ul ref={list} id="tab-search-list" className="palette-list" role="listbox" aria-label="Tabs">
          {items.length === 0 && <li className="muted palette-empty">No matches</li>}
          {items.map((item, idx) => {
            const heading = item.state !== section ? (item.state === "open" ? `Open tabs · ${openCount}` : "Recently closed") : null;
            section = item.state;
            return (
              <li key={item.id} role="presentation">
                {heading && <div className="palette-heading">{heading}</div>}
                <button id={`tab-search-${idx}`} role="option" aria-selected={idx === hi} tabIndex={-1} data-state={item.state}
                  className={`palette-item ${idx === hi ? "hi" : ""} ${item.active ? "current" : ""}`}
                  onMouseMove={(e) => hover(e, idx)} onClick={() => go(item)}>
                  <span className="ellipsis">{item.title}</span>
                  <span className="muted small ellipsis">{item.subtitle}</span>
                  {item.state === "closed" && <kbd>Reopen</kbd>}
                </button>
              </li>
            );
          })}
        </ul>
        <div className="palette-foot muted small">
          <span><kbd>↑</kbd><kbd>↓</kbd> move</span> <span><kbd>Enter</kbd> go</span> <span><kbd>Shift</kbd>+<kbd>Del</kbd> close tab</span> <span><kbd>Esc</kbd> dismiss</span>
        </div>
      </div>
    </div>
  );
}
