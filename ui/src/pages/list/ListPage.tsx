import { useMemo, useState } from "react";
import { useServices } from "../../app/services";
import { useContextCommands } from "../../app/contextCommands";
import { Icon } from "../../components/Icon";
import { useStore } from "../../lib/store";
import type { PageProps } from "../registry";

// A list of the workspace state: documents chosen by the user, in their order.
export default function ListPage({ entityKey, tabId }: PageProps) {
  const { library, papers, tabs } = useServices();
  const lib = useStore(library.store);
  const rows = useStore(papers.store).rows;
  const list = lib.workspace?.lists.find((l) => l.id === entityKey);
  const [renaming, setRenaming] = useState<string | null>(null);
  const byId = useMemo(() => new Map(rows.map((r) => [r.id, r])), [rows]);

  const remove = () => {
    if (!list || !window.confirm(`Delete the list “${list.name}”? The documents stay in the library.`)) return;
    void library.mutate({ type: "deleteList", id: list.id }, (w) => ({ ...w, lists: w.lists.filter((l) => l.id !== list.id) }));
  };
  useContextCommands(tabs, list ? tabId : undefined, list ? [{
    place: 10, title: `List · ${list.name}`, commands: [
      { title: "Rename list…", keywords: "list rename name", run: () => setRenaming(list.name) },
      { title: "Delete list…", keywords: "list delete remove", run: remove },
    ],
  }] : []);

  if (!list) return <div className="page"><div className="empty"><h2>This list is gone</h2><p className="muted">It was deleted, perhaps on another device.</p></div></div>;

  const mutate = library.mutate.bind(library);
  const move = (i: number, step: number) => {
    const ids = list.items.map((x) => x.paperId);
    const j = i + step;
    if (j < 0 || j >= ids.length) return;
    [ids[i], ids[j]] = [ids[j], ids[i]];
    void mutate({ type: "reorderListItems", listId: list.id, paperIds: ids }, (w) => ({
      ...w, lists: w.lists.map((l) => (l.id === list.id ? { ...l, items: ids.map((paperId) => l.items.find((x) => x.paperId === paperId)!) } : l)),
    }));
  };
  return (
    <div className="page list-page">
      <header className="page-header">
        <div className="title-row">
          {renaming !== null ? (
            <form onSubmit={(e) => {
              e.preventDefault();
              const name = renaming.trim();
              setRenaming(null);
              if (name && name !== list.name) void mutate({ type: "renameList", id: list.id, name }, (w) => ({ ...w, lists: w.lists.map((l) => (l.id === list.id ? { ...l, name } : l)) }));
            }}>
              <input className="input" autoFocus value={renaming} onChange={(e) => setRenaming(e.target.value)} onBlur={(e) => e.currentTarget.form?.requestSubmit()} />
            </form>
          ) : (
            <h1 onDoubleClick={() => setRenaming(list.name)} title="Double-click to rename"><Icon name="list" size={18} /> {list.name}</h1>
          )}
          <span className="muted">{list.items.length} documents</span>
          <div className="spacer" />
          <button className="btn small" onClick={() => void mutate({ type: "setListPinned", id: list.id, pinned: !list.pinned }, (w) => ({ ...w, lists: w.lists.map((l) => (l.id === list.id ? { ...l, pinned: !list.pinned } : l)) }))}>
            <Icon name="pin" /> {list.pinned ? "Unpin" : "Pin"}
          </button>
          <button className="btn small danger" onClick={remove}><Icon name="trash" /> Delete list</button>
        </div>
      </header>
      {list.items.length === 0 ? (
        <div className="empty"><h2>No documents in this list</h2><p className="muted">Select documents in All documents and choose “Add to list…”.</p></div>
      ) : (
        <ol className="list-items">
          {list.items.map((item, i) => {
            const r = byId.get(item.paperId);
            return (
              <li key={item.paperId} className="list-item">
                <span className="muted num">{i + 1}</span>
                <button className="link-like ellipsis" onClick={() => tabs.open("paper", item.paperId)}>{r?.title || item.paperId}</button>
                <span className="muted ellipsis">{r?.authors.slice(0, 2).join(", ")}</span>
                <span className="actions">
                  <button className="icon-btn" aria-label="Move up" onClick={() => move(i, -1)}>↑</button>
                  <button className="icon-btn" aria-label="Move down" onClick={() => move(i, 1)}>↓</button>
                  <button className="icon-btn" aria-label="Remove from list" onClick={() => void mutate({ type: "removeFromList", listId: list.id, paperIds: [item.paperId] }, (w) => ({ ...w, lists: w.lists.map((l) => (l.id === list.id ? { ...l, items: l.items.filter((x) => x.paperId !== item.paperId) } : l)) }))}>
                    <Icon name="close" size={12} />
                  </button>
                </span>
              </li>
            );
          })}
        </ol>
      )}
    </div>
  );
}
