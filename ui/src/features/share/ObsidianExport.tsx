// Export of the library's papers as notes into an Obsidian vault: the settings
// section (vault, sub-folder, export now, automatic export) and the automatic
// export that follows changes of the library while it is on.
import { useEffect, useRef, useState } from "react";
import { useServices, type Services } from "../../app/services";
import { errorText } from "../../bridge/api";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { useStore } from "../../lib/store";
import { shareStoreOf } from "./ShareMenu";

export const AUTO_EXPORT_DELAY_MS = 10_000;

interface ObsidianSettings { vault_path: string; subfolder: string; auto_update: boolean }

async function exportAll(s: Services, root: string, o: ObsidianSettings) {
  const papers = s.papers.store.get().rows.map((r) => ({ id: r.id, citekey: "" }));
  return shareStoreOf(s).obsidianExport(root, o.vault_path, o.subfolder, papers);
}

export function ObsidianExportSection({ root }: { root: string }) {
  const s = useServices();
  const [o, setO] = useState<ObsidianSettings | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    s.api.universeSettingsGet(root).then((v) => { if (live) setO({ ...v.obsidian_export }); },
      (err: unknown) => { if (live) setError(errorText(err)); });
    return () => { live = false; };
  }, [s.api, root]);
  if (!nativeBuilt("obsidian_export_papers")) return null;
  const save = async (next: ObsidianSettings) => {
    setO(next);
    try {
      const base = await s.api.universeSettingsGet(root);
      await s.api.universeSettingsSet(root, { ...base, obsidian_export: next });
      setError(null);
    } catch (err) {
      setError(errorText(err));
    }
  };
  const choose = async () => {
    try {
      const dir = await s.host.invoke<string | null>("dialog_select_folder", {});
      if (dir && o) await save({ ...o, vault_path: dir });
    } catch (err) {
      setError(errorText(err));
    }
  };
  const now = async () => {
    if (!o) return;
    setBusy(true);
    setError(null);
    try {
      const r = await exportAll(s, root, o);
      setStatus(`Exported to ${r.dir}: ${r.created.length} new, ${r.updated.length} updated, ${r.unchanged} unchanged${r.failed.length ? `, ${r.failed.length} failed` : ""}.`);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="settings-section" aria-label="Obsidian export">
      <h3>Obsidian export</h3>
      <p className="muted small">Writes a note for each paper into your Obsidian vault. Your own text in those notes is kept.</p>
      {o && <>
        <div className="settings-row">
          <label htmlFor="obsidian-vault">Vault folder</label>
          <input id="obsidian-vault" value={o.vault_path} placeholder="Choose your vault" onChange={(e) => setO({ ...o, vault_path: e.target.value })}
            onBlur={() => void save(o)} />
          {nativeBuilt("dialog_select_folder") && <button className="btn small" onClick={() => void choose()}>Choose…</button>}
        </div>
        <div className="settings-row">
          <label htmlFor="obsidian-subfolder">Folder in the vault</label>
          <input id="obsidian-subfolder" value={o.subfolder} placeholder="(the vault itself)" onChange={(e) => setO({ ...o, subfolder: e.target.value })}
            onBlur={() => void save(o)} />
        </div>
        <label className="settings-row"><input type="checkbox" id="obsidian-auto" checked={o.auto_update} onChange={(e) => void save({ ...o, auto_update: e.target.checked })} /> Export automatically when papers change</label>
        <div className="settings-row">
          <button className="btn small primary" id="obsidian-export-now" disabled={busy || !o.vault_path.trim()} onClick={() => void now()}>{busy ? "Exporting…" : "Export now"}</button>
        </div>
      </>}
      {status && <p className="muted small" role="status">{status}</p>}
      {error && <p className="error-text small" role="alert">{error}</p>}
    </section>
  );
}

// While automatic export is on for the open library, a change of its papers
// exports again once things have been quiet for a moment.
export function ObsidianAutoExport() {
  const s = useServices();
  const root = useStore(s.library.store).root;
  const rows = useStore(s.papers.store).rows;
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const first = useRef(true);
  useEffect(() => {
    if (!root || !nativeBuilt("obsidian_export_papers")) return;
    if (first.current) { first.current = false; return; }
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      void s.api.universeSettingsGet(root).then(async (v) => {
        const o = v.obsidian_export;
        if (!o?.auto_update || !o.vault_path.trim()) return;
        try {
          const r = await exportAll(s, root, o);
          if (r.failed.length) s.notices.push({ level: "warning", source: "Obsidian export", title: `${r.failed.length} papers couldn't be exported`, body: r.failed[0].error });
        } catch (err) {
          s.notices.push({ level: "error", source: "Obsidian export", title: "The automatic export failed", body: errorText(err), key: "obsidian-auto-export" });
        }
      }, () => {});
    }, AUTO_EXPORT_DELAY_MS);
    return () => { if (timer.current) clearTimeout(timer.current); };
  }, [s, root, rows]);
  return null;
}
