import { useEffect, useRef } from "react";
import { useServices } from "../../app/services";
import { ChatPanel } from "../../features/assistant/ChatPanel";
import { useStore } from "../../lib/store";

// An assistant conversation kept in a space: the widget holds its thread's id.
export function AssistantWidget({ threadId, onConfig }: { threadId: string; onConfig?: (patch: Record<string, unknown>) => void }) {
  const { assistant, agentClis } = useServices();
  const threads = useStore(assistant.store).threads;
  const known = threads.some((t) => t.id === threadId);
  const started = useRef(false);
  useEffect(() => {
    if (known || !onConfig || started.current) return;
    started.current = true;
    onConfig({ threadId: assistant.newThread() });
  }, [known, onConfig, assistant]);
  if (!known) return <div className="empty"><span className="spinner" aria-label="Starting a conversation" /></div>;
  return <div className="assistant-widget" style={{ height: "100%", padding: 6 }}><ChatPanel assistant={assistant} clis={agentClis} threadId={threadId} compact /></div>;
}
