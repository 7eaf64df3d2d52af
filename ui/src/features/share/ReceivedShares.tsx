// The organisation shares received: a loop that fetches the inbox while signed
// in and announces new shares once, and the panel where each is accepted into
// the open library (a paper as a copy or merged into the one already held, a
// note into a chosen folder) or declined.
import { useCallback, useEffect, useMemo, useState } from "react";
import { useServices } from "../../app/services";
import { errorText, type PaperRow } from "../../bridge/api";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { Modal } from "../../components/Modal";
import { useStore } from "../../lib/store";
import type { NoteEntry } from "../../stores/notes";
import type { InboxShare } from "../../stores/share";
import { shareStoreOf } from "./ShareMenu";
import "./share.css";

export const INBOX_EVERY_MS = 5 * 60_000;
const FIRST_CHECK_MS = 15_000;

const titleKey = (t: string | null | undefined) => (t ?? "").toLowerCase().normalize("NFKD").replace(/[^\p{L}\p{N}]+/gu, " ").trim();
const arxivKey = (id: unknown) => (typeof id === "string" ? id.trim().toLowerCase().replace(/v\d+$/, "") : "");

// The papers of the library that a shared paper may be merged into: the same
// DOI, arXiv identifier or title.
export function matchingPapers(share: InboxShare, rows: readonly PaperRow[]): PaperRow[] {
  const meta = (share.meta ?? {}) as { doi?: unknown; arxivId?: unknown };
  const doi = typeof meta.doi === "string" ? meta.doi.trim().toLowerCase() : "";
  const arxiv = arxivKey(meta.arxivId);
  const title = titleKey(share.title);
  return rows.filter((r) => (doi && r.doi?.toLowerCase() === doi) || (arxiv && arxivKey(r.arxivId) === arxiv) || (title.length > 3 && titleKey(r.title) === title));
}

// The folders a received note can go into: the notes folder and those below it.
export function noteFolders(notesDir: string | null, tree: readonly NoteEntry[] | null): { path: string; label: string }[] {
  if (!notesDir) return [];
  const out = [{ path: notesDir, label: "Notes" }];
  const walk = (list: readonly NoteEntry[], prefix: string) => {
    for (const e of list) {
      if (e.kind !== "folder") continue;
      out.push({ path: e.path, label: `${prefix}${e.name}` });
      if (e.children) walk(e.children, `${prefix}${e.name} / `);
    }
  };
  walk(tree ?? [], "Notes / ");
  return out;
}

