// The collection-to-folder editor of the Zotero sync settings: each Zotero
// collection the last sync saw, and the notes folder whose document links make
// up its papers on the library side.
import { useEffect, useMemo, useState } from "react";
import { useStore } from "../../lib/store";
import { collectionTree, NOTES_FOLDER } from "../../stores/zoteroCollections";
import type { ZoteroSyncStore } from "../../stores/zoteroSync";

const label = (rel: string) => (rel === NOTES_FOLDER ? "Notes (top)" : rel.slice(NOTES_FOLDER.length + 1));

export function ZoteroCollectionFolders({ sync, root }: { sync: ZoteroSyncStore; root: string }) {
  const s = useStore(sync.state);
  const stored = useMemo(() => s.status?.collectionFolders ?? {}, [s.status]);
  const [draft, setDraft] = useState<Record<string, string>>(stored);
  useEffect(() => setDraft(stored), [stored]);
  // Read the folders again with each status: an import or a sync makes folders of its own.
  useEffect(() => {
    void sync.loadFolderChoices(root);
  }, [sync, root, s.status]);

  // The last run's list when there is one, else the one the status keeps.
  const collections = s.report?.ok && s.report.collections.length ? s.report.collections : s.status?.collections ?? [];
  const rows = collectionTree(collections);
  const known = new Set(rows.map((r) => r.key));
  const orphans = Object.keys(draft).filter((k) => !known.has(k));
  const choices = s.folderChoices ?? [];
  const dirty = JSON.stringify(Object.entries(draft).sort()) !== JSON.stringify(Object.entries(stored).sort());

  const set = (key: string, folder: string) => {
    const next = { ...draft };
    if (folder) next[key] = folder;
    else delete next[key];
    setDraft(next);
  };
  // A folder holds one collection: a paper taken out of one of two collections
  // sharing it could not be told apart from one taken out of both.
  const owner = (folder: string, except: string) => {
    const k = Object.keys(draft).find((x) => x !== except && draft[x] === folder);
    return k ? rows.find((r) => r.key === k)?.name || k : null;
  };
  const select = (key: string, name: string) => {
    const current = draft[key] ?? "";
    const options = current && !choices.includes(current) ? [current, ...choices] : choices;
    return (
      <select className="input small" aria-label={`Folder for ${name}`} value={current} onChange={(e) => set(key, e.target.value)}>
        <option value="">Not mapped</option>
        {options.map((f) => {
          const taken = f !== current ? owner(f, key) : null;
          return (
            <option key={f} value={f} disabled={taken !== null}>
              {choices.includes(f) ? label(f) : `${f} (missing)`}{taken ? ` (${taken})` : ""}
            </option>
          );
        })}
      </select>
    );
  };

  return (
    <section className="zotero-collections" aria-label="Collections and folders">
      <h4>Collections and folders</h4>
      <p className="muted small">
        A collection mapped to a folder holds the papers that have a document link in that folder (or in a folder below it that is
        not mapped itself). Each sync sends that membership to Zotero and adds or removes links for the papers Zotero moved.
      </p>
      {rows.length === 0 && orphans.length === 0 ? (
        <p className="muted">No Zotero collections yet: a sync lists them here.</p>
      ) : (
        <table className="zotero-collection-table">
          <thead>
            <tr><th scope="col">Zotero collection</th><th scope="col">Folder</th><th scope="col"><span className="sr-only">Actions</span></th></tr>
          </thead>
          <tbody>
            {rows.map((c) => (
              <tr key={c.key}>
                <td style={{ paddingLeft: `${c.depth * 1.25}em` }}>{c.name || c.key}</td>
                <td>{select(c.key, c.name || c.key)}</td>
                <td>
                  {!draft[c.key] && (
                    <button className="btn small ghost" title={`Make the folder ${NOTES_FOLDER}/${c.name}`}
                      onClick={async () => {
                        const made = await sync.makeFolder(root, c.name || c.key);
                        if (made) set(c.key, made);
                      }}>
                      New folder
                    </button>
                  )}
                </td>
              </tr>
            ))}
            {orphans.map((k) => (
              <tr key={k}>
                <td><code>{k}</code> <span className="muted small">(not in Zotero's list)</span></td>
                <td>{select(k, k)}</td>
                <td />
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div className="row zotero-actions">
        <button id="zotero-folders-save" className="btn small" disabled={!dirty || s.savingFolders} onClick={() => void sync.saveFolders(root, draft)}>
          {s.savingFolders ? "Saving…" : "Save folders"}
        </button>
        {dirty && <button className="btn small ghost" onClick={() => setDraft(stored)}>Undo changes</button>}
      </div>
      {s.folderError && <p className="form-error" role="alert">{s.folderError}</p>}
      {s.folderChanges && (s.folderChanges.added > 0 || s.folderChanges.removed > 0) && (
        <p className="muted small" role="status">
          Last sync: {s.folderChanges.added} document links added, {s.folderChanges.removed} removed in the mapped folders.
        </p>
      )}
    </section>
  );
}
