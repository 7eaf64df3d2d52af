// The documents widget: a folder's files (the library unless the widget names
// another folder) beside the one that is open. Notes, canvases, boards and graphs
// open in their own pages; other text files in a plain editor that saves with
// Ctrl+S or its button.
import { Suspense, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { errorText } from "../../bridge/api";
import type { DirTreeNode } from "../../bridge/generated/nativeCommands";
import { useServices } from "../../app/services";
import { Icon } from "../../components/Icon";
import type { TabKind } from "../../formats/tabs";
import { useStore } from "../../lib/store";
import { pageFor } from "../registry";
import { LatexPane } from "./LatexPane";

const PAGE_OF: Record<string, TabKind> = { ".md": "note", ".excalidraw": "note", ".kanban": "kanban", ".graph": "graph" };
const TEXT = /\.(txt|tex|bib|bst|cls|sty|json|ya?ml|toml|csv|tsv|py|r|jl|js|ts|tsx|jsx|sh|c|cc|cpp|h|hpp|rs|go|java|html|css|xml|ini|cfg|log|org|rst)$/i;
const extOf = (p: string) => { const m = /\.[^./]+$/.exec(p); return m ? m[0].toLowerCase() : ""; };

export function fileView(path: string): { page: TabKind } | { text: true } | null {
  const page = PAGE_OF[extOf(path)];
  if (page) return { page };
  return TEXT.test(path) || !/\.[^./]+$/.test(path.split("/").pop() ?? "") ? { text: true } : null;
}

// `titles` names the library's paper folders (their names are ids) by their papers' titles.
function Tree({ nodes, depth, open, toggle, active, choose, titles }: {
  nodes: DirTreeNode[]; depth: number; open: Set<string>; toggle: (p: string) => void; active: string | null; choose: (p: string) => void;
  titles: Map<string, string>;
}) {
  const label = (n: DirTreeNode) => (n.isDirectory ? titles.get(n.path) : undefined) ?? n.name;
  const sorted = [...nodes].sort((a, b) => (a.isDirectory === b.isDirectory ? label(a).localeCompare(label(b)) : a.isDirectory ? -1 : 1));
  return (
    <ul className="docs-tree" role={depth === 0 ? "tree" : "group"}>
      {sorted.map((n) => (
        <li key={n.path} role="treeitem" aria-expanded={n.isDirectory ? open.has(n.path) : undefined} aria-selected={n.path === active}>
          <button className={`docs-node ${n.path === active ? "active" : ""}`} style={{ paddingLeft: 6 + depth * 12 }}
            onClick={() => (n.isDirectory ? toggle(n.path) : choose(n.path))}>
            <Icon name={n.isDirectory ? "folder" : PAGE_OF[extOf(n.name)] ? "note" : "doc"} size={13} />
            <span className="ellipsis" title={label(n) !== n.name ? n.name : undefined}>{label(n)}</span>
          </button>
          {n.isDirectory && open.has(n.path) && n.children && <Tree nodes={n.children} depth={depth + 1} open={open} toggle={toggle} active={active} choose={choose} titles={titles} />}
        </li>
      ))}
    </ul>
  );
}

// `jump` puts the caret on a line (a new nonce asks again), `insert` types text
// at the caret; `bar` adds controls beside Save; `onCaret` reports the caret's line.
// How long typing pauses before a suggestion is asked for.
export const SUGGEST_AFTER_MS = 1200;

export function TextEditor({ path, jump, insert, bar, onCaret, reloadNonce, suggest }: {
  path: string; jump?: { line: number; nonce: number } | null; insert?: { text: string; nonce: number } | null;
  bar?: ReactNode; onCaret?: (line: number) => void; reloadNonce?: number;
  // Asked, after a pause in typing, what could be inserted at the caret.
  suggest?: (before: string, after: string) => Promise<string>;
}) {
  const area = useRef<HTMLTextAreaElement>(null);
  // The suggestion shown for the caret where it was asked, until it is taken or dropped.
  const [suggestion, setSuggestion] = useState<{ at: number; text: string } | null>(null);
  const [suggestProblem, setSuggestProblem] = useState<string | null>(null);
  const asked = useRef(0);
  const suggestTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => { if (suggestTimer.current) clearTimeout(suggestTimer.current); }, []);
  useEffect(() => { if (!suggest) { setSuggestion(null); setSuggestProblem(null); } }, [suggest]);
  const dropSuggestion = () => {
    asked.current++;
    if (suggestTimer.current) clearTimeout(suggestTimer.current);
    setSuggestion(null);
  };
  const askLater = (value: string, at: number) => {
    dropSuggestion();
    // A failed suggestion is said once; asking stops until the switch is turned off and on.
    if (!suggest || suggestProblem) return;
    const ticket = asked.current;
    suggestTimer.current = setTimeout(() => {
      void suggest(value.slice(0, at), value.slice(at)).then(
        (text) => { if (asked.current === ticket && text) setSuggestion({ at, text }); },
        (err: unknown) => { if (asked.current === ticket) setSuggestProblem(errorText(err)); },
      );
    }, SUGGEST_AFTER_MS);
  };
  const takeSuggestion = () => {
    if (!suggestion || text === null) return false;
    const { at, text: add } = suggestion;
    dropSuggestion();
    setText(text.slice(0, at) + add + text.slice(at));
    requestAnimationFrame(() => { area.current?.setSelectionRange(at + add.length, at + add.length); });
    return true;
  };
  const { api } = useServices();
  const [text, setText] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setText(null);
    setProblem(null);
    api.readText(path).then((t) => { if (live) { setText(t); setSaved(t); } }, (err: unknown) => live && setProblem(errorText(err)));
    return () => { live = false; };
  }, [api, path, reloadNonce]);
  useEffect(() => {
    const el = area.current;
    if (!jump || !el || text === null) return;
    const lines = text.split("\n");
    const at = lines.slice(0, Math.max(0, jump.line - 1)).reduce((n, l) => n + l.length + 1, 0);
    el.focus();
    el.setSelectionRange(at, at + (lines[jump.line - 1]?.length ?? 0));
    el.scrollTop = Math.max(0, (jump.line - 3) * (el.scrollHeight / Math.max(1, lines.length)));
  }, [jump?.nonce]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const el = area.current;
    if (!insert || !el || text === null) return;
    const start = el.selectionStart ?? text.length;
    setText(text.slice(0, start) + insert.text + text.slice(el.selectionEnd ?? start));
  }, [insert?.nonce]); // eslint-disable-line react-hooks/exhaustive-deps
  const caret = () => {
    const el = area.current;
    if (el && onCaret) onCaret(el.value.slice(0, el.selectionStart ?? 0).split("\n").length);
  };
  const save = async () => {
    if (text === null || text === saved) return;
    try {
      await api.writeText(path, text);
      setSaved(text);
    } catch (err) {
      setProblem(`Couldn't save: ${errorText(err)}`);
    }
  };
  if (problem && text === null) return <div className="empty"><p className="error-text" role="alert">{problem}</p></div>;
  if (text === null) return <div className="empty"><span className="spinner" /></div>;
  return (
    <div className="docs-editor">
      <div className="row docs-editor-bar">
        <span className="ellipsis small">{path.split("/").pop()}{text !== saved ? " •" : ""}</span>
        <span className="spacer" />
        {problem && <span className="error-text small" role="alert">{problem}</span>}
        <button className="btn small" disabled={text === saved} onClick={() => void save()}>Save</button>
        {bar}
      </div>
      <textarea ref={area} className="docs-text" spellCheck={false} aria-label={`Contents of ${path.split("/").pop()}`} value={text}
        aria-describedby={suggestion ? "docs-suggestion" : undefined}
        onChange={(e) => { setText(e.target.value); askLater(e.target.value, e.target.selectionStart ?? e.target.value.length); }}
        onSelect={caret} onClick={() => { caret(); dropSuggestion(); }} onBlur={dropSuggestion}
        onKeyDown={(e) => {
          if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "s") { e.preventDefault(); e.stopPropagation(); void save(); return; }
          if (suggestion && e.key === "Tab" && !e.shiftKey && area.current?.selectionStart === suggestion.at && takeSuggestion()) { e.preventDefault(); return; }
          if (suggestion && e.key === "Escape") { e.preventDefault(); e.stopPropagation(); dropSuggestion(); }
        }} />
      {suggestion && (
        <p className="docs-suggestion small" id="docs-suggestion" role="status" data-testid="latex-suggestion">
          <span className="muted">Suggestion (Tab to insert, Esc to drop):</span> <code className="mono">{suggestion.text}</code>
        </p>
      )}
      {suggestProblem && <p className="docs-suggestion small error-text" role="alert">Suggestions are paused: {suggestProblem}</p>}
    </div>
  );
}