export function ReceivedShares() {
  const services = useServices();
  const share = shareStoreOf(services);
  const session = useStore(services.account.store).session;
  const open = useStore(services.ui).sharesOpen;
  const root = useStore(services.library.store).root;
  const rows = useStore(services.papers.store).rows;
  const notesState = useStore(services.notes.store);
  const folders = useMemo(() => noteFolders(notesState.notesDir, notesState.tree), [notesState.notesDir, notesState.tree]);
  const [mergeTarget, setMergeTarget] = useState<Record<string, string>>({});
  const [folderOf, setFolderOf] = useState<Record<string, string>>({});
  const [items, setItems] = useState<InboxShare[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<{ uuid: string; done: number; total: number } | null>(null);

  const refresh = useCallback(async (announce: boolean) => {
    try {
      const list = await share.inbox();
      setItems(list);
      setError(null);
      if (announce) share.announce(list);
    } catch (err) {
      setError(errorText(err));
    }
  }, [share]);

  // The inbox loop, while signed in with the native side able to receive.
  useEffect(() => {
    if (!session || !nativeBuilt("org_share_download_blob")) return;
    let timer = setTimeout(function tick() {
      void refresh(true);
      timer = setTimeout(tick, INBOX_EVERY_MS);
    }, FIRST_CHECK_MS);
    return () => clearTimeout(timer);
  }, [session, refresh]);
  useEffect(() => {
    if (open !== null) void refresh(false);
  }, [open, refresh]);

  if (open === null) return null;
  const close = () => services.ui.set((u) => ({ ...u, sharesOpen: null }));
  const accept = async (s: InboxShare) => {
    if (!root) return;
    setBusy({ uuid: s.uuid, done: 0, total: s.file_count ?? 0 });
    try {
      const installed = await share.accept(root, s.uuid, (done, total) => setBusy({ uuid: s.uuid, done, total }));
      services.notices.push({ level: "success", source: "Share", title: `Added “${s.title || "the shared paper"}” to your library` });
      void services.papers.load(root, true);
      services.tabs.open("paper", installed.paperId, { preview: false });
      await refresh(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  const senderOf = (s: InboxShare) => s.sender?.name || s.sender?.email || "a colleague";
  const merge = async (s: InboxShare, paper: PaperRow) => {
    if (!root) return;
    setBusy({ uuid: s.uuid, done: 0, total: s.file_count ?? 0 });
    try {
      const folder = paper.folderPath.startsWith("/") ? paper.folderPath : `${root.replace(/\/+$/, "")}/${paper.folderPath}`;
      const r = await share.mergeInto(root, s.uuid, folder, senderOf(s), (done, total) => setBusy({ uuid: s.uuid, done, total }));
      const parts = [r.notesAdded ? "their notes" : "", r.highlightsAdded ? `${r.highlightsAdded} highlight${r.highlightsAdded === 1 ? "" : "s"}` : "",
        r.tagsAdded ? `${r.tagsAdded} tag${r.tagsAdded === 1 ? "" : "s"}` : "", r.artefacts.length ? `${r.artefacts.length} file${r.artefacts.length === 1 ? "" : "s"}` : ""].filter(Boolean);
      services.notices.push({ level: "success", source: "Share", title: `Merged “${s.title || "the shared paper"}” into “${paper.title || "your paper"}”`,
        body: parts.length ? `Added ${parts.join(", ")}.` : "Your paper already held everything shared." });
      void services.papers.load(root, true);
      services.tabs.open("paper", paper.id, { preview: false });
      await refresh(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  const saveNote = async (s: InboxShare, folder: string) => {
    if (!root) return;
    setBusy({ uuid: s.uuid, done: 0, total: s.file_count ?? 0 });
    try {
      const r = await share.receiveNote(root, s.uuid, folder, s.title || "Shared note", (done, total) => setBusy({ uuid: s.uuid, done, total }));
      services.notices.push({ level: "success", source: "Share", title: `Saved “${s.title || "the shared note"}” in your notes`, body: r.notePath });
      void services.notes.load();
      services.tabs.open("note", r.notePath, { preview: false });
      await refresh(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  };
  const decline = async (s: InboxShare) => {
    try {
      await share.decline(s.uuid);
      await refresh(false);
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <Modal title="Shared with you" onClose={close} wide actions={<button className="btn" onClick={close}>Close</button>}>
      {!session ? <p className="muted">Sign in to Orvanta to share with your organizations.</p>
        : items === null && !error ? <p className="muted"><span className="spinner" /> Loading…</p>
        : items?.length === 0 ? <p className="muted">Nothing has been shared with you.</p>
        : <div className="received-list" role="list">
          {items?.map((s) => {
            const isNote = s.kind === "note";
            const matches = isNote ? [] : matchingPapers(s, rows);
            const mergeId = mergeTarget[s.uuid] ?? matches[0]?.id ?? "";
            const mergeInto = matches.find((m) => m.id === mergeId);
            const folder = folderOf[s.uuid] ?? folders[0]?.path ?? "";
            return (
              <div key={s.uuid} role="listitem" className={`received-item ${open === s.uuid ? "focus" : ""}`} data-share={s.uuid} data-kind={s.kind}>
                <div>
                  <b>{s.title || "Untitled"}</b>
                  <div className="muted small">{isNote ? "Note · " : ""}{senderOf(s)} · {s.organization?.name ?? ""} · {s.file_count ?? 0} files</div>
                  {busy?.uuid === s.uuid && <div className="muted small" role="status"><span className="spinner" /> Receiving {busy.done} of {busy.total}</div>}
                </div>
                <div className="received-actions">
                  {isNote ? <>
                    <select aria-label="Folder" value={folder} disabled={!!busy || folders.length === 0}
                      onChange={(e) => setFolderOf((f) => ({ ...f, [s.uuid]: e.target.value }))}>
                      {folders.map((f) => <option key={f.path} value={f.path}>{f.label}</option>)}
                    </select>
                    <button className="btn small primary" disabled={!root || !!busy || !folder} onClick={() => void saveNote(s, folder)}>Save note</button>
                  </> : <>
                    <button className="btn small primary" disabled={!root || !!busy} onClick={() => void accept(s)}>Add to library</button>
                    {matches.length > 1 && <select aria-label="Merge into" value={mergeId} disabled={!!busy}
                      onChange={(e) => setMergeTarget((m) => ({ ...m, [s.uuid]: e.target.value }))}>
                      {matches.map((m) => <option key={m.id} value={m.id}>{m.title || m.id}</option>)}
                    </select>}
                    {mergeInto && <button className="btn small merge" disabled={!root || !!busy} title={`Add the shared notes, highlights, tags and files to “${mergeInto.title || mergeInto.id}”`}
                      onClick={() => void merge(s, mergeInto)}>{matches.length > 1 ? "Merge" : `Merge into “${mergeInto.title || "your paper"}”`}</button>}
                  </>}
                  <button className="btn small ghost" disabled={!!busy} onClick={() => void decline(s)}>Decline</button>
                </div>
              </div>
            );
          })}
        </div>}
      {error && <p className="error-text" role="alert">{error}</p>}
    </Modal>
  );
}
