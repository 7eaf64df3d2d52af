import { useCallback, useEffect, useState } from "react";
import { errorText } from "../../../bridge/api";
import type { WordAddinStatusAnswer } from "../../../bridge/generated/nativeCommands";
import { useServices } from "../../services";
import { ErrorLine, Section, Toggle } from "../controls";
import type { SettingsSection } from "../registry";

// Sent on the window once the user answered a pairing request in the prompt:
// the native side tells of a new request and of one that ended, not of an answer.
export const WORD_PAIR_ANSWERED = "word-addin-pair-answered";

function when(secs: number | null): string {
  return secs === null ? "Not used since Orvanta started" : `Last used ${new Date(secs * 1000).toLocaleString()}`;
}

// Word cites from the library through the add-in: switch it on, see and forget
// the connected copies of Word, and save the manifest to upload in Word.
export function WordAddinSection() {
  const s = useServices();
  const [status, setStatus] = useState<WordAddinStatusAnswer | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async (work: () => Promise<WordAddinStatusAnswer>) => {
    setBusy(true);
    setProblem(null);
    try {
      setStatus(await work());
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setBusy(false);
    }
  }, []);
  useEffect(() => {
    void run(() => s.host.commands.wordAddinStatus());
    // A connection made or ended while the pane is open shows at once.
    const refresh = () => void s.host.commands.wordAddinStatus().then(setStatus, () => {});
    const offs = [s.host.listen("word-addin:pair-request", refresh), s.host.listen("word-addin:pair-closed", refresh)];
    window.addEventListener(WORD_PAIR_ANSWERED, refresh);
    return () => { offs.forEach((off) => off()); window.removeEventListener(WORD_PAIR_ANSWERED, refresh); };
  }, [s, run]);

  const [savedTo, setSavedTo] = useState<string | null>(null);
  const saveManifest = async () => {
    setProblem(null);
    setSavedTo(null);
    try {
      const path = await s.host.commands.dialogSaveFile({ opts: { defaultPath: "orvanta-word-manifest.xml", filters: [{ name: "Add-in manifest", extensions: ["xml"] }] } });
      if (!path) return;
      const xml = await s.host.commands.wordAddinManifest();
      await s.host.commands.fsWriteText({ filePath: path, contents: xml });
      // Said here, beside the button: a notice would open behind this dialog.
      setSavedTo(path);
      s.notices.push({ level: "info", source: "Microsoft Word", title: "Manifest saved", body: `Upload ${path} in Word: Insert, Add-ins, Upload My Add-in.` });
    } catch (err) {
      setProblem(errorText(err));
    }
  };

  return (
    <Section title="Microsoft Word" description="Cite papers from this library in Word with the Orvanta add-in. Word reaches Orvanta on this computer only.">
      {!status ? (
        <div className="spinner" aria-label="Loading" />
      ) : (
        <>
          <Toggle id="word-addin-enabled" label="Let the Word add-in use Orvanta" checked={status.enabled} disabled={busy || status.enabled}
            hint={status.enabled ? "On. To turn it off, remove all connections." : "Word can ask to connect once this is on."}
            onChange={(on) => { if (on) void run(() => s.host.commands.wordAddinEnable()); }} />
          <p className="muted small" id="word-addin-status">
            {status.enabled ? `Listening on port ${status.httpPort}` : "Off"}{status.pending ? ` · waiting for your answer to ${status.pending.label}` : ""}
          </p>
          <ul className="settings-list" id="word-addin-connections" aria-label="Connected copies of Word">
            {status.connections.length === 0 && <li className="muted small">No copy of Word is connected.</li>}
            {status.connections.map((c) => (
              <li key={c.id} className="git-account">
                <div>
                  <div>{c.label}</div>
                  <div className="muted small">Connected {new Date(c.createdAt * 1000).toLocaleDateString()} · {when(c.lastUsedAt)}</div>
                </div>
                <button className="btn small" disabled={busy} onClick={() => void run(() => s.host.commands.wordAddinDisconnect({ id: c.id }))}>Disconnect</button>
              </li>
            ))}
          </ul>
          <div className="row">
            <button className="btn small" id="word-addin-manifest" onClick={() => void saveManifest()}>Save the manifest…</button>
            <button className="btn small danger" id="word-addin-remove" disabled={busy || (!status.enabled && status.connections.length === 0)}
              onClick={() => void run(() => s.host.commands.wordAddinRemove())}>Remove all connections</button>
          </div>
        </>
      )}
      {savedTo && <p className="small" role="status" id="word-addin-manifest-saved">Saved to <span className="mono">{savedTo}</span>. Upload it in Word: Insert, Add-ins, Upload My Add-in.</p>}
      <ErrorLine text={problem} />
    </Section>
  );
}

export const section: SettingsSection = {
  id: "word-addin", pane: "integrations", title: "Microsoft Word", keywords: "word add-in citations office manifest connect pair",
  commands: ["word_addin_status", "word_addin_enable", "word_addin_disconnect", "word_addin_remove", "word_addin_manifest", "dialog_save_file", "fs_write_text"],
  Section: WordAddinSection,
};
