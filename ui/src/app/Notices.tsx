import { useEffect, useState } from "react";
import { Icon } from "../components/Icon";
import { useStore } from "../lib/store";
import { errorText } from "../bridge/api";
import type { Notice, NoticeAction } from "../stores/notices";
import { useServices, type Services } from "./services";

export const OPEN_URL_FAILED = { level: "warning", source: "Notices", title: "Open URL", body: "Could not open URL" } as const;

export function runNoticeAction(s: Services, action: NoticeAction): void {
  switch (action.type) {
    case "open-url":
      void s.api.openExternal(action.url).catch(() => s.notices.push(OPEN_URL_FAILED));
      break;
    case "report-error":
      s.errors.markReported(action.errorId);
      s.ui.set((u) => ({ ...u, feedback: { open: true, errorId: action.errorId } }));
      break;
    case "give-feedback":
      s.ui.set((u) => ({ ...u, feedback: { open: true, errorId: null } }));
      break;
    case "open-settings":
      s.ui.set((u) => ({ ...u, settings: { open: true, pane: action.category } }));
      break;
    case "open-share":
      s.ui.set((u) => ({ ...u, sharesOpen: action.shareUuid }));
      break;
    case "open-openreview-forum":
      s.tabs.open("openreview-forum", action.forumId, { preview: false });
      break;
    case "open-setup-guidance":
      s.tabs.open("setup-guidance", "main", { preview: false });
      break;
    case "open-paper":
      s.tabs.open("paper", action.paperId, { preview: false });
      break;
    case "copy-file":
      s.host.invoke("clipboard_write_file_url", { path: action.path }).then(
        () => s.notices.push({ level: "success", source: "Share", title: "The file is on the clipboard", body: "Paste it into your mail or chat." }),
        (err: unknown) => s.notices.push({ level: "error", source: "Share", title: "Couldn't copy the file", body: errorText(err) }));
      break;
    case "copy-text":
      s.host.invoke("clipboard_write_text", { text: action.text }).then(
        () => s.notices.push({ level: "success", source: "Share", title: `The ${action.what} is on the clipboard` }),
        (err: unknown) => s.notices.push({ level: "error", source: "Share", title: `Couldn't copy the ${action.what}`, body: errorText(err) }));
      break;
    case "resolve-sync-conflict": {
      const root = s.library.store.get().root;
      if (root) s.ui.set((u) => ({ ...u, syncConflict: root }));
      break;
    }
    default:
      s.notices.push({ level: "info", source: "Orvanta", title: "That opens in a later version" });
  }
}

function actionLabel(a: NoticeAction): string {
  switch (a.type) {
    case "report-error": return "Report…";
    case "give-feedback": return "Tell us";
    case "resolve-sync-conflict": return "Resolve…";
    case "copy-file": return "Copy the file";
    case "open-paper": return "Open it";
    case "copy-text": return `Copy the ${a.what}`;
    default: return "Open";
  }
}

const ago = (t: number) => {
  const s = Math.max(0, Math.round((Date.now() - t) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return new Date(t).toLocaleDateString();
};

function NoticeCard({ n, onClose, onAction }: { n: Notice; onClose: () => void; onAction?: () => void }) {
  const services = useServices();
  return (
    <div className={`notice ${n.level}`} role={n.level === "error" ? "alert" : "status"} data-level={n.level}>
      <span className={`level-dot ${n.level}`} />
      <div className="notice-text">
        <div className="notice-title">{n.title}</div>
        {n.body && <div className="notice-body">{n.body}</div>}
        <div className="notice-meta muted">{n.source} · {ago(n.timestamp)}</div>
        {n.action && (
          <button className="btn link small" onClick={() => { runNoticeAction(services, n.action!); onClose(); onAction?.(); }}>
            {actionLabel(n.action)}
          </button>
        )}
      </div>
      <button className="icon-btn" aria-label="Dismiss" onClick={onClose}><Icon name="close" size={12} /></button>
    </div>
  );
}

// Toasts of the newest notices, and the panel with all of them.
export function Notices() {
  const { notices } = useServices();
  const s = useStore(notices.store);
  const [hidden, setHidden] = useState<Set<string>>(new Set());
  const [since] = useState(() => Date.now() - 1);
  const toasts = s.panelOpen ? [] : s.items.filter((n) => n.timestamp > since && !hidden.has(n.id)).slice(0, 3);
  useEffect(() => {
    if (!toasts.length) return;
    const timers = toasts.map((n) => setTimeout(() => setHidden((h) => new Set(h).add(n.id)), n.level === "error" ? 12000 : 6000));
    return () => timers.forEach(clearTimeout);
  }, [toasts.map((t) => t.id).join()]); // eslint-disable-line react-hooks/exhaustive-deps
  // Escape closes the panel, unless a dialog is open over it: Escape is that dialog's.
  useEffect(() => {
    if (!s.panelOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || document.querySelector(".modal-backdrop, .palette-backdrop")) return;
      notices.setPanelOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [s.panelOpen, notices]);
  return (
    <>
      <div className="toasts" aria-live="polite" id="toasts">
        {toasts.map((n) => <NoticeCard key={n.id} n={n} onClose={() => setHidden((h) => new Set(h).add(n.id))} />)}
      </div>
      {s.panelOpen && (
        <aside className="notice-panel" aria-label="Notifications" id="notice-panel">
          <header>
            <h2>Notifications</h2>
            <button className="btn link small" onClick={() => notices.clearAll()}>Clear all</button>
            <button className="icon-btn" aria-label="Close" onClick={() => notices.setPanelOpen(false)}><Icon name="close" /></button>
          </header>
          {s.items.length === 0 && <p className="muted empty-small">You're all caught up.</p>}
          <div className="notice-list">
            {/* What a notice's action opens takes the place of the panel. */}
            {s.items.map((n) => <NoticeCard key={n.id} n={n} onClose={() => notices.dismiss(n.id)} onAction={() => notices.setPanelOpen(false)} />)}
          </div>
        </aside>
      )}
    </>
  );
}
