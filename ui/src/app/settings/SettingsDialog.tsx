// Settings: the panes in two groups, "Application" and "Universe", with a
// search over them. Which panes there are is the registry's business.
import { useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "../../lib/store";
import { ErrorBoundary } from "../ErrorBoundary";
import { useServices } from "../services";
import { listedPanes, listedSections, searchPanes, SETTINGS_PANES, SETTINGS_SECTIONS, type SettingsGroup } from "./registry";
import "./settings.css";

const GROUPS: SettingsGroup[] = ["Application", "Universe"];

export function SettingsDialog() {
  const s = useServices();
  const { open, pane } = useStore(s.ui).settings;
  const libraryOpen = useStore(s.library.store).status === "open";
  const [query, setQuery] = useState("");
  const search = useRef<HTMLInputElement>(null);
  const panes = useMemo(() => listedPanes(SETTINGS_PANES, libraryOpen), [libraryOpen]);
  const shown = useMemo(() => searchPanes(panes, SETTINGS_SECTIONS, query), [panes, query]);
  useEffect(() => {
    if (open) {
      setQuery("");
      setTimeout(() => search.current?.focus(), 0);
    }
  }, [open]);
  const current = shown.find((p) => p.id === pane) ?? shown[0] ?? null;
  const Pane = current?.Pane;
  // The pane is drawn again only when another one is shown: a key typed in the
  // search field, or any change of the window's state, leaves it as it is
  // (a pane reads its own stores itself).
  const body = useMemo(() => (current && Pane ? (
    <ErrorBoundary errors={s.errors} inline="page" key={current.id}>
      <Pane />
      {listedSections(SETTINGS_SECTIONS, current.id).map(({ id, Section }) => <Section key={id} />)}
    </ErrorBoundary>
  ) : null), [s, current?.id, Pane]); // eslint-disable-line react-hooks/exhaustive-deps
  if (!open) return null;
  const close = () => s.ui.set((u) => ({ ...u, settings: { open: false, pane: u.settings.pane } }));
  const choose = (id: string) => s.ui.set((u) => ({ ...u, settings: { open: true, pane: id } }));
  return (
    <div className="modal-backdrop" onMouseDown={(e) => { if (e.target === e.currentTarget) close(); }}>
      <div className="settings-dialog" role="dialog" aria-modal="true" aria-label="Settings" id="settings-dialog"
        onKeyDown={(e) => { if (e.key === "Escape") { e.stopPropagation(); close(); } }}>
        <nav className="settings-nav" aria-label="Settings">
          <input ref={search} className="input small" id="settings-search" placeholder="Search settings…" aria-label="Search settings" value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => { if (e.key === "Enter" && shown[0]) choose(shown[0].id); }} />
          {GROUPS.map((g) => {
            const inGroup = shown.filter((p) => p.group === g);
            if (inGroup.length === 0) return null;
            return (
              <div key={g} className="settings-group" role="group" aria-label={g}>
                <div className="side-heading"><span>{g}</span></div>
                {inGroup.map((p) => (
                  <button key={p.id} className={`nav-item ${current?.id === p.id ? "active" : ""}`} data-pane={p.id} aria-current={current?.id === p.id ? "page" : undefined}
                    onClick={() => choose(p.id)}>{p.title}</button>
                ))}
              </div>
            );
          })}
          {shown.length === 0 && <p className="muted small settings-none">No settings match “{query}”.</p>}
        </nav>
        <div className="settings-pane" aria-label={current?.title ?? "Settings"}>
          <header className="row between">
            <h2>{current?.title ?? "Settings"}</h2>
            <button className="icon-btn" aria-label="Close settings" id="settings-close" onClick={close}>✕</button>
          </header>
          {body}
        </div>
      </div>
    </div>
  );
}

export function openSettings(s: { ui: ReturnType<typeof useServices>["ui"] }, pane: string | null = null): void {
  s.ui.set((u) => ({ ...u, settings: { open: true, pane: pane ?? u.settings.pane }, paletteOpen: false }));
}
