import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { errorText } from "../../../bridge/api";
import { useStore } from "../../../lib/store";
import { AGENT_CLIS, type AgentCliFound } from "../../../stores/agentClis";
import { readableFailure } from "../../../stores/assistantErrors";
import { joinArgs, type McpClientEntry, type McpClientStatus, type McpTransport } from "../../../stores/mcpClients";
import { clientEntry, MCP_DEFAULT_PORT, MCP_PATH } from "../../../stores/mcpServer";
import { PLAN_TOKEN_LIMIT, planTokenLimitOf, PROVIDERS, providerAvailable, providerChoiceLabel, providerInfo, providerSettings, type ProviderKind } from "../../../formats/assistant";
import { useServices } from "../../services";
import { Choice, ErrorLine, NumberRow, Row, Section, Toggle, usePref } from "../controls";
import type { SettingsPane } from "../registry";
import { AssistantTools } from "./AssistantTools";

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
      description="Assistants on this computer that speak the Model Context Protocol can use the assistant's tools on the open library; whatever would change something waits for your approval in this window. They connect to this computer only, with a token that only you hold.">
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

const STATE_TEXT: Record<McpClientStatus["state"], string> = {
  off: "Not connected",
  connecting: "Connecting…",
  connected: "Connected",
  failed: "Failed",
};

function OutsideServer({ entry, status }: { entry: McpClientEntry; status: McpClientStatus }) {
  const s = useServices();
  const [problem, setProblem] = useState<string | null>(null);
  const where = entry.transport === "stdio"
    ? [entry.command ?? "", joinArgs(entry.args ?? [])].filter(Boolean).join(" ")
    : `${entry.url ?? ""}${entry.hasToken ? " · token in the keychain" : ""}`;
  const act = (work: () => Promise<void>) => {
    setProblem(null);
    void work().catch((err: unknown) => setProblem(errorText(err)));
  };
  const live = status.state === "connected" || status.state === "connecting";
  return (
    <li className="git-account mcp-client" data-server={entry.name} data-state={status.state}>
      <div className="row between">
        <div className="mcp-client-head">
          <b>{entry.name}</b> <span className="muted small">{entry.transport === "stdio" ? "Program" : "HTTP"}</span>
          <div className="muted small mono ellipsis" title={where}>{where}</div>
        </div>
        <div className="row">
          <span className={`small mcp-client-state ${status.state}`} role="status">
            {status.state === "connected" ? `Connected · ${status.tools.length} ${status.tools.length === 1 ? "tool" : "tools"}` : STATE_TEXT[status.state]}
          </span>
          {status.state === "connecting" && <div className="spinner" aria-label="Connecting" />}
          {live
            ? <button className="btn small" data-action="disconnect" onClick={() => act(() => s.mcpClients.disconnect(entry.id))}>Disconnect</button>
            : <button className="btn small primary" data-action="connect" onClick={() => act(() => s.mcpClients.connect(entry.id))}>{status.state === "failed" ? "Try again" : "Connect"}</button>}
          <button className="btn small danger" data-action="remove" onClick={() => act(async () => {
            await s.mcpClients.remove(entry.id);
            // The pressed button is gone with its row; keep the focus in the dialog so the keyboard still works.
            document.getElementById("mcp-client-name")?.focus();
          })}>Remove</button>
        </div>
      </div>
      {status.state === "failed" && <ErrorLine text={status.error} />}
      {status.state === "connected" && (status.tools.length === 0
        ? <p className="muted small">The server offers no tools.</p>
        : (
          <ul className="mcp-client-tools small" aria-label={`Tools of ${entry.name}`}>
            {status.tools.map((t) => (
              <li key={t.name}><code>{t.name}</code>{t.readOnlyHint && <span className="muted"> · reads only</span>}{t.description && <span className="muted"> — {t.description}</span>}</li>
            ))}
          </ul>
        ))}
      <ErrorLine text={problem} />
    </li>
  );
}

const EMPTY_DRAFT = { name: "", transport: "stdio" as McpTransport, command: "", args: "", url: "", token: "" };

