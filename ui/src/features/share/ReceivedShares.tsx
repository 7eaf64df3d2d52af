// The organisation shares received: a loop that fetches the inbox while signed
// in and announces new shares once, and the panel where each is accepted into
// the open library or declined.
import { useCallback, useEffect, useState } from "react";
import { useServices } from "../../app/services";
import { errorText } from "../../bridge/api";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { Modal } from "../../components/Modal";
import { useStore } from "../../lib/store";
import type { InboxShare } from "../../stores/share";
import { shareStoreOf } from "./ShareMenu";
import "./share.css";

export const INBOX_EVERY_MS = 5 * 60_000;
const FIRST_CHECK_MS = 15_000;

export function ReceivedShares() {
  const services = useServices();
  const share = shareStoreOf(services);
  const session = useStore(services.account.store).session;
  const open = useStore(services.ui).sharesOpen;
  const root = useStore(services.library.store).root;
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
          {items?.map((s) => (
            <div key={s.uuid} role="listitem" className={`received-item ${open === s.uuid ? "focus" : ""}`} data-share={s.uuid}>
              <div>
                <b>{s.title || "Untitled"}</b>
                <div className="muted small">{s.sender?.name || s.sender?.email || "a colleague"} · {s.organization?.name ?? ""} · {s.file_count ?? 0} files</div>
                {busy?.uuid === s.uuid && <div className="muted small" role="status"><span className="spinner" /> Receiving {busy.done} of {busy.total}</div>}
              </div>
              <div>
                <button className="btn small primary" disabled={!root || !!busy} onClick={() => void accept(s)}>Add to library</button>
                <button className="btn small ghost" disabled={!!busy} onClick={() => void decline(s)}>Decline</button>
              </div>
            </div>
          ))}
        </div>}
      {error && <p className="error-text" role="alert">{error}</p>}
    </Modal>
  );
}
