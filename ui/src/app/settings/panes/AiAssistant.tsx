import { useEffect, useState } from "react";
import { errorText } from "../../../bridge/api";
import { useStore } from "../../../lib/store";
import { clientEntry, MCP_DEFAULT_PORT, MCP_PATH } from "../../../stores/mcpServer";
import { useServices } from "../../services";
import { ErrorLine, Row, Section, Toggle } from "../controls";
import type { SettingsPane } from "../registry";

// Outside assistants on this computer reach the library's tools through the
// local MCP server: its switch and state, the token they present, and the entry
// to paste into their configuration.
function LocalServer() {
  const s = useServices();
  const state = useStore(s.mcp.store);
  const [on, setOn] = useState(() => s.mcp.enabled());
  const [token, setToken] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  useEffect(() => { void s.mcp.refresh(); }, [s]);

  const port = state.port ?? MCP_DEFAULT_PORT;
  const address = `http://127.0.0.1:${port}${MCP_PATH}`;
  const run = async (work: () => Promise<void>) => {
    setProblem(null);
    try {
      await work();
    } catch (err) {
      setProblem(errorText(err));
    }
  };
  const copy = (what: string, text: string) => run(async () => {
    await s.mcp.copy(text);
    setCopied(what);
  });
  const toggle = (v: boolean) => {
    setOn(v);
    void s.mcp.setEnabled(v);
  };

  return (
    <Section title="Outside assistants (MCP)"
      description="Assistants on this computer that speak the Model Context Protocol can search and read the open library. They connect to this computer only, with a token that only you hold.">
      <Toggle id="mcp-enabled" label="Let assistants on this computer use Orvanta's tools" checked={on} disabled={state.busy} onChange={toggle}
        hint={state.running === null ? "Checking…" : state.running ? `On · listening at ${address}` : "Off"} />
      {state.busy && <div className="spinner" aria-label="Starting" />}
      <ErrorLine text={state.error} />
      <Row label="Token" hint="Assistants send it as a bearer token. A new token shuts out every assistant set up with the old one." htmlFor="mcp-token">
        <div className="settings-inline-form mcp-token-row">
          {token ? <code id="mcp-token" className="mono small mcp-token">{token}</code> : <span id="mcp-token" className="muted small">Hidden</span>}
          {!token && <button className="btn small" id="mcp-token-show" onClick={() => void run(async () => setToken(await s.mcp.token()))}>Show</button>}
          {token && <button className="btn small" id="mcp-token-hide" onClick={() => setToken(null)}>Hide</button>}
          <button className="btn small" id="mcp-token-copy" onClick={() => void run(async () => copy("token", token ?? await s.mcp.token()))}>Copy</button>
          <button className="btn small danger" id="mcp-token-regenerate"
            onClick={() => void run(async () => { setToken(await s.mcp.regenerate()); setCopied(null); })}>New token</button>
        </div>
      </Row>
      <Row label="Client entry" hint="Paste it into the assistant's MCP configuration (the mcpServers list)." htmlFor="mcp-client-entry">
        <div>
          {token
            ? <pre id="mcp-client-entry" className="mono small settings-code">{clientEntry(port, token)}</pre>
            : <p id="mcp-client-entry" className="muted small">{`${address}, header Authorization: Bearer <token>. Show the token to see the whole entry.`}</p>}
          <button className="btn small" id="mcp-client-entry-copy" onClick={() => void run(async () => copy("entry", clientEntry(port, token ?? await s.mcp.token())))}>Copy entry</button>
        </div>
      </Row>
      {copied && <p className="muted small" role="status">{copied === "token" ? "Token copied." : "Client entry copied."}</p>}
      <ErrorLine text={problem} />
    </Section>
  );
}

export const pane: SettingsPane = {
  id: "ai-assistant", title: "AI assistant", group: "Application",
  keywords: "mcp model context protocol claude assistant agent token tools server",
  commands: ["mcp_is_running", "mcp_start", "mcp_stop", "mcp_get_token", "mcp_regenerate_token", "mcp_set_catalog", "clipboard_write_text"],
  Pane: LocalServer,
};
