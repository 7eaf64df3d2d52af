import { useState } from "react";
import { useServices } from "../../app/services";
import { Modal } from "../../components/Modal";
import type { Thread } from "../../formats/assistant";
import { ChatPanel } from "../../features/assistant/ChatPanel";
import { useStore } from "../../lib/store";
import type { PageProps } from "../registry";

// The research assistant: the conversations on the left, the chosen one beside them.
export default function AssistantPage(_: PageProps) {
  const { assistant, agentClis } = useServices();
  const s = useStore(assistant.store);
  const threads = [...s.threads].sort((a, b) => b.updatedAt - a.updatedAt);
  // The conversation whose deletion waits for the user's word.
  const [deleting, setDeleting] = useState<Thread | null>(null);
  return (
    <div className="page assistant-page" data-page="research-assistant">
      <nav className="assistant-threads" aria-label="Conversations">
        <button className="btn small primary" data-action="new-thread" onClick={() => assistant.newThread()}>New conversation</button>
        {threads.length === 0 && <p className="muted small">No conversations yet.</p>}
        {threads.map((t) => (
          <div key={t.id} className="row between">
            <button className={`btn ghost small thread ellipsis ${t.id === s.activeThread ? "active" : ""}`} title={t.title}
              aria-current={t.id === s.activeThread} onClick={() => assistant.selectThread(t.id)}>{t.title}</button>
            <button className="btn ghost small" aria-label={`Delete ${t.title}`} onClick={() => setDeleting(t)}>×</button>
          </div>
        ))}
      </nav>
      <main className="assistant-main"><ChatPanel assistant={assistant} clis={agentClis} /></main>
      {deleting && (
        <Modal title="Move this conversation to the trash?" onClose={() => setDeleting(null)} actions={<>
          <button className="btn" onClick={() => setDeleting(null)}>Cancel</button>
          <button className="btn danger" data-action="confirm-delete-thread" onClick={() => { assistant.deleteThread(deleting.id); setDeleting(null); }}>Move to trash</button>
        </>}>
          <p>“{deleting.title}” and its attachments go to the system trash, where you can restore them from.</p>
        </Modal>
      )}
    </div>
  );
}
