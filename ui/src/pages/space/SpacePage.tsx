import { lazy, Suspense, useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { errorText } from "../../bridge/api";
import { useServices } from "../../app/services";
import { useTabTitle } from "../../app/TabBar";
import { ErrorBoundary } from "../../app/ErrorBoundary";
import { Icon } from "../../components/Icon";
import { Modal } from "../../components/Modal";
import { addPane, addTypedWidget, addWidgetOfType, FILE_WIDGETS, isTempKey, layoutOf, MAX_PANES, offeredSpaceName, paneOf, removePane, resizePanes, setDirection, splitIdOf, type Split } from "../../formats/splits";
import { spaceBaseDirs, spaceFormat, WIDGET_TYPES, type SpaceDoc } from "../../formats/space";
import { useFileDocument } from "../../stores/fileDocuments";
import { libraryFiles } from "../../stores/libraryFiles";
import { uuid } from "../../lib/ids";
import { useStore } from "../../lib/store";
import { pageFor, type PageProps } from "../registry";
import { DocumentsWidget } from "./DocumentsWidget";
import { GitWidget } from "./GitWidget";
import { AssistantWidget } from "./AssistantWidget";
import { WebPane } from "./WebPane";
import { nativeBuilt } from "../../bridge/pendingCommands";
import "./space.css";

// xterm.js loads with the first terminal pane, not with every space.
const TerminalPane = lazy(() => import("./TerminalPane").then((m) => ({ default: m.TerminalPane })));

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
  const { spaces, library, tabs, notices } = useServices();
  const root = useStore(library.store).root;
  const [name, setName] = useState(offeredSpaceName(split));
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    if (!root) return;
    setBusy(true);
    setError(null);
    try {
      const doc: SpaceDoc = { ...split, id: uuid(), name: name.trim() || "Space", createdAt: Date.now(), updatedAt: Date.now() };
      const path = await spaces.write(root, doc);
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

// The folder a project's space resolves its relative folders against: the
// repository folder that ".universe-repo.json" names, else the space's own folder.
async function baseDirOf(api: ReturnType<typeof useServices>["api"], path: string): Promise<string | undefined> {
  if (!path.endsWith("/.workspace.space")) return undefined;
  const folder = path.slice(0, -"/.workspace.space".length);
  try {
    const repo = JSON.parse(await api.readText(`${folder}/.universe-repo.json`)) as { dir?: unknown };
    if (typeof repo.dir === "string" && repo.dir) return repo.dir.startsWith("/") ? repo.dir : `${folder}/${repo.dir}`;
  } catch {
    // No repository file: the space's own folder.
  }
  return undefined;
}

type Asked = { what: "rename" | "saveAs" } | null;

function SpaceFile({ tabId, entityKey, active }: PageProps) {
  // A project's space resolves its folders against its repository folder, which
  // must be known before the file is first read.
  const { api } = useServices();
  const [ready, setReady] = useState(spaceBaseDirs.has(entityKey));
  useEffect(() => {
    let live = true;
    void baseDirOf(api, entityKey).then((dir) => {
      if (dir) spaceBaseDirs.set(entityKey, dir);
      if (live) setReady(true);
    });
    return () => { live = false; };
  }, [api, entityKey]);
  if (!ready) return <div className="page loading"><span className="spinner" /></div>;
  return <SpaceFileBody tabId={tabId} entityKey={entityKey} active={active} />;
}

function SpaceFileBody({ tabId, entityKey, active }: PageProps) {
  const { tabs, ui, spaces, library, notices } = useServices();
  const root = useStore(library.store).root;
  const [asked, setAsked] = useState<Asked>(null);
  // Saved 250 ms after the last edit, merged with what another window or a pull
  // left on disk meanwhile.
  const { doc, error, edit: change } = useFileDocument(spaceFormat, entityKey);
  const edit = useCallback((fn: (d: SpaceDoc) => SpaceDoc) => change((d) => {
    const changed = fn(d);
    return changed === d ? d : { ...changed, updatedAt: Date.now() };
  }), [change]);
  const latest = useRef<SpaceDoc | null>(null);
  latest.current = doc;
  useEffect(() => {
    if (doc) spaces.loaded(entityKey, doc);
  }, [doc, entityKey, spaces]);

  // A copy under a new name, opened in a tab of its own.
  const copyAs = useCallback(async (name: string) => {
    const d = latest.current ?? doc;
    if (!root || !d) return;
    try {
      const path = await spaces.copy(root, d, name);
      tabs.open("space", path, { preview: false });
    } catch (err) {
      notices.push({ level: "error", source: "Spaces", title: "Couldn't copy the space", body: errorText(err) });
    }
  }, [doc, root, spaces, tabs, notices]);

  // The palette and the pickers reach this space through its page.
  useEffect(() => {
    tabs.spaceEditors.set(tabId, {
      path: entityKey,
      add: (pane) => edit((d) => addPane(d, pane)),
      rename: () => setAsked({ what: "rename" }),
      saveAs: () => setAsked({ what: "saveAs" }),
      duplicate: () => { const d = latest.current ?? doc; if (d) void copyAs(`${d.name} copy`); },
    });
    return () => { tabs.spaceEditors.delete(tabId); };
  }, [tabs, tabId, entityKey, edit, copyAs, doc]);

  if (error) return <div className="page"><div className="empty" role="alert"><h2>This space can't be shown</h2><p className="error-text">{error}</p></div></div>;
  if (!doc) return <div className="page loading"><span className="spinner" /></div>;
  const addWidget = () => ui.set((u) => ({ ...u, splitPicker: tabId }));
  return (
    <div className="page space-page" data-space-path={entityKey}>
      <div className="space-toolbar">
        <Icon name="split" />
        <button className="link-like ellipsis space-name" title="Rename space" onClick={() => setAsked({ what: "rename" })}>{doc.name}</button>
        <span className="muted small">{doc.widgets.length} widget{doc.widgets.length === 1 ? "" : "s"}</span>
        <span className="spacer" />
        <button className="btn small" id="space-add-widget" onClick={addWidget} disabled={doc.widgets.length >= MAX_PANES}><Icon name="plus" size={14} /> Add widget</button>
        <button className="btn small" id="space-add-terminal" disabled={doc.widgets.length >= MAX_PANES}
          onClick={() => edit((d) => addWidgetOfType(d, "terminal", "Terminal", { ...WIDGET_TYPES.terminal.config }))}>Terminal</button>
        {nativeBuilt("webview_create") && (
          <button className="btn small" id="space-add-web" title="Add a web page beside the others" disabled={doc.widgets.length >= MAX_PANES}
            onClick={() => edit((d) => addWidgetOfType(d, "web", "Web", { ...WIDGET_TYPES.web.config }))}>Web</button>
        )}
        <button className="btn small" id="space-add-documents" title="Add a documents widget: the library's files beside the open one" onClick={() => edit((d) => addTypedWidget(d, "documents"))}
          disabled={doc.widgets.length >= MAX_PANES}>Files</button>
        <button className="btn small" id="space-add-assistant" title="Add an assistant conversation beside the others" onClick={() => edit((d) => addTypedWidget(d, "ai-chat"))}
          disabled={doc.widgets.length >= MAX_PANES}>Assistant</button>
        <button className="btn small" id="space-add-git" title="Add a git widget for the library's repository" onClick={() => edit((d) => addTypedWidget(d, "git"))}
          disabled={doc.widgets.length >= MAX_PANES || doc.widgets.some((w) => w.type === "git")}>Git</button>
        <button className="btn small" onClick={() => edit((d) => setDirection(d, layoutOf(d).direction === "row" ? "column" : "row"))} disabled={doc.widgets.length < 2}>
          {layoutOf(doc).direction === "row" ? "Stack" : "Side by side"}
        </button>
        <button className="btn small" onClick={() => void copyAs(`${doc.name} copy`)}>Duplicate</button>
      </div>
      {doc.widgets.length === 0
        ? <div className="empty"><h2>An empty space</h2><p className="muted">Add a page, a document or a list with <b>Add widget</b>; it stays here, side by side with the others.</p>
            <button className="btn primary" onClick={addWidget}><Icon name="plus" size={14} /> Add widget</button></div>
        : <Panes doc={doc} tabId={tabId} active={active} onResize={(i, d) => edit((x) => resizePanes(x, i, d))}
            onConfig={(wid, patch) => edit((x) => ({ ...x, widgets: x.widgets.map((w) => (w.id === wid ? { ...w, config: { ...w.config, ...patch } } : w)) }))}
            onClose={(wid) => edit((x) => removePane(x, wid))} />}
      {asked && (
        <NameDialog title={asked.what === "rename" ? "Rename space" : "Save as space"} initial={asked.what === "rename" ? doc.name : `${doc.name} copy`}
          submit={asked.what === "rename" ? "Rename" : "Save"}
          onClose={() => setAsked(null)}
          onSubmit={(name) => {
            setAsked(null);
            if (asked.what === "rename") edit((d) => (name.trim() && name.trim() !== d.name ? { ...d, name: name.trim() } : d));
            else void copyAs(name);
          }} />
      )}
    </div>
  );
}

function NameDialog({ title, initial, submit, onSubmit, onClose }: { title: string; initial: string; submit: string; onSubmit: (name: string) => void; onClose: () => void }) {
  const [name, setName] = useState(initial);
  return (
    <Modal title={title} onClose={onClose}
      actions={<><button className="btn" onClick={onClose}>Cancel</button><button id="space-name-submit" className="btn primary" disabled={!name.trim()} onClick={() => onSubmit(name)}>{submit}</button></>}>
      <form onSubmit={(e) => { e.preventDefault(); if (name.trim()) onSubmit(name); }} className="stack">
        <label className="field"><span>Name</span>
          <input id="space-name" className="input" value={name} autoFocus maxLength={120} onChange={(e) => setName(e.target.value)} /></label>
      </form>
    </Modal>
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
        const Page = view ? pageFor(view.kind, view.entityKey) : null;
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
              ) : w.type === "terminal" && onConfig ? (
                <Suspense fallback={<span className="spinner" />}>
                  <TerminalPane config={w.config ?? {}} onConfig={(patch) => onConfig(w.id, patch)} />
                </Suspense>
              ) : w.type === "documents" ? (
                <DocumentsWidget tabId={`${tabId}:${w.id}`} rootPath={typeof w.config.rootPath === "string" ? w.config.rootPath : null}
                  activeFile={typeof w.config.activeFile === "string" ? w.config.activeFile : null} showTree={w.config.showTree !== false} active={active} config={w.config}
                  onConfig={onConfig ? (patch) => onConfig(w.id, patch) : undefined} />
              ) : w.type === "web" && nativeBuilt("webview_create") ? (
                <WebPane widgetId={w.id} config={w.config ?? {}} active={active} onConfig={onConfig ? (patch) => onConfig(w.id, patch) : undefined} />
              ) : w.type === "ai-chat" ? (
                <AssistantWidget threadId={typeof w.config.threadId === "string" ? w.config.threadId : ""}
                  onConfig={onConfig ? (patch) => onConfig(w.id, patch) : undefined} />
              ) : w.type === "git" ? (
                <GitWidget rootPath={typeof w.config.rootPath === "string" ? w.config.rootPath : null} pushAfterCommit={w.config.pushAfterCommit === true}
                  onConfig={onConfig ? (patch) => onConfig(w.id, patch) : undefined} />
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

