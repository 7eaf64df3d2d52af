// The Zotero section of the Integrations settings: where the library comes
// from (the desktop program's data folder, or the web API with a user id and a
// write-only key kept in the keychain) and the tests of each connection.
import { useEffect, useId, useState } from "react";
import { errorText } from "../../bridge/api";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { useStore } from "../../lib/store";
import type { ZoteroSource, ZoteroStore } from "../../stores/zotero";
import type { ZoteroSyncStore } from "../../stores/zoteroSync";
import { ZoteroSyncSection } from "./ZoteroSyncSection";
import "./zotero.css";

// `title` heads the section ("Zotero" in the Integrations settings; the Import
// page, whose section is Zotero's already, names it the connection).
// Zotero counts every entry of its database as an item (notes and highlights
// too), so the bare number reads as far more papers than there are.
function foundText(items: number, attachments: number): string {
  return `Found ${items} Zotero ${items === 1 ? "entry" : "entries"} (papers, attachments, notes and highlights together), `
    + `${attachments} of them ${attachments === 1 ? "an attachment" : "attachments"}.`;
}

export function ZoteroSettingsSection({ zotero, root, title = "Zotero", sync }: { zotero: ZoteroStore; root: string; title?: string; sync?: ZoteroSyncStore }) {
  const s = useStore(zotero.settings);
  const { userId, dataDir, source } = s.draft;
  const [key, setKey] = useState("");
  const setSource = (v: ZoteroSource) => zotero.setDraft({ source: v });
  const canChoose = nativeBuilt("dialog_select_folder");
  const [choosing, setChoosing] = useState(false);
  const [chooseError, setChooseError] = useState<string | null>(null);
  // The folder that holds zotero.sqlite, chosen in the system's folder dialog:
  // what is picked there the program may read, and the field shows it, as the
  // test and the import use it next. A folder typed in elsewhere is refused.
  const choose = async () => {
    setChoosing(true);
    setChooseError(null);
    try {
      await zotero.chooseDataDir();
    } catch (err) {
      setChooseError(`Couldn't open the folder dialog: ${errorText(err)}`);
    } finally {
      setChoosing(false);
    }
  };
  // One group per section: the Import page and the settings may both be open.
  const group = `zotero-source-${useId()}`;

  useEffect(() => {
    if (!s.loaded) void zotero.load(root);
  }, [zotero, root, s.loaded]);
  useEffect(() => zotero.followSaves(root), [zotero, root]);
  const dirty = zotero.isDirty() || key.trim() !== "";
  const save = async () => {
    if (await zotero.save(root, key)) {
      setKey("");
      if (sync) void sync.load(root);
    }
  };
  const t = s.test;
  const busy = t?.running ?? false;
  const digits = /^\d*$/.test(userId.trim());

  return (
    <section className="zotero-settings" aria-label={title}>
      <h3>{title}</h3>
      <div className="row" role="radiogroup" aria-label="Zotero source">
        <label className="row"><input type="radio" name={group} checked={source === "local"} onChange={() => setSource("local")} /> Zotero desktop (this computer)</label>
        <label className="row"><input type="radio" name={group} checked={source === "web"} onChange={() => setSource("web")} /> Zotero web library</label>
      </div>
      <div className="row">
        <label className="field">
          Data folder
          <input id="zotero-data-dir" className="input small" value={dataDir} placeholder={s.defaultDataDir || "~/Zotero"} onChange={(e) => zotero.setDraft({ dataDir: e.target.value })} />
        </label>
        {canChoose && (
          <button type="button" id="zotero-data-dir-choose" className="btn small" disabled={choosing} onClick={() => void choose()}>Choose…</button>
        )}
      </div>
      {chooseError && <p className="form-error" role="alert">{chooseError}</p>}
      <div className="zotero-grid">
        <label className="field">
          User id
          <input id="zotero-user-id" className="input small" inputMode="numeric" value={userId} placeholder="123456" onChange={(e) => zotero.setDraft({ userId: e.target.value })} />
        </label>
        <label className="field">
          API key
          <input id="zotero-api-key" className="input small" type="password" autoComplete="off" value={key}
            placeholder={s.hasKey ? "Stored in the keychain" : "Paste a key from zotero.org/settings/keys"} onChange={(e) => setKey(e.target.value)} />
        </label>
      </div>
      {!digits && <p className="form-error">The user id is a number (zotero.org/settings/keys shows it).</p>}
      {s.error && <p className="form-error" role="alert">{s.error}</p>}
      <div className="row zotero-actions">
        <button id="zotero-save" className="btn small primary" disabled={!dirty || s.saving || !digits} onClick={() => void save()}>{s.saving ? "Saving…" : "Save"}</button>
        {s.hasKey && <button className="btn small ghost" onClick={() => void zotero.forgetKey()}>Forget key</button>}
        <span className="zotero-spacer" />
        <button id="zotero-test-local" className="btn small" disabled={busy} onClick={() => void zotero.testLocal()}>Test data folder</button>
        <button id="zotero-test-web" className="btn small" disabled={busy || !userId.trim() || !digits || (!key.trim() && !s.hasKey) || userId.trim() !== s.userId && !key.trim()}
          onClick={() => void zotero.testWeb(key)}>Test web key</button>
        <button id="zotero-ping" className="btn small" disabled={busy} onClick={() => void zotero.pingConnector()}>Is Zotero running?</button>
      </div>
      {t && (
        <p id="zotero-test-result" className={`zotero-result ${t.running ? "" : t.result?.ok || t.connector ? "ok" : "bad"}`} role="status">
          {t.running ? "Testing…" : t.kind === "connector"
            ? t.connector ? "Zotero desktop is running and answers." : "Zotero desktop does not answer on this computer."
            : t.result?.ok
              ? t.kind === "local" ? foundText(t.result.itemCount ?? 0, t.result.attachmentCount ?? 0) : `The key works: ${t.result.itemCount} items in the library.`
              : t.result?.error}
        </p>
      )}
      {sync && <ZoteroSyncSection sync={sync} root={root} />}
    </section>
  );
}
