import { useEffect, useState } from "react";
import { Icon } from "../components/Icon";
import { Logo } from "../components/Logo";
import type { CloudWorkspace } from "../account/devices";
import { errorText } from "../bridge/api";
import { nativeBuilt } from "../bridge/pendingCommands";
import { useStore } from "../lib/store";
import { libraryName } from "../stores/library";
import { useServices } from "./services";

type Panel = "recent" | "open" | "create" | "clone";

// Root mode "picker": recent libraries, open a folder, create a new library or clone one.
export function Picker() {
  const { library, api, account } = useServices();
  const s = useStore(library.store);
  const acc = useStore(account.store);
  const [panel, setPanel] = useState<Panel>("recent");
  const [path, setPath] = useState("");
  const [parent, setParent] = useState("");
  const [name, setName] = useState("My Library");
  const [url, setUrl] = useState("");
  const [folder, setFolder] = useState("");

  useEffect(() => {
    void library.loadRecent();
    void library.autoOpen();
    void api.documentsDir().then((d) => d && setParent((p) => p || d)).catch(() => {});
    const offered = library.offeredFolder();
    if (!parent && offered) setParent(offered);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Without the native folder dialog the path field is the way to name a folder:
  // a Browse button that cannot open anything is not shown.
  const canBrowse = nativeBuilt("dialog_select_folder");
  const browse = async (set: (p: string) => void) => {
    try {
      const picked = (await api.pickFolder().catch(() => null)) ?? (await api.selectFolder());
      if (picked) set(picked);
    } catch (err) {
      library.store.set((x) => ({ ...x, error: `The folder dialog did not open: ${errorText(err)}` }));
    }
  };
  const browseButton = (set: (p: string) => void) =>
    canBrowse ? <button type="button" className="btn" onClick={() => void browse(set)}>Browse…</button> : null;

  // A repository on this computer is picked, not typed: the pick grants it as
  // the clone's source (and makes no library of it).
  const canPickRepository = nativeBuilt("dialog_select_repository");
  const pickRepository = async () => {
    try {
      const picked = await api.selectRepository();
      if (picked) {
        setUrl(picked);
        library.store.set((x) => ({ ...x, error: null }));
      }
    } catch (err) {
      library.store.set((x) => ({ ...x, error: errorText(err) }));
    }
  };

  const busy = s.opening !== null || s.cloneProgress !== null;
  // An error belongs to the panel whose action failed: another panel starts clean.
  const choosePanel = (id: Panel) => {
    if (id !== panel && library.store.get().error) library.store.set((x) => ({ ...x, error: null }));
    setPanel(id);
  };
  return (
    <div className="picker-screen" data-mode="picker">
      <aside className="picker-side">
        <div className="brand"><Logo size={30} /><span>Orvanta</span></div>
        <nav className="picker-nav" aria-label="Library picker">
          {([["recent", "Recent libraries", "library"], ["open", "Open a folder", "folder"], ["create", "New library", "plus"], ["clone", "Clone from git", "import"]] as const).map(([id, label, icon]) => (
            <button key={id} id={`picker-${id}`} className={`nav-item ${panel === id ? "active" : ""}`} onClick={() => choosePanel(id)}>
              <Icon name={icon} /> {label}
            </button>
          ))}
        </nav>
        <div className="picker-account">
          <Icon name="user" /> <span className="ellipsis">{acc.session?.user.email}</span>
          <button className="btn link small" onClick={() => void account.signOut()}>Sign out</button>
        </div>
      </aside>
      <main className="picker-main">
        {s.opening && <div className="banner info" role="status"><span className="spinner" /> Opening {libraryName(s.opening)}…</div>}
        {s.error && <div className="banner error" role="alert" id="picker-error">{s.error}</div>}
        {panel === "recent" && (
          <section>
            <h1>Choose a library</h1>
            <p className="muted">A library is a folder of papers and notes on this computer.</p>
            {s.recent.length === 0 ? (
              <div className="empty">
                <p>No libraries yet.</p>
                <button className="btn primary" onClick={() => setPanel("create")}>Create your first library</button>
              </div>
            ) : (
              <ul className="recent-list" id="recent-libraries">
                {s.recent.map((root) => (
                  <li key={root}>
                    <button className="recent-item" disabled={busy} onClick={() => { setPath(root); void library.open(root); }}>
                      <Icon name="library" size={20} />
                      <span className="recent-text"><b>{libraryName(root)}</b><span className="muted mono ellipsis">{root}</span></span>
                      <Icon name="chevron" />
                    </button>
                  </li>
                ))}
              </ul>
            )}
            {s.root && <button className="btn ghost" onClick={() => library.showPicker(false)}>Back to {libraryName(s.root)}</button>}
          </section>
        )}
        {panel === "open" && (
          <form className="panel-form" onSubmit={(e) => { e.preventDefault(); void library.open(path); }}>
            <h1>Open a folder</h1>
            <p className="muted">Pick the folder with Browse…: Orvanta opens a folder as a library only when you chose it yourself, and adds its index beside your files.</p>
            <label className="field"><span>Folder</span>
              <div className="row">
                <input id="open-path" className="input mono" placeholder="/home/you/Papers" value={path} onChange={(e) => setPath(e.target.value)} />
                {browseButton(setPath)}
              </div>
            </label>
            <button id="open-submit" className="btn primary" type="submit" disabled={busy || !path.trim()}>Open library</button>
          </form>
        )}
        {panel === "create" && (
          <form className="panel-form" onSubmit={(e) => { e.preventDefault(); void library.create(parent, name); }}>
            <h1>New library</h1>
            <p className="muted">A new folder with its own history, ready for papers and notes.</p>
            <label className="field"><span>Name</span>
              <input id="create-name" className="input" value={name} onChange={(e) => setName(e.target.value)} />
            </label>
            <label className="field"><span>Inside</span>
              <div className="row">
                <input id="create-parent" className="input mono" value={parent} onChange={(e) => setParent(e.target.value)} />
                {browseButton(setParent)}
              </div>
            </label>
            <p className="muted small mono">{parent && name ? `${parent.replace(/\/+$/, "")}/${name.trim()}` : ""}</p>
            <button id="create-submit" className="btn primary" type="submit" disabled={busy || !parent.trim() || !name.trim()}>Create library</button>
          </form>
        )}
        {panel === "clone" && (
          <form className="panel-form" onSubmit={(e) => { e.preventDefault(); void library.clone(parent, url, folder || null); }}>
            <h1>Clone a library</h1>
            <p className="muted">Bring a library from a git server onto this computer.</p>
            <CloudWorkspaces onPick={(w) => { setUrl(w.clone_url); setFolder((f) => f || w.name); }} />
            <label className="field"><span>Repository address</span>
              <div className="row">
                <input id="clone-url" className="input mono" placeholder="https://host/you/library.git" value={url} onChange={(e) => setUrl(e.target.value)} />
                {canPickRepository && <button type="button" id="clone-choose-repository" className="btn" disabled={busy} onClick={() => void pickRepository()}>Choose folder…</button>}
              </div>
            </label>
            {canPickRepository && <p className="muted small">For a repository on this computer, use Choose folder…</p>}
            <label className="field"><span>Into</span>
              <div className="row">
                <input id="clone-parent" className="input mono" value={parent} onChange={(e) => setParent(e.target.value)} />
                {browseButton(setParent)}
              </div>
            </label>
            <label className="field"><span>Folder name (optional)</span>
              <input id="clone-folder" className="input" value={folder} onChange={(e) => setFolder(e.target.value)} />
            </label>
            {s.cloneProgress && <p className="progress-line"><span className="spinner" /> {s.cloneProgress}</p>}
            <button id="clone-submit" className="btn primary" type="submit" disabled={busy || !url.trim() || !parent.trim()}>Clone</button>
          </form>
        )}
      </main>
    </div>
  );
}

// The account's cloud workspaces, offered for cloning.
function CloudWorkspaces({ onPick }: { onPick: (w: CloudWorkspace) => void }) {
  const { account } = useServices();
  const [state, setState] = useState<{ list: CloudWorkspace[] | null; error: string | null }>({ list: null, error: null });
  useEffect(() => {
    let live = true;
    account.client.repositories().then((list) => live && setState({ list, error: null }))
      .catch((err: unknown) => live && setState({ list: [], error: err instanceof Error ? err.message : String(err) }));
    return () => { live = false; };
  }, [account]);
  if (state.list === null) return <p className="muted small"><span className="spinner" /> Looking for your cloud workspaces…</p>;
  if (state.error) return <p className="muted small" role="status">Your cloud workspaces aren't available: {state.error}</p>;
  if (state.list.length === 0) return null;
  const size = (b: number) => (b >= 1 << 30 ? `${(b / (1 << 30)).toFixed(1)} GB` : `${Math.max(1, Math.round(b / (1 << 20)))} MB`);
  return (
    <div className="field" id="cloud-workspaces">
      <span>Your cloud workspaces</span>
      <ul className="cloud-list">
        {state.list.map((w) => (
          <li key={w.uuid}>
            <button type="button" className="cloud-item" onClick={() => onPick(w)}>
              <Icon name="library" />
              <span className="ellipsis"><b>{w.name}</b> <span className="muted small">{w.organization && !w.organization.is_personal ? w.organization.name : w.owner?.email ?? ""}</span></span>
              <span className="muted small">{size(w.size_bytes)}{w.last_push_at ? ` · pushed ${new Date(w.last_push_at).toLocaleDateString()}` : ""}</span>
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