// Outside tool servers the program connects to as a client: a program on this
// computer started with its arguments, or a service at an address.
function OutsideServers() {
  const s = useServices();
  const state = useStore(s.mcpClients.store);
  const [draft, setDraft] = useState(EMPTY_DRAFT);
  const [problem, setProblem] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const set = (patch: Partial<typeof EMPTY_DRAFT>) => setDraft((d) => ({ ...d, ...patch }));
  const add = async () => {
    setProblem(null);
    setAdding(true);
    try {
      const entry = await s.mcpClients.add(draft);
      setDraft({ ...EMPTY_DRAFT, transport: draft.transport });
      void s.mcpClients.connect(entry.id);
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setAdding(false);
    }
  };
  return (
    <Section title="Outside MCP servers"
      description="Tool servers that Orvanta connects to: a program on this computer that speaks MCP over standard input and output, or a service at an http:// or https:// address. A service's token is kept in the system keychain, never in the settings.">
      {state.entries.length === 0 && <p className="muted small">No outside servers yet.</p>}
      <ul className="settings-list" id="mcp-clients">
        {state.entries.map((e) => <OutsideServer key={e.id} entry={e} status={state.status[e.id] ?? { state: "off" }} />)}
      </ul>
      <form className="settings-form" id="mcp-client-add" onSubmit={(e) => { e.preventDefault(); void add(); }}>
        <div className="settings-inline-form">
          <input id="mcp-client-name" className="input small" placeholder="Name" aria-label="Server name" value={draft.name} onChange={(e) => set({ name: e.target.value })} />
          <select id="mcp-client-transport" className="input small" aria-label="Connection type" value={draft.transport} onChange={(e) => set({ transport: e.target.value as McpTransport })}>
            <option value="stdio">Program (standard I/O)</option>
            <option value="http">Service (HTTP)</option>
          </select>
        </div>
        {draft.transport === "stdio" ? (
          <div className="settings-inline-form">
            <input id="mcp-client-command" className="input small mono" placeholder="node" aria-label="Program" value={draft.command} onChange={(e) => set({ command: e.target.value })} />
            <input id="mcp-client-args" className="input small mono" placeholder="server.mjs --flag" aria-label="Arguments" value={draft.args} onChange={(e) => set({ args: e.target.value })} />
          </div>
        ) : (
          <div className="settings-inline-form">
            <input id="mcp-client-url" className="input small mono" placeholder="https://tools.example.org/mcp" aria-label="Address" value={draft.url} onChange={(e) => set({ url: e.target.value })} />
            <input id="mcp-client-token" className="input small mono" type="password" autoComplete="off" placeholder="Bearer token (optional)" aria-label="Bearer token" value={draft.token} onChange={(e) => set({ token: e.target.value })} />
          </div>
        )}
        <div className="row"><button className="btn small primary" disabled={adding}>Add and connect</button></div>
      </form>
      <ErrorLine text={problem} />
    </Section>
  );
}

function foundText(f: AgentCliFound | undefined): string {
  if (!f || f.state === "looking") return "Looking…";
  if (f.state === "found") return f.path;
  if (f.state === "missing") return "Not found on this computer";
  return f.error;
}

