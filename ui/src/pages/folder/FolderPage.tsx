import { useCallback, useEffect, useState } from "react";
import { useServices } from "../../app/services";
import { Icon } from "../../components/Icon";
import { errorText, type TreeNode } from "../../bridge/api";
import type { PageProps } from "../registry";

const NOTE_KINDS: [string, string, string][] = [
  ["New note here", ".md", ""],
  ["New canvas here", ".excalidraw", JSON.stringify({ type: "excalidraw", version: 2, source: "paperloom", elements: [], appState: {}, files: {} }, null, 2)],
  ["New board here", ".kanban", ""],
  ["New graph here", ".graph", ""],
];

function kindOf(name: string): { icon: string; label: string; tab: "note" | "kanban" | "graph" | "space" | null } {
  if (/\.(md|markdown)$/i.test(name)) return { icon: "note", label: "Note", tab: "note" };
  if (/\.excalidraw$/i.test(name)) return { icon: "note", label: "Canvas", tab: "note" };
  if (/\.kanban$/i.test(name)) return { icon: "list", label: "Board", tab: "kanban" };
  if (/\.graph$/i.test(name)) return { icon: "authors", label: "Graph", tab: "graph" };
  if (/\.space$/i.test(name)) return { icon: "sidebar", label: "Space", tab: "space" };
  return { icon: "doc", label: "File", tab: null };
}

// A folder of the notes tree as a page.
export default function FolderPage({ entityKey }: PageProps) {
  const { api, tabs, host, notices } = useServices();
  const [entries, setEntries] = useState<TreeNode[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [naming, setNaming] = useState<{ label: string; ext: string; body: string; dir?: boolean } | null>(null);
  const [name, setName] = useState("");

  const load = useCallback(async () => {
    try {
      await api.ensureDir(entityKey).catch(() => {});
      const tree = await api.listTree(entityKey);
      const kids = (tree?.children ?? []).filter((c) => !c.name.startsWith("."));
      kids.sort((a, b) => Number(b.isDirectory) - Number(a.isDirectory) || a.name.localeCompare(b.name));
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

  const create = async () => {
    if (!naming) return;
    const clean = name.trim().replace(/[/\\]/g, "-");
    if (!clean) return;
    const path = `${entityKey.replace(/\/+$/, "")}/${clean}${naming.dir || clean.endsWith(naming.ext) ? "" : naming.ext}`;
    try {
      if (naming.dir) await api.createDir(path);
      else {
        await api.createFile(path);
        if (naming.body) await host.commands.fsWriteText({ filePath: path, contents: naming.body });
      }
      setNaming(null);
      setName("");
      await load();
    } catch (err) {
      notices.push({ level: "error", source: "Notes", title: `Couldn't create ${clean}`, body: errorText(err) });
    }
  };

  const title = entityKey.split("/").filter(Boolean).pop() ?? "Folder";
  return (
    <div className="page folder-page">
      <header className="page-header">
        <div className="title-row">
          <h1><Icon name="folder" size={18} /> {title}</h1>
          <span className="muted mono small ellipsis">{entityKey}</span>
          <div className="spacer" />
          {NOTE_KINDS.map(([label, ext, body]) => (
            <button key={ext} className="btn small" onClick={() => { setNaming({ label, ext, body }); setName(""); }}>{label.replace(" here", "")}</button>
          ))}
          <button className="btn small" onClick={() => { setNaming({ label: "New folder here", ext: "", body: "", dir: true }); setName(""); }}>New folder</button>
        </div>
        {naming && (
          <form className="row inline-form" onSubmit={(e) => { e.preventDefault(); void create(); }}>
            <input className="input" autoFocus placeholder={naming.label.replace(" here", "")} value={name} onChange={(e) => setName(e.target.value)}
              onKeyDown={(e) => { if (e.key === "Escape") setNaming(null); }} />
            <span className="muted">{naming.ext}</span>
            <button className="btn small primary" type="submit">Create</button>
            <button className="btn small ghost" type="button" onClick={() => setNaming(null)}>Cancel</button>
          </form>
        )}
      </header>
      {error && <div className="banner error" role="alert">{error}</div>}
      {entries && entries.length === 0 && <div className="empty"><h2>This folder is empty</h2><p className="muted">Create a note, a canvas, a board or a folder above.</p></div>}
      <ul className="folder-grid">
        {(entries ?? []).map((e) => {
          const k = e.isDirectory ? { icon: "folder", label: "Folder", tab: null } : kindOf(e.name);
          return (
            <li key={e.path}>
              <button className="folder-entry" onClick={() => {
                if (e.isDirectory) tabs.open("folder", e.path);
                else if (k.tab) tabs.open(k.tab, e.path);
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
