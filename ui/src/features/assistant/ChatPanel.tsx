// The assistant's conversation: the thread so far, the answer as it streams,
// tool calls with their approval, and the question box. Used by the assistant
// page, the dock and a space's assistant widget.
import DOMPurify from "dompurify";
import markdownIt from "markdown-it";
import { useContext, useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { ServicesContext, type Services } from "../../app/services";
import { openSettings } from "../../app/shortcuts";
import { readPref, writePref } from "../../formats/prefs";
import type { ChatPart } from "../../bridge/generated/nativeCommands";
import { PERSONAS, PROVIDERS, providerAvailable, providerChoiceLabel, providerInfo, providerSettings, toolModeOf, type SavedToolCall, type Thread, type ThreadMessage } from "../../formats/assistant";
import { Store, useStore } from "../../lib/store";
import type { AgentClisStore } from "../../stores/agentClis";
import type { AssistantStore } from "../../stores/assistant";
import type { ToolCallView, TurnState } from "../../stores/chatTurn";
import { EFFORT_LEVELS, effortOf } from "../../stores/assistantPrompt";
import { readableFailure } from "../../stores/assistantErrors";
import { PlanCard, QuestionCard } from "./PlanCard";
import { VoiceModeControls } from "../voice/VoiceModeControls";
import "./assistant.css";

const md = markdownIt({ html: false, linkify: true, breaks: false });

function Markdown({ text }: { text: string }) {
  const html = useMemo(() => DOMPurify.sanitize(md.render(text)), [text]);
  return <div className="assistant-md" dangerouslySetInnerHTML={{ __html: html }} />;
}

function argsText(args: unknown): string {
  try {
    return JSON.stringify(args);
  } catch {
    return String(args);
  }
}

const CALL_STATE: Record<ToolCallView["state"], string> = {
  "awaiting-approval": "Waiting for your approval",
  running: "Running…",
  done: "Done",
  failed: "Failed",
  declined: "Declined",
};

function ToolCall({ call, assistant }: { call: ToolCallView; assistant: AssistantStore }) {
  const approval = assistant.approval(call.name, call.args);
  return (
    <div className={`assistant-tool ${call.state}`} data-tool={call.name} data-state={call.state}>
      <div className="row between">
        <span><b className="small">{assistant.toolTitle(call.name)}</b> <span className="muted small mono">{argsText(call.args).slice(0, 160)}</span></span>
        <span className="small muted" role="status">{CALL_STATE[call.state]}</span>
      </div>
      {call.state === "awaiting-approval" && approval.summary && (
        <pre className="mono small assistant-approval" data-approval-summary>{approval.summary}</pre>
      )}
      {call.state === "awaiting-approval" && (
        <div className="row">
          <button className="btn small primary" data-action="approve" onClick={() => assistant.approve(call.id)}>{approval.label}</button>
          <button className="btn small" data-action="decline" onClick={() => assistant.decline(call.id)}>Decline</button>
        </div>
      )}
      {call.result && call.state !== "awaiting-approval" && (
        <details className="small"><summary>Result</summary><pre className="mono small assistant-result">{call.result.slice(0, 4000)}</pre></details>
      )}
    </div>
  );
}

// A call of a finished turn: what was asked and what came back, folded.
function SavedCall({ call, assistant }: { call: SavedToolCall; assistant: AssistantStore }) {
  return (
    <details className={`assistant-tool saved ${call.state}`} data-tool={call.name} data-state={call.state}>
      <summary className="small"><b>{assistant.toolTitle(call.name)}</b> <span className="muted">{CALL_STATE[call.state]}</span></summary>
      <pre className="mono small assistant-args">{argsText(call.args).slice(0, 2000)}</pre>
      {call.result && <pre className="mono small assistant-result">{call.result.slice(0, 4000)}</pre>}
    </details>
  );
}

// The failure of a turn, in the program's words and styled as one.
function Failure({ kind, message }: { kind: "error" | "stopped"; message: string }) {
  if (kind === "stopped") return <p className="muted small" role="status" data-failure="stopped">Stopped.</p>;
  return <p className="banner error small assistant-failure" role="alert" data-failure="error">{readableFailure(message).text}</p>;
}

// Markup of a tool call in the text protocol, left in answers saved before it was taken out.
const CALL_MARKUP = /<tool_call\b[^>]*>[\s\S]*?(?:<\/tool_call\s*>|$)/gi;

// The note a saved call wrote, as the notes folder names it.
function notePath(call: SavedToolCall): string | null {
  if (call.name !== "write_note" || call.state !== "done") return null;
  const path = (call.args as { path?: unknown } | null)?.path;
  if (typeof path !== "string" || !path.trim()) return null;
  const clean = path.trim().replace(/^\/+/, "");
  return /\.[^/]+$/.test(clean) ? clean : `${clean}.md`;
}

// After the assistant saved a note: the way to it, unless the researcher said not to offer it.
function NoteFollowup({ path, services }: { path: string; services: Services }) {
  const [offered, setOffered] = useState(() => readPref(services.kv, "aiNoteFollowup"));
  const root = useStore(services.library.store).root;
  if (!offered || !root) return null;
  return (
    <p className="assistant-followup small row" data-note-followup={path}>
      <span className="muted ellipsis">Saved to <span className="mono">{path}</span>.</span>
      <button className="btn small" onClick={() => services.tabs.open("note", `${root}/notes/${path}`, { preview: false })}>Open note</button>
      <button className="btn small ghost" onClick={() => { writePref(services.kv, "aiNoteFollowup", false); setOffered(false); }}>Don't offer this again</button>
    </p>
  );
}

// The first time the assistant is open: where its answers come from, until the
// researcher has set it up or put it aside.
function FirstRunSetup({ services, label, local }: { services: Services; label: string; local: boolean }) {
  const [done, setDone] = useState(() => readPref(services.kv, "aiFirstRunSetupDone"));
  if (done) return null;
  const finish = () => { writePref(services.kv, "aiFirstRunSetupDone", true); setDone(true); };
  return (
    <div className="assistant-first-run" role="region" aria-label="Set up the assistant">
      <b>Set up the assistant</b>
      <p className="small muted">
        Answers now come from {label}{local ? ", which runs on this computer" : ""}. Choose another provider above, or add a hosted provider's API key in the settings; keys stay in the system keychain.
      </p>
      <div className="row">
        <button className="btn small primary" onClick={() => { finish(); openSettings(services, "ai-assistant"); }}>Open AI settings</button>
        <button className="btn small ghost" onClick={finish}>Not now</button>
      </div>
    </div>
  );
}

function Message({ message, assistant }: { message: ThreadMessage; assistant: AssistantStore }) {
  const services = useContext(ServicesContext);
  const { role, parts, hidden, failure, tools } = message;
  if (hidden) return null;
  let text = parts.filter((p): p is Extract<ChatPart, { kind: "text" }> => p.kind === "text").map((p) => p.text).join("");
  if (role !== "user") text = text.replace(CALL_MARKUP, "").trim();
  const calls = parts.filter((p) => p.kind === "tool_call").length;
  if (parts.every((p) => p.kind === "tool_result") && !failure && !tools?.length) return null;
  return (
    <div className={`assistant-msg ${role}`} data-role={role}>
      {role === "user" ? <p className="assistant-question">{text}</p> : text && <Markdown text={text} />}
      {tools?.map((c) => <SavedCall key={c.id} call={c} assistant={assistant} />)}
      {services && tools?.map((c) => notePath(c)).filter((x): x is string => !!x).map((path) => <NoteFollowup key={path} path={path} services={services} />)}
      {!tools?.length && calls > 0 && <p className="muted small">Used {calls} {calls === 1 ? "tool" : "tools"}.</p>}
      {failure && <Failure kind={failure.kind} message={failure.message} />}
    </div>
  );
}

const KEYS_HINT = "Enter sends, Shift+Enter for a new line";

// After this long without a word from the provider the turn says it is still waiting.
export const STILL_WAITING_MS = 20_000;

// Says so while a streaming turn hears nothing; any news of the turn starts the wait again.
// While a tool call waits for the user's approval or runs here, the provider
// waits on us, not we on it: no silence is counted then.
function useSilence(turn: TurnState): boolean {
  const [silent, setSilent] = useState(false);
  const onUs = turn.toolCalls.some((c) => c.state === "awaiting-approval" || c.state === "running");
  const streaming = turn.status === "streaming" && !onUs;
  const news = `${turn.text.length}/${turn.reasoning.length}/${turn.toolCalls.map((c) => c.state).join(",")}`;
  useEffect(() => {
    setSilent(false);
    if (!streaming) return;
    const timer = setTimeout(() => setSilent(true), STILL_WAITING_MS);
    return () => clearTimeout(timer);
  }, [streaming, news]);
  return silent && streaming;
}

function LiveTurn({ turn, assistant }: { turn: TurnState; assistant: AssistantStore }) {
  // A finished turn is in its thread, cards and failure with it; only its count of tokens is left here.
  const live = !turn.saved;
  const silent = useSilence(turn);
  return (
    <div className="assistant-msg assistant live" data-status={turn.status}>
      {turn.reasoning && turn.status === "streaming" && <details className="small muted"><summary>Thinking</summary><p>{turn.reasoning}</p></details>}
      {turn.status === "streaming" && (turn.text ? <Markdown text={turn.text} /> : <div className="spinner" aria-label="Waiting for the answer" />)}
      {silent && (
        <p className="muted small" role="status" data-still-waiting>
          Still waiting: the provider has sent nothing for {STILL_WAITING_MS / 1000} seconds. The answer ends by itself after 5 minutes of silence; Stop ends it now.
        </p>
      )}
      {live && turn.toolCalls.map((c) => <ToolCall key={c.id} call={c} assistant={assistant} />)}
      {live && turn.status === "cancelled" && <p className="muted small" role="status">Stopped.</p>}
      {live && turn.status === "error" && <p className="error small" role="alert">{readableFailure(turn.error ?? "").text}</p>}
      {turn.status !== "streaming" && (turn.inputTokens !== undefined || turn.outputTokens !== undefined) && (
        <p className="muted small">{turn.inputTokens ?? "?"} tokens in · {turn.outputTokens ?? "?"} out{turn.model ? ` · ${turn.model}` : ""}</p>
      )}
    </div>
  );
}

// Where the chosen agent tool is found on this computer, or why it cannot answer.
function AgentStatus({ clis, command, label }: { clis: AgentClisStore; command: string; label: string }) {
  const found = useStore(clis.store).found[command.trim()];
  useEffect(() => { void clis.find(command); }, [clis, command]);
  if (!found || found.state === "looking") return <p className="muted small assistant-cli" role="status" data-cli-state="looking">Looking for {label}…</p>;
  if (found.state === "found") return <p className="muted small assistant-cli mono ellipsis" role="status" data-cli-state="found" title={found.path}>{label}: {found.path}</p>;
  if (found.state === "missing") {
    return (
      <p className="error small assistant-cli" role="alert" data-cli-state="missing">
        {label} isn't installed here (looked for <code>{command}</code>). Install it, or set its program under Settings › AI assistant.
      </p>
    );
  }
  return <p className="error small assistant-cli" role="alert" data-cli-state="failed">{found.error}</p>;
}

// Read in place of the settings' version when the panel has no services (a bare test).
const NO_UI: Store<unknown> = new Store<unknown>({ settingsVersion: 0 });

export function ChatPanel({ assistant, clis, threadId, compact = false }: { assistant: AssistantStore; clis?: AgentClisStore; threadId?: string; compact?: boolean }) {
  const s = useStore(assistant.store);
  const [draft, setDraft] = useState("");
  const list = useRef<HTMLDivElement>(null);
  const id = threadId ?? s.activeThread;
  const thread: Thread | undefined = s.threads.find((t) => t.id === id);
  const turn = s.turn && s.turnThread === id ? s.turn : null;
  const streaming = turn?.status === "streaming";
  const kind = s.settings.active;
  const p = providerSettings(s.settings, kind);
  const info = providerInfo(kind);
  // What the native side can run here (without it, as in a bare test: nothing optional).
  const services = useContext(ServicesContext);
  const caps = services?.host.capabilities ?? {};
  // The agent tool the settings chose for the agent host, when it is one this computer can run.
  useStore((services?.ui ?? NO_UI) as Store<unknown>);
  const chosenAgent = services ? readPref(services.kv, "ultraProvider") : "";
  const agentHost = PROVIDERS.find((x) => x.kind === chosenAgent && x.agent && providerAvailable(x, caps))?.kind;
  useEffect(() => { list.current?.scrollTo?.({ top: list.current.scrollHeight }); }, [thread?.messages.length, turn?.text]);

  const send = () => {
    const text = draft;
    if (!text.trim() || streaming) return;
    if (threadId && s.activeThread !== threadId) assistant.selectThread(threadId);
    setDraft("");
    // Asking something is using the assistant as it stands: the setup is not offered again.
    if (services) writePref(services.kv, "aiFirstRunSetupDone", true);
    void assistant.send(text);
  };
  const keys = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      send();
    }
  };
  return (
    <div className={`assistant-chat ${compact ? "compact" : ""}`}>
      <div className="assistant-bar row">
        <select className="input small" aria-label="Provider" value={kind} disabled={streaming}
          onChange={(e) => assistant.updateSettings((x) => ({ ...x, active: e.target.value as typeof kind }))}>
          {PROVIDERS.map((x) => <option key={x.kind} value={x.kind} disabled={!providerAvailable(x, caps) && x.kind !== kind}>{providerChoiceLabel(x, caps)}</option>)}
        </select>
        <input className="input small mono assistant-model" aria-label="Model" value={p.model} disabled={streaming}
          onChange={(e) => assistant.setProvider(kind, { model: e.target.value })} />
        {!compact && (
          <select className="input small" aria-label="Persona" value={s.settings.persona} disabled={streaming}
            onChange={(e) => assistant.updateSettings((x) => ({ ...x, persona: e.target.value }))}>
            {PERSONAS.map((x) => <option key={x.id} value={x.id}>{x.name}</option>)}
          </select>
        )}
        {agentHost && agentHost !== kind && (
          <button className="btn small" id="assistant-hand-to-agent" disabled={streaming} title="Go on with this chat through the agent tool chosen in the settings"
            onClick={() => assistant.updateSettings((x) => ({ ...x, active: agentHost }))}>Hand to {providerInfo(agentHost).label}</button>
        )}
        {!compact && (
          <select className="input small" aria-label="Effort" title="How far the assistant may go with its tools" value={effortOf(s.settings.effort).id} disabled={streaming}
            onChange={(e) => assistant.updateSettings((x) => ({ ...x, effort: e.target.value }))}>
            {EFFORT_LEVELS.map((x) => <option key={x.id} value={x.id}>{x.label} effort</option>)}
          </select>
        )}
      </div>
      {!providerAvailable(info, caps)
        ? <p className="muted small" role="status">{info.label} is not available on this computer: choose another provider.</p>
        : info.agent && clis && <AgentStatus clis={clis} command={p.baseUrl} label={info.label} />}
      <VoiceModeControls assistant={assistant} />
      <div className="assistant-messages" ref={list} aria-live="polite">
        {(!thread || thread.messages.length === 0) && !turn && services && (
          <FirstRunSetup services={services} label={info.label} local={kind === "ollama"} />
        )}
        {(!thread || thread.messages.length === 0) && !turn && (
          <div className="empty">
            <p className="muted">Ask about the open library. {toolModeOf(providerInfo(kind)) !== "none" ? "The assistant can search and read your documents and notes; it asks before it changes anything." : ""}</p>
            <button className="btn small ghost" onClick={() => setDraft(PERSONAS.find((x) => x.id === s.settings.persona)?.sample ?? "")}>Try an example</button>
          </div>
        )}
        {thread?.messages.map((m, i) => <Message key={i} message={m} assistant={assistant} />)}
        {turn && <LiveTurn turn={turn} assistant={assistant} />}
        {s.plans.filter((p) => p.threadId === id && p.status !== "declined").map((p) => <PlanCard key={p.id} plan={p} assistant={assistant} />)}
        {s.question && s.turnThread === id && <QuestionCard question={s.question} assistant={assistant} />}
        {s.error && <p className="error small" role="alert">{readableFailure(s.error).text}</p>}
      </div>
      <div className="assistant-input">
        {/* The narrow dock has room for the short form only; the keys are told on hover there. */}
        <textarea className="input" rows={compact ? 2 : 3} placeholder={compact ? "Ask the assistant…" : `Ask the assistant… (${KEYS_HINT})`}
          title={KEYS_HINT} aria-label="Question" value={draft} onChange={(e) => setDraft(e.target.value)} onKeyDown={keys} />
        <button className={`btn small${s.planMode ? " primary" : ""}`} data-action="plan-mode" aria-pressed={s.planMode} disabled={streaming}
          title="Ask for a research plan to approve before the work starts (or begin the message with /plan)"
          onClick={() => assistant.setPlanMode(!s.planMode)}>Plan</button>
        {streaming
          ? <button className="btn small danger" data-action="stop" onClick={() => void assistant.cancel()}>Stop</button>
          : <button className="btn small primary" data-action="send" disabled={!draft.trim()} onClick={send}>Send</button>}
      </div>
    </div>
  );
}