// Agent command-line tools that can answer a chat: where each is found along
// the search path the assistant runs them with, and a check for a program
// kept somewhere else.
function AgentTools() {
  const [agentHostStored, setAgentHost] = usePref("ultraProvider");
  const agentHost = AGENT_CLIS.some((c) => c.provider === agentHostStored) ? agentHostStored : "";
  const [autoEdits, setAutoEdits] = usePref("ultraAutoApproveEdits");
  const s = useServices();
  const state = useStore(s.agentClis.store);
  const settings = useStore(s.assistant.store).settings;
  const [other, setOther] = useState("");
  const [checked, setChecked] = useState<string | null>(null);
  // Each tool is looked for as its chat provider runs it: the program set there
  // (a name or a full path), else the usual name.
  const programs = AGENT_CLIS.map((c) => providerSettings(settings, c.provider as ProviderKind).baseUrl.trim() || c.command);
  const lookAll = () => Promise.all(programs.map((p) => s.agentClis.find(p)));
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => { void lookAll(); }, [s, programs.join("\n")]);
  const check = async () => {
    const key = other.trim();
    if (!key) return;
    await s.agentClis.find(key);
    setChecked(key);
  };
  const checkedFound = checked ? state.found[checked] : undefined;
  return (
    <Section title="Agent command-line tools"
      description="A chat can be handed to an agent tool installed on this computer. It runs in a private folder of its own and reaches the library only through the tools of that chat; a change it asks for waits for your approval, except edits of notes and canvases while the switch below allows them.">
      <Choice id="settings-agent-host-provider" label="Agent tool for handed-over chats" value={agentHost} onChange={setAgentHost}
        hint="A chat then offers to hand itself to this tool."
        options={[["", "None"], ...AGENT_CLIS.map((c) => [c.provider, c.label] as const)]} />
      <Toggle id="settings-agent-auto-approve" label="Apply an agent's edits of notes and canvases without asking" checked={autoEdits} onChange={setAutoEdits}
        hint="Other changes, and everything a hosted model asks for, still wait for your approval." />
      <ul className="settings-list" id="agent-clis">
        {AGENT_CLIS.map((c, i) => {
          const f = state.found[programs[i]];
          return (
            <li key={c.provider} className="row between agent-cli" data-cli={c.command} data-state={f?.state ?? "looking"}>
              <span><b>{c.label}</b> <code className="muted small">{programs[i]}</code></span>
              <span className={`small mono ellipsis ${f?.state === "found" ? "" : "muted"}`} role="status" title={foundText(f)}>{foundText(f)}</span>
            </li>
          );
        })}
      </ul>
      <form className="settings-inline-form" id="agent-cli-check" onSubmit={(e) => { e.preventDefault(); void check(); }}>
        <input id="agent-cli-path" className="input small mono" placeholder="/opt/tools/claude" aria-label="Program name or path" value={other} onChange={(e) => setOther(e.target.value)} />
        <button className="btn small" disabled={!other.trim()}>Check</button>
        <button type="button" className="btn small" onClick={() => void lookAll()}>Look again</button>
      </form>
      {checked && <p className="small" id="agent-cli-checked" role="status">{checkedFound?.state === "found" ? `Found: ${checkedFound.path}` : foundText(checkedFound)}</p>}
    </Section>
  );
}

// Where the provider's key is kept and for how long. A key the keychain refuses
// is held in memory for this run only, never written anywhere in the clear.
function keyPlace(inMemory: boolean, inKeychain: boolean): string {
  if (inMemory) return "Kept in memory only, until Orvanta closes: the system keychain refused it, so enter it again next time.";
  if (inKeychain) return "Kept in the system keychain until you remove it.";
  return "No key yet. A saved key is kept in the system keychain.";
}