export function DocumentsWidget({ tabId, rootPath, activeFile, showTree, active, onConfig, config }: {
  tabId: string; rootPath: string | null; activeFile: string | null; showTree: boolean; active: boolean; onConfig?: (patch: Record<string, unknown>) => void;
  config?: Record<string, unknown>;
}) {
  const s = useServices();
  const libraryRoot = useStore(s.library.store).root;
  const dir = rootPath && rootPath !== "." ? rootPath : libraryRoot;
  const papers = useStore(s.papers.store);
  const titles = useMemo(() => {
    const m = new Map<string, string>();
    if (!libraryRoot || papers.root !== libraryRoot) return m;
    const base = libraryRoot.replace(/\/+$/, "");
    for (const r of papers.rows) if (r.title?.trim()) m.set(`${base}/${r.id}`, r.title.trim());
    return m;
  }, [libraryRoot, papers.root, papers.rows]);
  const [tree, setTree] = useState<DirTreeNode[] | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [open, setOpen] = useState<Set<string>>(new Set());
  const [file, setFile] = useState<string | null>(activeFile);
  const [making, setMaking] = useState<string | null>(null);
  const load = async () => {
    if (!dir) return;
    try {
      const t = await s.api.dirTree(dir);
      setTree(t?.children ?? []);
      setProblem(null);
    } catch (err) {
      setProblem(errorText(err));
    }
  };
  useEffect(() => { void load(); }, [dir]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => { setFile(activeFile); }, [activeFile]);
  const choose = (p: string) => { setFile(p); onConfig?.({ activeFile: p }); };
  const toggle = (p: string) => setOpen((o) => { const n = new Set(o); if (n.has(p)) n.delete(p); else n.add(p); return n; });
  const create = async (name: string) => {
    const clean = name.trim().replace(/^\/+/, "");
    setMaking(null);
    if (!dir || !clean || clean.includes("..")) return;
    const path = `${dir.replace(/\/+$/, "")}/${clean}`;
    try {
      await s.api.createFile(path);
      await load();
      choose(path);
    } catch (err) {
      setProblem(`Couldn't make ${clean}: ${errorText(err)}`);
    }
  };
  const view = useMemo(() => (file ? fileView(file) : null), [file]);
  if (!dir) return <div className="empty"><p className="muted">Open a library to browse its files here.</p></div>;
  const Page = view && "page" in view ? pageFor(view.page, file!) : null;
  return (
    <div className="docs-widget" data-testid="documents-widget">
      {showTree && (
        <nav className="docs-side" aria-label="Files">
          <div className="row docs-side-bar">
            <span className="ellipsis small muted" title={dir}>{dir.split("/").filter(Boolean).pop()}</span>
            <span className="spacer" />
            <button className="icon-btn" title="New file" aria-label="New file" onClick={() => setMaking("")}><Icon name="plus" size={13} /></button>
            <button className="icon-btn" title="Refresh" aria-label="Refresh the files" onClick={() => void load()}><Icon name="refresh" size={13} /></button>
          </div>
          {making !== null && (
            <form onSubmit={(e) => { e.preventDefault(); void create(making); }}>
              <input className="input small" autoFocus placeholder="name.md, or folder/name.tex" aria-label="New file name" value={making}
                onChange={(e) => setMaking(e.target.value)} onKeyDown={(e) => { if (e.key === "Escape") setMaking(null); }} onBlur={() => { if (!making) setMaking(null); }} />
            </form>
          )}
          {problem && <p className="error-text small" role="alert">{problem}</p>}
          {tree === null && !problem ? <span className="spinner" /> : tree && <Tree nodes={tree} depth={0} open={open} toggle={toggle} active={file} choose={choose} titles={titles} />}
        </nav>
      )}
      <div className="docs-main">
        {!file && <div className="empty"><p className="muted">Choose a file.</p></div>}
        {file && Page && <Suspense fallback={<div className="empty"><span className="spinner" /></div>}><Page tabId={`${tabId}:docs`} entityKey={file} active={active} /></Suspense>}
        {file && view && "text" in view && (/\.(tex|ltx)$/i.test(file)
          ? <LatexPane key={file} projectDir={dir} file={file} config={config ?? {}} active={active} onConfig={onConfig} onOpenFile={choose} />
          : <TextEditor path={file} />)}
        {file && !view && (
          <div className="empty"><p className="muted">{file.split("/").pop()} can't be shown here.</p></div>
        )}
      </div>
    </div>
  );
}
