import { ChatPanel } from "../features/assistant/ChatPanel";
import { useStore } from "../lib/store";
import { useServices } from "./services";

// The assistant beside whatever page is open, opened and closed from the menu or its shortcut.
export function AssistantDock() {
  const { assistant, tabs, agentClis } = useServices();
  const open = useStore(assistant.store).dockOpen;
  if (!open) return null;
  return (
    <aside className="assistant-dock" aria-label="Assistant">
      <div className="row between">
        <b>Assistant</b>
        <div className="row">
          <button className="btn ghost small" onClick={() => {
            // The page takes the conversation over: the dock beside it would show it twice.
            tabs.open("research-assistant", "main");
            assistant.toggleDock();
          }}>Open as page</button>
          <button className="btn ghost small" aria-label="Close the assistant" onClick={() => assistant.toggleDock()}>×</button>
        </div>
      </div>
      <ChatPanel assistant={assistant} clis={agentClis} compact />
    </aside>
  );
}