// The chat providers: each one's address and model, its key in the keychain,
// and the models it offers.
function Providers() {
  const s = useServices();
  const st = useStore(s.assistant.store);
  const [kind, setKind] = useState<ProviderKind>(st.settings.active);
  const info = providerInfo(kind);
  const p = providerSettings(st.settings, kind);
  const [key, setKey] = useState("");
  const [models, setModels] = useState<{ id: string; label: string | null }[] | null>(null);
  const [listing, setListing] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const [onDevice, setOnDevice] = useState<string | null>(null);
  // The last connection check of the provider shown: running, or its outcome.
  const [check, setCheck] = useState<{ kind: ProviderKind; state: "running" } | { kind: ProviderKind; state: "ok"; reply: string } | { kind: ProviderKind; state: "failed"; error: string } | null>(null);
  useEffect(() => {
    void s.host.commands.aiOnDeviceModelStatus().then(
      (r) => setOnDevice(r.available ? "available" : r.reason),
      (err: unknown) => setOnDevice(errorText(err)),
    );
  }, [s]);
  useEffect(() => { setModels(null); setProblem(null); setSaved(null); setKey(""); setCheck(null); }, [kind]);
  // The address and model fields keep what was typed into them: a render of the
  // pane never puts the stored text back over them (an emptied field would
  // otherwise show the default again, and the next letters would be added to it).
  // Every action first takes what the fields show, so what they show is what it uses.
  const addressField = useRef<HTMLInputElement>(null);
  const modelField = useRef<HTMLInputElement>(null);
  const commitShown = () => keepShown(kind, addressField.current, modelField.current);
  const keepShown = (shownKind: ProviderKind, address: HTMLInputElement | null, model: HTMLInputElement | null) => {
    const settings = s.assistant.store.get().settings;
    const stored = settings.providers[shownKind], effective = providerSettings(settings, shownKind);
    const patch: { baseUrl?: string; model?: string } = {};
    if (address && address.value !== (stored?.baseUrl ?? effective.baseUrl)) patch.baseUrl = address.value;
    if (model && model.value !== (stored?.model ?? effective.model)) patch.model = model.value;
    if (patch.baseUrl !== undefined || patch.model !== undefined) s.assistant.setProvider(shownKind, patch);
  };
  // Leaving the pane or the provider keeps what the fields show.
  useLayoutEffect(() => {
    const address = addressField.current, model = modelField.current, shownKind = kind;
    return () => keepShown(shownKind, address, model);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s, kind]);
  const chooseModel = (id: string) => {
    if (modelField.current) modelField.current.value = id;
    s.assistant.setProvider(kind, { model: id });
  };
  const checkConnection = async () => {
    commitShown();
    const checked = kind;
    setCheck({ kind: checked, state: "running" });
    const r = await s.assistant.checkConnection(checked);
    setCheck((c) => (c?.kind !== checked ? c : r.ok ? { kind: checked, state: "ok", reply: r.reply } : { kind: checked, state: "failed", error: r.error }));
  };
  const list = async () => {
    commitShown();
    setProblem(null);
    setListing(true);
    try {
      const r = await s.assistant.listModels(kind);
      // A failed listing says why; "listed no models" is only for a listing that worked.
      if (!r.ok) setProblem(readableFailure(r.error ?? `HTTP ${r.status}`).text);
      setModels(r.ok ? r.models.map((m) => ({ id: m.id, label: m.label })) : null);
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setListing(false);
    }
  };
  const saveKey = async () => {
    setProblem(null);
    try {
      await s.assistant.setKey(kind, key);
      setKey("");
      setSaved(key.trim() ? "Key saved." : "Key removed.");
    } catch (err) {
      setProblem(errorText(err));
    }
  };
  return (
    <Section title="Chat providers"
      description="The service or local model the assistant answers with. Keys are kept in the system keychain; a key goes over plain http only to a server on this computer.">
      <Row label="Provider" htmlFor="ai-provider">
        <div className="settings-inline-form">
          <select id="ai-provider" className="input small" value={kind} onChange={(e) => setKind(e.target.value as ProviderKind)}>
            {PROVIDERS.map((x) => <option key={x.kind} value={x.kind}>{providerChoiceLabel(x, s.host.capabilities)}</option>)}
          </select>
          <button className="btn small" id="ai-provider-use" disabled={st.settings.active === kind || !providerAvailable(info, s.host.capabilities)}
            onClick={() => { commitShown(); s.assistant.updateSettings((x) => ({ ...x, active: kind })); }}>{st.settings.active === kind ? "In use" : "Use this one"}</button>
        </div>
      </Row>
      {!providerAvailable(info, s.host.capabilities) && (
        <p className="banner info small" id="ai-provider-unavailable" role="status">
          {info.label} runs on a Mac with Apple Intelligence; this computer cannot use it{onDevice && onDevice !== "available" && onDevice !== "unsupported" ? ` (${onDevice})` : ""}.
        </p>
      )}
      <Row label={info.agent ? "Program" : "Address"} hint={info.agent ? `A name looked up on this computer, or a full path. Default: ${info.defaultBaseUrl}` : `Default: ${info.defaultBaseUrl}`} htmlFor="ai-base-url">
        <input id="ai-base-url" key={`address-${kind}`} ref={addressField} className="input small mono" defaultValue={p.baseUrl} placeholder={info.defaultBaseUrl}
          onBlur={commitShown} onKeyDown={(e) => { if (e.key === "Enter") commitShown(); }} />
      </Row>
      <Row label="Model" htmlFor="ai-model">
        <div className="settings-inline-form">
          <input id="ai-model" key={`model-${kind}`} ref={modelField} className="input small mono" defaultValue={p.model} placeholder={info.defaultModel}
            onBlur={commitShown} onKeyDown={(e) => { if (e.key === "Enter") commitShown(); }} />
          <button className="btn small" id="ai-list-models" disabled={listing} onClick={() => void list()}>List models</button>
          {listing && <div className="spinner" aria-label="Listing models" />}
        </div>
        {models && (models.length === 0
          ? <p className="muted small">The provider listed no models.</p>
          : (
            <select id="ai-models" className="input small" aria-label="Models offered" value={p.model}
              onChange={(e) => chooseModel(e.target.value)}>
              {!models.some((m) => m.id === p.model) && <option value={p.model}>{p.model}</option>}
              {models.map((m) => <option key={m.id} value={m.id}>{m.label ? `${m.label} (${m.id})` : m.id}</option>)}
            </select>
          ))}
      </Row>
      {info.needsKey && (
        <Row label="API key" hint={keyPlace(!!st.memoryKeys[kind], !!p.hasKey)} htmlFor="ai-api-key">
          <form className="settings-inline-form" onSubmit={(e) => { e.preventDefault(); void saveKey(); }}>
            <input id="ai-api-key" className="input small mono" type="password" autoComplete="off" placeholder={p.hasKey ? "Enter a new key to replace it" : "Key"}
              value={key} onChange={(e) => setKey(e.target.value)} />
            <button className="btn small primary" id="ai-api-key-save">{key.trim() ? "Save key" : p.hasKey ? "Remove key" : "Save key"}</button>
          </form>
        </Row>
      )}
      <Row label="Connection" hint="Sends one short question with this address, model and key." htmlFor="ai-check-connection">
        <div className="settings-inline-form">
          <button className="btn small" id="ai-check-connection" disabled={check?.state === "running"} onClick={() => void checkConnection()}>Check connection</button>
          {check?.state === "running" && <><div className="spinner" aria-label="Checking the connection" /><span className="muted small">Checking…</span></>}
          {check?.state === "ok" && (
            <span className="small" id="ai-connection" role="status" data-state="ok">
              Connected{check.reply.replace(/[.!\s]+$/, "").toUpperCase() === "OK" ? "" : ` · the model answered “${check.reply.slice(0, 80)}”`}
            </span>
          )}
        </div>
        {check?.state === "failed" && <ErrorLine text={`Not connected: ${readableFailure(check.error).text}`} />}
      </Row>
      {saved && <p className="muted small" role="status">{saved}</p>}
      <ErrorLine text={problem} />
      <p className="muted small" id="ai-on-device">On-device model: {onDevice === null ? "checking…" : onDevice === "available" ? "available" : onDevice === "unsupported" ? "not available on this computer" : onDevice}</p>
    </Section>
  );
}

