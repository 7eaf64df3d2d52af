import { Suspense, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { errorText } from "../../bridge/api";
import { useServices } from "../../app/services";
import { useTabTitle } from "../../app/TabBar";
import { ErrorBoundary } from "../../app/ErrorBoundary";
import { Icon } from "../../components/Icon";
import { Modal } from "../../components/Modal";
import { FILE_WIDGETS, isTempKey, layoutOf, offeredSpaceName, paneOf, resizePanes, setDirection, spaceFileName, splitIdOf, type Split } from "../../formats/splits";
import { serializeSpace, spaceFormat, WIDGET_TYPES, type SpaceDoc } from "../../formats/space";
import { useFileDocument } from "../../stores/fileDocuments";
import { libraryFiles } from "../../stores/libraryFiles";
import { uuid } from "../../lib/ids";
import { useStore } from "../../lib/store";
import { pageFor, type PageProps } from "../registry";

// A space tab: a temporary split held by the window, or a space file of the library.
export default function SpacePage(props: PageProps) {
  return isTempKey(props.entityKey) ? <TempSplit {...props} /> : <SpaceFile {...props} />;
}

function TempSplit({ tabId, entityKey, active }: PageProps) {
  const { tabs, ui } = useServices();
  const id = splitIdOf(entityKey);
  const split = useStore(tabs.splits)[id];
  const [saving, setSaving] = useState(false);
  const asked = useStore(ui).saveSplit;
  useEffect(() => {
    if (asked !== tabId) return;
    ui.set((u) => ({ ...u, saveSplit: null }));
    setSaving(true);
  }, [asked, tabId, ui]);
  if (!split) return <div className="page"><div className="empty"><h2>This split is gone</h2><p className="muted">Close the tab; its pages are still in the library.</p></div></div>;
  return (
    <div className="page space-page" data-split-id={id}>
      <div className="space-toolbar">
        <Icon name="split" /> <b>Split</b>
        <span className="muted small">{split.widgets.length} panes</span>
        <span className="spacer" />
        <button className="btn small" onClick={() => ui.set((u) => ({ ...u, splitPicker: tabId }))} disabled={split.widgets.length >= 4}><Icon name="plus" size={14} /> Add pane</button>
        <button className="btn small" onClick={() => tabs.updateSplit(id, (d) => setDirection(d, layoutOf(d).direction === "row" ? "column" : "row"))}>
          {layoutOf(split).direction === "row" ? "Stack" : "Side by side"}
        </button>
        <button className="btn small" id="split-separate" onClick={() => tabs.separate(tabId)}>Separate into tabs</button>
        <button className="btn small primary" id="split-save" onClick={() => setSaving(true)}><Icon name="save" size={14} /> Save as space…</button>
      </div>
      <Panes doc={split} tabId={tabId} active={active}
        onResize={(i, d) => tabs.updateSplit(id, (doc) => resizePanes(doc, i, d))}
        onClose={(wid) => tabs.closePane(tabId, wid)} />
      {saving && <SaveAsSpace split={split} tabId={tabId} onClose={() => setSaving(false)} />}
    </div>
  );
}

function SaveAsSpace({ split, tabId, onClose }: { split: Split; tabId: string; onClose: () => void }) {
  const { api, library, tabs, notices } = useServices();
  const root = useStore(library.store).root;
  const [name, setName] = useState(offeredSpaceName(split));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    if (!root) return;
    setBusy(true);
    setError(null);
    try {
      const dir = `${root}/notes`;
      await api.ensureDir(dir);
      const file = spaceFileName(name);
      let path = `${dir}/${file}`;
      for (let n = 2; await api.exists(path); n++) path = `${dir}/${file.replace(/\.space$/, "")} ${n}.space`;
      const doc: SpaceDoc = { ...split, id: uuid(), name: name.trim() || "Space", createdAt: Date.now(), updatedAt: Date.now() };
      await api.writeText(path, serializeSpace(doc, path));
      tabs.pointTo(tabId, "space", path);
      notices.push({ level: "success", source: "Spaces", title: "Space saved", body: path.slice(root.length + 1) });
      onClose();
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
    }
  };
  return (
    <Modal title="Save as space" onClose={onClose}
      actions={<><button className="btn" onClick={onClose}>Cancel</button><button id="space-save-submit" className="btn primary" disabled={busy} onClick={() => void save()}>Save</button></>}>
      <form onSubmit={(e) => { e.preventDefault(); void save(); }} className="stack">
        <label className="field"><span>Name</span>
          <input id="space-name" className="input" value={name} autoFocus onChange={(e) => setName(e.target.value)} /></label>
        <p className="muted small">Saved in the library's notes folder, so it travels with the library.</p>
        {error && <p className="error-text" role="alert">Couldn't save the space: {error}</p>}
      </form>
    </Modal>
  );
}

function SpaceFile({ tabId, entityKey, active }: PageProps) {
  // Saved 250 ms after the last edit, merged with what another window or a pull
  // left on disk meanwhile.
  const { doc, error, edit: change } = useFileDocument(spaceFormat, entityKey);
  const edit = (fn: (d: SpaceDoc) => SpaceDoc) => change((d) => ({ ...fn(d), updatedAt: Date.now() }));

  if (error) return <div className="page"><div className="empty" role="alert"><h2>This space can't be shown</h2><p className="error-text">{error}</p></div></div>;
  if (!doc) return <div className="page loading"><span className="spinner" /></div>;
  return (
    <div className="page space-page">
      <div className="space-toolbar">
        <Icon name="split" /> <b className="ellipsis">{doc.name}</b>
        <span className="muted small">{doc.widgets.length} widget{doc.widgets.length === 1 ? "" : "s"}</span>
        <span className="spacer" />
        <button className="btn small" onClick={() => edit((d) => setDirection(d, layoutOf(d).direction === "row" ? "column" : "row"))}>
          {layoutOf(doc).direction === "row" ? "Stack" : "Side by side"}
        </button>
      </div>
      {doc.widgets.length === 0
        ? <div className="empty"><h2>An empty space</h2><p className="muted">Split a tab and save it as a space to fill one.</p></div>
        : <Panes doc={doc} tabId={tabId} active={active} onResize={(i, d) => edit((x) => resizePanes(x, i, d))}
            onConfig={(wid, patch) => edit((x) => ({ ...x, widgets: x.widgets.map((w) => (w.id === wid ? { ...w, config: { ...w.config, ...patch } } : w)) }))}
            onClose={(wid) => edit((x) => { const at = x.widgets.findIndex((w) => w.id === wid); const sizes = layoutOf(x).sizes.filter((_, i) => i !== at); const total = sizes.reduce((a, b) => a + b, 0) || 1; return { ...x, widgets: x.widgets.filter((w) => w.id !== wid), layout: { ...layoutOf(x), sizes: sizes.map((v) => v / total) } }; })} />}
    </div>
  );
}

// The panes of a space side by side (or stacked), with dividers that the pointer
// drags and the arrow keys move.
function Panes({ doc, tabId, active, onResize, onClose, onConfig }: {
  doc: SpaceDoc; tabId: string; active: boolean; onResize: (index: number, delta: number) => void; onClose: (widgetId: string) => void;
  onConfig?: (widgetId: string, patch: Record<string, unknown>) => void;
}) {
  const { tabs } = useServices();
  const title = useTabTitle();
  const { direction, sizes } = layoutOf(doc);
  const area = useRef<HTMLDivElement>(null);
  const drag = (index: number) => (e: ReactPointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const el = e.currentTarget;
    el.setPointerCapture(e.pointerId);
    const box = area.current?.getBoundingClientRect();
    if (!box) return;
    let last = direction === "row" ? e.clientX : e.clientY;
    const span = direction === "row" ? box.width : box.height;
    const move = (ev: PointerEvent) => {
      const at = direction === "row" ? ev.clientX : ev.clientY;
      onResize(index, (at - last) / span);
      last = at;
    };
    const up = () => { el.removeEventListener("pointermove", move); el.removeEventListener("pointerup", up); };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
  };
  return (
    <div ref={area} className={`panes dir-${direction}`}>
      {doc.widgets.map((w, i) => {
        const view = paneOf(w);
        const Page = view ? pageFor(view.kind) : null;
        const paneTitle = view ? title(view) || w.title : w.title || (WIDGET_TYPES[w.type as keyof typeof WIDGET_TYPES]?.name ?? w.type);
        return [
          <section key={w.id} className="pane" style={{ flex: `${sizes[i]} 1 0px` }} aria-label={paneTitle} data-pane-kind={view?.kind ?? w.type}>
            <header className="pane-head">
              <span className="ellipsis">{paneTitle}</span>
              <span className="spacer" />
              {view && <button className="icon-btn" title="Open in its own tab" aria-label={`Open ${paneTitle} in its own tab`} onClick={() => tabs.open(view.kind, view.entityKey, { preview: false })}><Icon name="doc" size={13} /></button>}
              <button className="icon-btn" title="Close pane" aria-label={`Close pane ${paneTitle}`} onClick={() => onClose(w.id)}><Icon name="close" size={13} /></button>
            </header>
            <div className="pane-body">
              {Page && view ? (
                <ErrorBoundaryPane>
                  <Page tabId={`${tabId}:${w.id}`} entityKey={view.entityKey} active={active} />
                </ErrorBoundaryPane>
              ) : FILE_WIDGETS[w.type] && onConfig ? (
                <ChooseFile type={w.type} onChoose={(path) => onConfig(w.id, { [FILE_WIDGETS[w.type].member]: path })} />
              ) : (
                <div className="empty"><p className="muted">The {WIDGET_TYPES[w.type as keyof typeof WIDGET_TYPES]?.name ?? w.type} widget isn't part of this version yet; the space keeps it.</p></div>
              )}
            </div>
          </section>,
          i < doc.widgets.length - 1 && (
            <div key={`${w.id}:divider`} className="pane-divider" role="separator" tabIndex={0}
              aria-orientation={direction === "row" ? "vertical" : "horizontal"} aria-valuenow={Math.round(sizes[i] * 100)} aria-valuemin={12} aria-valuemax={88}
              aria-label="Resize panes" onPointerDown={drag(i)}
              onKeyDown={(e) => {
                const back = direction === "row" ? "ArrowLeft" : "ArrowUp";
                const fwd = direction === "row" ? "ArrowRight" : "ArrowDown";
                if (e.key === back || e.key === fwd) { e.preventDefault(); onResize(i, (e.key === fwd ? 1 : -1) * (e.shiftKey ? 0.1 : 0.02)); }
              }} />
          ),
        ];
      })}
    </div>
  );
}

// A board or graph widget waits for its file: the files of that kind in the
// library's notes folder are offered.
function ChooseFile({ type, onChoose }: { type: string; onChoose: (path: string) => void }) {
  const s = useServices();
  const root = useStore(s.library.store).root;
  const file = FILE_WIDGETS[type];
  const [found, setFound] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!root) return;
    let live = true;
    libraryFiles(s).notesOfKind(root, file.extension).then((paths) => live && setFound(paths), (err: unknown) => live && setError(errorText(err)));
    return () => { live = false; };
  }, [s, root, file.extension]);
  return (
    <div className="empty">
      <h2>Choose a {file.noun}</h2>
      {error && <p className="error-text" role="alert">Couldn't list the notes folder: {error}</p>}
      {found === null && !error && <span className="spinner" />}
      {found?.length === 0 && <p className="muted">The notes folder has no {file.noun} yet; make one in the notes folder first.</p>}
      <ul className="list-items">
        {found?.map((p) => (
          <li key={p}><button className="btn ghost small" onClick={() => onChoose(p)}>{p.slice(`${root}/notes/`.length) || p}</button></li>
        ))}
      </ul>
    </div>
  );
}

function ErrorBoundaryPane({ children }: { children: ReactNode }) {
  const { errors } = useServices();
  return (
    <ErrorBoundary errors={errors} inline="page">
      <Suspense fallback={<div className="page loading"><span className="spinner" /></div>}>{children}</Suspense>
    </ErrorBoundary>
  );
}
