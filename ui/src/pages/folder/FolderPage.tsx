import { useCallback, useEffect, useRef, useState } from "react";
import { useServices } from "../../app/services";
import { useContextCommands } from "../../app/contextCommands";
import { Icon } from "../../components/Icon";
import { errorText, type TreeNode } from "../../bridge/api";
import type { PageProps } from "../registry";
import { isLatexProject, projectSpacePath } from "../../formats/latexProject";
import { kindOf as entryKind, NEW_KINDS, type CreateKind, type NewKind } from "../../stores/notes";

const NOTE_KINDS: [string, NewKind][] = [
  ["New note here", "note"],
  ["New canvas here", "canvas"],
  ["New board here", "board"],
  ["New graph here", "graph"],
];

function kindOf(name: string): { icon: string; label: string; tab: "note" | "kanban" | "graph" | "space" | null } {
  if (/\.(md|markdown)$/i.test(name)) return { icon: "note", label: "Note", tab: "note" };
  if (/\.excalidraw$/i.test(name)) return { icon: "note", label: "Canvas", tab: "note" };
  if (/\.kanban$/i.test(name)) return { icon: "list", label: "Board", tab: "kanban" };
  if (/\.graph$/i.test(name)) return { icon: "authors", label: "Graph", tab: "graph" };
  if (/\.space$/i.test(name)) return { icon: "sidebar", label: "Space", tab: "space" };
  if (/\.paperlink$/i.test(name)) return { icon: "link", label: "Document link", tab: null };
  return { icon: "doc", label: "File", tab: null };
}

// A folder of the notes tree as a page.
export default function FolderPage({ entityKey, active, tabId }: PageProps) {
  const { api, tabs, host, notes } = useServices();
  const [entries, setEntries] = useState<TreeNode[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [naming, setNaming] = useState<{ label: string; kind: CreateKind } | null>(null);
  const [name, setName] = useState("");

  const load = useCallback(async () => {
    try {
      await api.ensureDir(entityKey).catch(() => {});
      const tree = await api.listFolderEntries(entityKey);
      const kids = (tree?.children ?? []).filter((c) => !c.name.startsWith("."));
      // Folders first; a LaTeX project is listed among the files, as the notes tree lists it.
      const folderFirst = (e: TreeNode) => Number(e.isDirectory && !isLatexProject(e.children ?? []));
      kids.sort((a, b) => folderFirst(b) - folderFirst(a) || a.name.localeCompare(b.name));
      setEntries(kids);
      setError(null);
    } catch (err) {
      setError(errorText(err));
    }
  }, [api, entityKey]);

  useEffect(() => {
    void load();
    return host.listen("workspace:changed", () => void load());
  }, [host, load]);
  // Coming back to the page reads the folder again: the watcher tells of changes
  // only once the library is quiet, and a library kept busy may hold them back.
  const wasActive = useRef(active);
  useEffect(() => {
    if (active && !wasActive.current) void load();
    wasActive.current = active;
  }, [active, load]);

  // Made through the notes tree, so that new boards and graphs start as valid
  // documents and the sidebar sees them at once.
  const create = async () => {
    if (!naming) return;
    const made = await notes.create(entityKey.replace(/\/+$/, ""), naming.kind, name);
    if (!made) return;
    setNaming(null);
    setName("");
    await load();
  };

  const title = entityKey.split("/").filter(Boolean).pop() ?? "Folder";
  const startNaming = (label: string, kind: CreateKind) => { setNaming({ label, kind }); setName(""); };
  useContextCommands(tabs, tabId, [{
    place: 10, title: `Folder · ${title}`, commands: [
      ...NOTE_KINDS.map(([label, kind]) => ({ title: label, keywords: `folder create ${kind}`, run: () => startNaming(label, kind) })),
      { title: "New folder here", keywords: "folder create directory", run: () => startNaming("New folder here", "folder") },
    ],
  }]);
  return (
    <div className="page folder-page">
      <header className="page-header">
        <div className="title-row">
          <h1><Icon name="folder" size={18} /> {title}</h1>
          <span className="muted mono small ellipsis">{entityKey}</span>
          <div className="spacer" />
          {NOTE_KINDS.map(([label, kind]) => (
            <button key={kind} className="btn small" onClick={() => { setNaming({ label, kind }); setName(""); }}>{label.replace(" here", "")}</button>
          ))}
          <button className="btn small" onClick={() => { setNaming({ label: "New folder here", kind: "folder" }); setName(""); }}>New folder</button>
          <button className="btn small" onClick={() => { setNaming({ label: "New LaTeX project here", kind: "project" }); setName(""); }}>New LaTeX project</button>
        </div>
        {naming && (
          <form className="row inline-form" onSubmit={(e) => { e.preventDefault(); void create(); }}>
            <input className="input" autoFocus placeholder={naming.label.replace(" here", "")} value={name} onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => { if (e.key === "Escape") setNaming(null); }} />
            <span className="muted">{naming.kind === "folder" || naming.kind === "project" ? "" : NEW_KINDS[naming.kind].ext}</span>
            <button className="btn small primary" type="submit">Create</button>
            <button className="btn small ghost" type="button" onClick={() => setNaming(null)}>Cancel</button>
          </form>
        )}
      </header>
      {error && <div className="banner error" role="alert">{error}</div>}
      {entries && entries.length === 0 && <div className="empty"><h2>This folder is empty</h2><p className="muted">Create a note, a canvas, a board or a folder above.</p></div>}
      <ul className="folder-grid">
        {(entries ?? []).map((e) => {
          const project = e.isDirectory && isLatexProject(e.children ?? []);
          const k = project ? { icon: "doc", label: "LaTeX project", tab: "space" } : e.isDirectory ? { icon: "folder", label: "Folder", tab: null } : kindOf(e.name);
          return (
            <li key={e.path}>
              <button className="folder-entry" onClick={() => {
                if (project) tabs.open("space", projectSpacePath(e.path));
                else if (e.isDirectory) tabs.open("folder", e.path);
                else void notes.openEntry({ path: e.path, kind: entryKind(e.name, false) });
              }}>
                <Icon name={k.icon} size={20} />
                <span className="ellipsis">{e.name}</span>
                <span className="muted small">{k.label}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
