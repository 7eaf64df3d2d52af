// Calls of outside assistants (through the local MCP server) to tools that
// change something: each waits here until the user allows or declines it.
import { useStore } from "../lib/store";
import { useServices } from "./services";
import "../features/assistant/assistant.css";

export function McpApprovals() {
  const { mcp } = useServices();
  const approvals = useStore(mcp.store).approvals;
  if (!approvals.length) return null;
  return (
    <div className="mcp-approvals" role="region" aria-label="Requests from outside assistants">
      {approvals.map((a) => (
        <section key={a.id} data-mcp-approval={a.tool} role="alertdialog" aria-label={`An outside assistant wants to use ${a.title}`}>
          <b className="small">An outside assistant wants to use {a.title}</b>
          <pre className="mono small assistant-approval">{a.summary}</pre>
          <div className="row">
            <button className="btn small primary" data-action="allow" onClick={() => mcp.decide(a.id, true)}>{a.label}</button>
            <button className="btn small" data-action="decline" onClick={() => mcp.decide(a.id, false)}>Decline</button>
          </div>
        </section>
      ))}
    </div>
  );
}
