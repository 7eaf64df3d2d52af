// The conflict flow of git sync: what this device and the remote each made of
// the files both changed, a side chosen per file, or the whole library reset to
// the remote after a confirmation (this device's commits are kept in a backup).
import { useEffect, useState } from "react";
import { errorText } from "../bridge/api";
import { Modal } from "../components/Modal";
import { useStore } from "../lib/store";
import type { MergePreview, ResetPreview, Side } from "../stores/sync";
import { useServices } from "./services";
import "./settings/settings.css";

function Version({ label, text, exists, binary }: { label: string; text: string | null; exists: boolean; binary: boolean }) {
  return (
    <div className="conflict-side">
      <div className="muted small">{label}</div>
      {!exists ? <p className="muted small">Deleted</p> : binary ? <p className="muted small">Not shown: not a text file, or too large.</p> : <pre className="conflict-text">{text}</pre>}
    </div>
  );
}

export function SyncConflictDialog() {
  const s = useServices();
  const root = useStore(s.ui).syncConflict;
  const conflict = useStore(s.sync.store).conflict;
  const [preview, setPreview] = useState<MergePreview | null | undefined>(undefined);
  const [problem, setProblem] = useState<string | null>(null);
  const [choices, setChoices] = useState<Record<string, Side>>({});
  const [busy, setBusy] = useState(false);
  const [reset, setReset] = useState<ResetPreview | null>(null);
  const close = () => s.ui.set((u) => ({ ...u, syncConflict: null }));
  useEffect(() => {
    if (!root) return;
    setPreview(undefined);
    setProblem(null);
    setReset(null);
    setChoices({});
    let live = true;
    s.sync.preview(root).then((p) => { if (live) setPreview(p); }, (err: unknown) => { if (live) { setPreview(null); setProblem(errorText(err)); } });
    return () => { live = false; };
  }, [root, s.sync]);
  if (!root) return null;
  const upstream = preview?.upstream ?? conflict?.upstream ?? null;

  const merge = async () => {
    if (!preview) return;
    setBusy(true);
    setProblem(null);
    try {
      await s.sync.resolve(root, preview, (p) => choices[p] ?? "ours");
      close();
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const askReset = async () => {
    if (!upstream) return;
    setBusy(true);
    setProblem(null);
    try {
      setReset(await s.sync.resetPreview(root, upstream));
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const doReset = async () => {
    if (!upstream) return;
    setBusy(true);
    try {
      await s.sync.resetToRemote(root, upstream, reset?.head ?? preview?.head ?? null);
      close();
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  if (reset) {
    const since = reset.oldestAt ? new Date(reset.oldestAt).toLocaleString() : null;
    return (
      <Modal title="Reset this library to the remote?" onClose={() => setReset(null)} actions={<>
        <button className="btn" onClick={() => setReset(null)}>Back</button>
        <button className="btn danger" id="sync-reset-confirm" disabled={busy} onClick={() => void doReset()}>Reset to remote</button>
      </>}>
        <p>
          The library takes the remote's version. {reset.commits > 0 ? `This device's ${reset.commits} commit${reset.commits === 1 ? "" : "s"}${since ? ` since ${since}` : ""} ` : "This device's changes "}
          and {reset.files} changed file{reset.files === 1 ? "" : "s"} leave the library.
        </p>
        <p className="muted small">Nothing is lost: a copy of this device's work is kept in the repository under refs/orvanta/before-reset, and a notice names it.</p>
        {problem && <p className="form-error small" role="alert">{problem}</p>}
      </Modal>
    );
  }
  const files = preview?.files ?? [];
  return (
    <Modal wide title="This device and the remote changed the same files" onClose={close} actions={<>
      <button className="btn ghost" onClick={close}>Later</button>
      {upstream && <button className="btn danger" id="sync-reset" disabled={busy} onClick={() => void askReset()}>Reset to remote…</button>}
      {preview && !preview.unrelated && <button className="btn primary" id="sync-merge" disabled={busy} onClick={() => void merge()}>{busy ? "Merging…" : "Merge"}</button>}
    </>}>
      {preview === undefined && !problem && <p className="muted"><span className="spinner" /> Reading both versions…</p>}
      {preview === null && !problem && <p>Nothing is left to merge: sync can go on by itself.</p>}
      {preview?.unrelated && <p>The remote's history has nothing in common with this library's, so the two can't be merged file by file. Keep this device's library and change the remote in the Universe settings, or reset the library to the remote.</p>}
      {preview && !preview.unrelated && (
        <>
          <p className="muted small">Choose which version to keep of each file. Sync is paused until you decide.</p>
          <ul className="conflict-files" id="sync-conflict-files">
            {files.map((f) => {
              const side = choices[f.path] ?? "ours";
              const set = (v: Side) => setChoices((c) => ({ ...c, [f.path]: v }));
              return (
                <li key={f.path} data-path={f.path}>
                  <div className="row between"><b className="mono small ellipsis">{f.path}</b>
                    <span className="segmented small" role="radiogroup" aria-label={`Version of ${f.path}`}>
                      <button role="radio" aria-checked={side === "ours"} className={side === "ours" ? "on" : ""} onClick={() => set("ours")}>This device</button>
                      <button role="radio" aria-checked={side === "theirs"} className={side === "theirs" ? "on" : ""} onClick={() => set("theirs")}>Remote</button>
                      {f.oursExists && f.theirsExists && <button role="radio" aria-checked={side === "both"} className={side === "both" ? "on" : ""} onClick={() => set("both")}>Both</button>}
                    </span>
                  </div>
                  <div className="conflict-sides">
                    <Version label="This device" text={f.ours} exists={f.oursExists} binary={f.binary} />
                    <Version label="Remote" text={f.theirs} exists={f.theirsExists} binary={f.binary} />
                  </div>
                </li>
              );
            })}
          </ul>
        </>
      )}
      {problem && <p className="form-error small" role="alert">{problem}</p>}
    </Modal>
  );
}
