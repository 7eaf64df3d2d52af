import { useServices } from "../../app/services";
import { ChatPanel } from "../../features/assistant/ChatPanel";
import { useStore } from "../../lib/store";
import type { PageProps } from "../registry";

// The research assistant: the conversations on the left, the chosen one beside them.
export default function AssistantPage(_: PageProps) {
  const { assistant, agentClis } = useServices();
  const s = useStore(assistant.store);
  const threads = [...s.threads].sort((a, b) => b.updatedAt - a.updatedAt);
  return (
    <div className="page assistant-page" data-page="research-assistant">
      <nav className="assistant-threads" aria-label="Conversations">
        <button className="btn small primary" data-action="new-thread" onClick={() => assistant.newThread()}>New conversation</button>
        {threads.length === 0 && <p className="muted small">No conversations yet.</p>}
        {threads.map((t) => (
          <div key={t.id} className="row between">
            <button className={`btn ghost small thread ellipsis ${t.id === s.activeThread ? "active" : ""}`} title={t.title}
              aria-current={t.id === s.activeThread} onClick={() => assistant.selectThread(t.id)}>{t.title}</button>
            <button className="btn ghost small" aria-label={`Delete ${t.title}`} onClick={() => assistant.deleteThread(t.id)}>×</button>
          </div>
        ))}
      </nav>
      <main className="assistant-main"><ChatPanel assistant={assistant} clis={agentClis} /></main>
    </div>
  );
}