// What a research plan may spend: its model calls report their tokens, and the
// plan stops at the limit with what it has.
function PlanSpend() {
  const s = useServices();
  const st = useStore(s.assistant.store);
  const limit = planTokenLimitOf(st.settings);
  return (
    <Section title="Research plans">
      <NumberRow id="settings-plan-token-limit" label="Spend limit of a plan" unit="tokens" min={PLAN_TOKEN_LIMIT.min} max={PLAN_TOKEN_LIMIT.max} step={10_000}
        hint={`A plan stops once its model calls have used this many tokens and reports what it has; resuming it allows as many again. ${PLAN_TOKEN_LIMIT.defaultValue.toLocaleString("en-US")} unless you change it.`}
        value={limit} onChange={(n) => s.assistant.updateSettings((x) => {
          const held = Math.min(PLAN_TOKEN_LIMIT.max, Math.max(PLAN_TOKEN_LIMIT.min, Math.round(n)));
          const { planTokenLimit: _old, ...rest } = x;
          return held === PLAN_TOKEN_LIMIT.defaultValue ? rest : { ...rest, planTokenLimit: held };
        })} />
    </Section>
  );
}

function AiAssistant() {
  return (
    <>
      <Providers />
      <PlanSpend />
      <AssistantTools />
      <LocalServer />
      <OutsideServers />
      <AgentTools />
    </>
  );
}

export const pane: SettingsPane = {
  id: "ai-assistant", title: "AI assistant", group: "Application",
  keywords: "agent host hand auto approve edits research plan spend limit tokens budget provider check connection test ollama openai openrouter anthropic api key model base url mcp model context protocol claude assistant agent token tools server outside servers stdio http connect codex cursor opencode openclaw command line cli",
  commands: ["mcp_is_running", "mcp_port", "mcp_start", "mcp_stop", "mcp_get_token", "mcp_regenerate_token", "mcp_set_catalog", "clipboard_write_text",
    "mcp_client_connect", "mcp_client_disconnect", "secret_store_get", "secret_store_set", "secret_store_delete",
    "ai_list_models", "ai_on_device_model_status", "ai_find_agent_cli", "ai_chat_start", "ai_chat_cancel"],
  Pane: AiAssistant,
};
