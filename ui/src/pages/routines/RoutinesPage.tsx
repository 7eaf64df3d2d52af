// The routines of the open library: the list, the editor with its schedule
// forms and templates, the runs and the proposals that wait for approval.
import { useEffect, useMemo, useState } from "react";
import { useServices } from "../../app/services";
import { errorText } from "../../bridge/api";
import { EFFORTS, TOKENS_PER_MONTH, TOKENS_PER_RUN, type Effort, type Routine, type RoutineRun, type RoutineTrigger } from "../../formats/routine";
import type { McpTool } from "../../stores/mcpServer";
import {
  beforeText, DAY_NAMES, describeTrigger, draftOfStep, routineError, scheduleError, scheduleFields, scheduleForm, stepOf, stepsError, takesQuery, TEMPLATES,
  type ScheduleForm, type ScheduleKind, type StepDraft,
} from "../../features/routines/schedule";
import { useStore } from "../../lib/store";
import { AGENT_CLIS } from "../../stores/agentClis";
import { PROVIDERS } from "../../formats/assistant";
import type { PageProps } from "../registry";
import "./routines.css";

// How long before its event a routine may run, in minutes.
const MINUTES_BEFORE = [0, 5, 10, 15, 30, 60, 120, 1440];
const KINDS: [ScheduleKind, string][] = [
  ["once", "Once"], ["hourly", "Every hour"], ["daily", "Every day"], ["weekdays", "Every weekday"], ["weekly", "Weekly"], ["monthly", "Monthly"],
];
const EFFORT_TEXT: Record<Effort, string> = { low: "Low", medium: "Medium", high: "High", mad_hatter: "Mad hatter" };
const STATUS_TEXT: Record<RoutineRun["status"], string> = { ok: "Done", partial: "Partly done", quiet: "Nothing new", failed: "Failed", skipped: "Skipped" };

interface Draft {
  name: string;
  // A prompt for the assistant, or fixed tool steps.
  kind: "prompt" | "steps";
  prompt: string;
  steps: StepDraft[];
  enabled: boolean;
  when: RoutineTrigger;
  tag: string;
  event: string;
  minutesBefore: number;
  form: ScheduleForm;
  provider: string;
  effort: Effort;
  tokensPerRun: number;
  tokensPerMonth: number;
}

function draftOf(r: Routine | null, now: Date, schemaOf: (toolId: string) => unknown): Draft {
  const steps = r?.steps && !r.prompt.trim() ? r.steps : null;
  return {
    name: r?.name ?? "",
    kind: steps ? "steps" : "prompt",
    prompt: r?.prompt ?? "",
    steps: steps ? steps.map((st) => draftOfStep(st, schemaOf)) : [],
    enabled: r?.enabled ?? true,
    when: r ? r.trigger : "schedule",
    tag: r?.tag ?? "",
    event: r?.trigger === "before-event" ? r.event ?? "" : "",
    minutesBefore: r?.trigger === "before-event" ? r.minutesBefore : 30,
    form: r?.trigger === "schedule" ? scheduleForm(r, now) : { kind: "daily", time: "09:00", date: "", days: [0] },
    provider: r?.provider ?? AGENT_CLIS[0].provider,
    effort: r?.effort ?? "low",
    tokensPerRun: r?.tokensPerRun ?? TOKENS_PER_RUN,
    tokensPerMonth: r?.tokensPerMonth ?? TOKENS_PER_MONTH,
  };
}

const NEW_STEP: StepDraft = { toolId: "", query: "", title: "", extra: "", onlyNew: true };

// The steps of a fixed routine: each a tool a routine may run on its own, with
// what it needs, in order.
function StepsEditor({ steps, tools, onChange }: { steps: StepDraft[]; tools: McpTool[]; onChange: (steps: StepDraft[]) => void }) {
  const schemaOf = (id: string) => tools.find((t) => t.name === id)?.inputSchema;
  const put = (i: number, patch: Partial<StepDraft>) => onChange(steps.map((x, k) => (k === i ? { ...x, ...patch } : x)));
  return (
    <div className="routine-steps" id="routine-steps">
      {steps.length === 0 && <p className="muted small">No steps yet.</p>}
      <ol>
        {steps.map((st, i) => (
          <li key={i} className="routine-step" data-step={i}>
            <select className="input small" aria-label={`Tool of step ${i + 1}`} value={st.toolId} onChange={(e) => put(i, { toolId: e.target.value })}>
              <option value="" disabled>A tool…</option>
              {tools.map((t) => <option key={t.name} value={t.name} title={t.description}>{t.name}</option>)}
              {st.toolId && !tools.some((t) => t.name === st.toolId) && <option value={st.toolId}>{st.toolId} (not available)</option>}
            </select>
            {takesQuery(schemaOf(st.toolId)) && (
              <input className="input small" aria-label={`What step ${i + 1} searches for`} placeholder="What to search for" value={st.query} onChange={(e) => put(i, { query: e.target.value })} />
            )}
            {st.toolId === "add_task" && (
              <input className="input small" aria-label={`Task of step ${i + 1}`} placeholder="The task to add" value={st.title} onChange={(e) => put(i, { title: e.target.value })} />
            )}
            <input className="input small mono" aria-label={`Other arguments of step ${i + 1}`} placeholder='{"limit": 5}' title="Other arguments as JSON; {{today}} becomes the run's date"
              value={st.extra} onChange={(e) => put(i, { extra: e.target.value })} />
            <label className="small"><input type="checkbox" checked={st.onlyNew} onChange={(e) => put(i, { onlyNew: e.target.checked })} /> Only new</label>
            <button type="button" className="btn ghost small" aria-label={`Remove step ${i + 1}`} onClick={() => onChange(steps.filter((_, k) => k !== i))}>×</button>
          </li>
        ))}
      </ol>
      <button type="button" className="btn small" id="routine-add-step" disabled={tools.length === 0}
        onClick={() => onChange([...steps, { ...NEW_STEP, toolId: tools[0]?.name ?? "" }])}>Add a step</button>
      {tools.length === 0 && <p className="muted small">No tool can run on its own in this library.</p>}
    </div>
  );
}

function Editor({ routine, onSaved, onCancel }: { routine: Routine | null; onSaved: (slug: string) => void; onCancel: () => void }) {
  const { routines } = useServices();
  const stepTools = useMemo(() => routines.stepTools(), [routines]);
  const events = useMemo(() => [...routines.calendarEvents()].sort((a, b) => a.start.localeCompare(b.start)), [routines]);
  const schemaOf = (id: string) => stepTools.find((t) => t.name === id)?.inputSchema;
  const [d, setD] = useState(() => draftOf(routine, new Date(), schemaOf));
  const [problem, setProblem] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const set = (patch: Partial<Draft>) => setD((x) => ({ ...x, ...patch }));
  const setForm = (patch: Partial<ScheduleForm>) => setD((x) => ({ ...x, form: { ...x.form, ...patch } }));
  const save = async () => {
    const err = (d.kind === "steps" ? (d.name.trim() ? stepsError(d.steps, schemaOf) : "Give it a name.") : routineError(d.name, d.prompt)) ??
      (d.when === "schedule" ? scheduleError(d.form) : null) ??
      (d.when === "before-event" && !d.event ? "Pick a calendar event." : null);
    if (err) {
      setProblem(err);
      return;
    }
    setProblem(null);
    setSaving(true);
    try {
      const fields = d.when === "schedule" ? scheduleFields(d.form, new Date()) : {};
      const base: Routine = routine ?? {
        id: "", slug: "", name: "", enabled: true, trigger: "manual", minutesBefore: 30, effort: "low",
        tokensPerRun: TOKENS_PER_RUN, tokensPerMonth: TOKENS_PER_MONTH, created: 0, prompt: "",
      };
      const next: Routine = {
        ...base, name: d.name.trim(), enabled: d.enabled, provider: d.provider, effort: d.effort,
        tokensPerRun: d.tokensPerRun, tokensPerMonth: d.tokensPerMonth,
        prompt: d.kind === "prompt" ? d.prompt.trim() : "",
        steps: d.kind === "steps" ? d.steps.map((st) => stepOf(st, schemaOf)) : undefined,
        trigger: d.when, start: undefined, repeat: undefined, ...fields,
        event: d.when === "before-event" ? d.event : undefined,
        minutesBefore: d.when === "before-event" ? d.minutesBefore : base.minutesBefore,
        tag: d.when === "paper-added" && d.tag.trim() ? d.tag.trim() : undefined,
      };
      const saved = await routines.save(next, routine);
      onSaved(saved.slug);
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setSaving(false);
    }
  };
  const useTemplate = (i: number) => {
    const t = TEMPLATES[i];
    if (t) set({ name: t.name, kind: "prompt", prompt: t.prompt, when: "schedule", form: { ...t.form, date: new Date().toISOString().slice(0, 10) } });
  };
  return (
    <form className="routine-editor" id="routine-editor" onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <h3>{routine ? `Edit “${routine.name}”` : "New routine"}</h3>
      {!routine && (
        <label className="field">Start from
          <select className="input small" id="routine-template" defaultValue="" onChange={(e) => useTemplate(Number(e.target.value))}>
            <option value="" disabled>A template…</option>
            {TEMPLATES.map((t, i) => <option key={t.name} value={i}>{t.name}</option>)}
          </select>
        </label>
      )}
      <label className="field">Name
        <input className="input" id="routine-name" value={d.name} onChange={(e) => set({ name: e.target.value })} autoFocus />
      </label>
      <fieldset className="routine-kind">
        <legend>What it does</legend>
        <label><input type="radio" name="routine-kind" id="routine-kind-prompt" checked={d.kind === "prompt"} onChange={() => set({ kind: "prompt" })} /> Asks the assistant</label>
        <label><input type="radio" name="routine-kind" id="routine-kind-steps" checked={d.kind === "steps"} onChange={() => set({ kind: "steps" })} /> Runs fixed steps</label>
      </fieldset>
      {d.kind === "prompt" ? (
        <label className="field">What it should do
          <textarea className="input" id="routine-prompt" rows={5} value={d.prompt} onChange={(e) => set({ prompt: e.target.value })} />
        </label>
      ) : (
        <StepsEditor steps={d.steps} tools={stepTools} onChange={(steps) => set({ steps })} />
      )}
      <fieldset className="routine-when">
        <legend>When</legend>
        <label><input type="radio" name="routine-when" id="routine-manual" checked={d.when === "manual"} onChange={() => set({ when: "manual" })} /> Only when I run it</label>
        <label><input type="radio" name="routine-when" id="routine-scheduled" checked={d.when === "schedule"} onChange={() => set({ when: "schedule" })} /> On a schedule</label>
        <label><input type="radio" name="routine-when" id="routine-paper-added" checked={d.when === "paper-added"} onChange={() => set({ when: "paper-added" })} /> When a document is added</label>
        <label><input type="radio" name="routine-when" id="routine-before-event" checked={d.when === "before-event"} onChange={() => set({ when: "before-event" })} /> Before a calendar event</label>
        {d.when === "before-event" && (
          <div className="routine-event row">
            <select className="input small" id="routine-event-minutes" aria-label="How long before" value={d.minutesBefore}
              onChange={(e) => set({ minutesBefore: Number(e.target.value) })}>
              {[...new Set([...MINUTES_BEFORE, d.minutesBefore])].sort((a, b) => a - b).map((m) => <option key={m} value={m}>{m === 0 ? "When it starts" : `${beforeText(m)} before`}</option>)}
            </select>
            <select className="input small" id="routine-event" aria-label="Calendar event" value={d.event} onChange={(e) => set({ event: e.target.value })}>
              <option value="" disabled>{events.length ? "A calendar event…" : "The calendar has no events"}</option>
              {events.map((ev) => <option key={ev.id} value={ev.id}>{ev.title || "Event"} · {ev.start.replace("T", " ")}</option>)}
              {d.event && !events.some((ev) => ev.id === d.event) && <option value={d.event}>An event no longer in the calendar</option>}
            </select>
          </div>
        )}
        {d.when === "paper-added" && (
          <input className="input small" id="routine-tag" aria-label="Only documents tagged" placeholder="Only documents with this tag (optional)" value={d.tag} onChange={(e) => set({ tag: e.target.value })} />
        )}
        {d.when === "schedule" && (
          <div className="routine-schedule">
            <select className="input small" id="routine-kind" aria-label="How often" value={d.form.kind} onChange={(e) => setForm({ kind: e.target.value as ScheduleKind })}>
              {KINDS.map(([k, label]) => <option key={k} value={k}>{label}</option>)}
            </select>
            {(d.form.kind === "once" || d.form.kind === "monthly") && (
              <input className="input small mono" id="routine-date" aria-label="Date" placeholder="2026-03-14" value={d.form.date} onChange={(e) => setForm({ date: e.target.value })} />
            )}
            <input className="input small mono" id="routine-time" aria-label="Time" placeholder="09:00" value={d.form.time} onChange={(e) => setForm({ time: e.target.value })} />
            {d.form.kind === "weekly" && (
              <span className="routine-days">
                {DAY_NAMES.map((name, i) => (
                  <label key={name} title={name}>
                    <input type="checkbox" checked={d.form.days.includes(i)}
                      onChange={(e) => setForm({ days: e.target.checked ? [...d.form.days, i] : d.form.days.filter((x) => x !== i) })} />
                    {name.slice(0, 2)}
                  </label>
                ))}
              </span>
            )}
          </div>
        )}
      </fieldset>
      {d.kind === "prompt" && <div className="routine-row">
        <label className="field">Assistant
          <select className="input small" id="routine-provider" value={d.provider} onChange={(e) => set({ provider: e.target.value })}>
            <optgroup label="Agent tools on this computer">
              {AGENT_CLIS.map((c) => <option key={c.provider} value={c.provider}>{c.label}</option>)}
            </optgroup>
            <optgroup label="Models (set up in Settings)">
              {PROVIDERS.filter((p) => !p.agent).map((p) => <option key={p.kind} value={p.kind}>{p.label}</option>)}
            </optgroup>
          </select>
        </label>
        <label className="field">Effort
          <select className="input small" id="routine-effort" value={d.effort} onChange={(e) => set({ effort: e.target.value as Effort })}>
            {EFFORTS.map((x) => <option key={x} value={x}>{EFFORT_TEXT[x]}</option>)}
          </select>
        </label>
        <label className="field">Tokens per run
          <input className="input small mono" type="number" min={1} id="routine-tokens-run" value={d.tokensPerRun} onChange={(e) => set({ tokensPerRun: Math.max(1, Number(e.target.value) || TOKENS_PER_RUN) })} />
        </label>
        <label className="field">Tokens per month
          <input className="input small mono" type="number" min={1} id="routine-tokens-month" value={d.tokensPerMonth} onChange={(e) => set({ tokensPerMonth: Math.max(1, Number(e.target.value) || TOKENS_PER_MONTH) })} />
        </label>
      </div>}
      <label><input type="checkbox" id="routine-enabled" checked={d.enabled} onChange={(e) => set({ enabled: e.target.checked })} /> On</label>
      {problem && <p className="error small" role="alert" id="routine-problem">{problem}</p>}
      <div className="row">
        <button className="btn primary" disabled={saving} id="routine-save">{saving ? "Saving…" : "Save"}</button>
        <button type="button" className="btn" onClick={onCancel}>Cancel</button>
      </div>
    </form>
  );
}

function Runs({ slug, runs }: { slug: string; runs: RoutineRun[] }) {
  const { routines } = useServices();
  const [problem, setProblem] = useState<string | null>(null);
  if (runs.length === 0) return <p className="muted small">No runs yet.</p>;
  const decide = (runId: string, id: string, approve: boolean) => {
    setProblem(null);
    void routines.decide(slug, runId, id, approve).catch((err: unknown) => setProblem(errorText(err)));
  };
  return (
    <ol className="routine-runs" aria-label="Runs">
      {runs.map((r) => (
        <li key={r.id} className="routine-run" data-status={r.status}>
          <div className="row between">
            <b>{STATUS_TEXT[r.status]}</b>
            <span className="muted small">{new Date(r.startedAt).toLocaleString()}{r.lateByMs ? " · ran late" : ""}{r.tokens ? ` · ${r.tokens.toLocaleString()} tokens` : ""}</span>
          </div>
          {r.detail && <p className="small">{r.detail}</p>}
          {r.summary && <p className="small routine-summary">{r.summary}</p>}
          {r.notePath && <p className="muted small mono">{r.notePath}</p>}
          {r.proposals.length > 0 && (
            <ul className="routine-proposals" aria-label="Proposals">
              {r.proposals.map((p) => (
                <li key={p.id} className="routine-proposal" data-status={p.status}>
                  <code>{p.toolId}</code> <span className="mono small">{JSON.stringify(p.args)}</span>
                  {p.status === "pending" ? (
                    <span className="row">
                      <button className="btn small primary" data-action="approve" onClick={() => decide(r.id, p.id, true)}>Approve</button>
                      <button className="btn small" data-action="decline" onClick={() => decide(r.id, p.id, false)}>Decline</button>
                    </span>
                  ) : (
                    <span className="small muted">{p.status === "approved" ? "Approved" : p.status === "declined" ? "Declined" : `Failed: ${p.error ?? ""}`}</span>
                  )}
                </li>
              ))}
            </ul>
          )}
        </li>
      ))}
      {problem && <p className="error small" role="alert">{problem}</p>}
    </ol>
  );
}

export default function RoutinesPage(_props: PageProps) {
  const { routines, presence } = useServices();
  const state = useStore(routines.store);
  const [selected, setSelected] = useState<string | null>(null);
  const [editing, setEditing] = useState<"new" | string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const here = presence.deviceId;
  // Opening the page shows the files as they are now (another device may have added some).
  useEffect(() => { void routines.reload(); void routines.loadAutostart(); }, [routines]);
  const current = useMemo(() => state.routines.find((l) => l.routine.slug === selected) ?? null, [state.routines, selected]);

  if (!state.root) {
    return <div className="page routines-page"><div className="empty"><h2>Routines</h2><p className="muted">Open a library to see its routines.</p></div></div>;
  }
  const act = (work: () => Promise<void>) => {
    setProblem(null);
    void work().catch((err: unknown) => setProblem(errorText(err)));
  };
  return (
    <div className="page routines-page">
      <header className="routines-head row between">
        <h2>Routines</h2>
        <label className="check small routines-autostart" title="Routines run while Orvanta runs: starting it at login keeps their schedule.">
          <input type="checkbox" id="routines-autostart" checked={state.autostart === true} disabled={state.autostart === null && !state.autostartError}
            onChange={(e) => void routines.setAutostart(e.target.checked)} /> Start Orvanta at login
        </label>
        <button className="btn primary" id="routine-new" onClick={() => { setEditing("new"); setSelected(null); }}>New routine</button>
      </header>
      {state.error && <p className="error small" role="alert">{state.error}</p>}
      {problem && <p className="error small" role="alert">{problem}</p>}
      {state.autostartError && <p className="error small" role="alert" id="routines-autostart-error">{state.autostartError}</p>}
      <div className="routines-body">
        <ul className="routines-list" aria-label="Routines">
          {state.routines.length === 0 && <li className="muted small">No routines yet. A routine runs the assistant on its own and leaves its changes for you to approve.</li>}
          {state.routines.map(({ routine: r, state: st }) => {
            const pending = st.runs.reduce((n, run) => n + run.proposals.filter((p) => p.status === "pending").length, 0);
            return (
              <li key={r.slug}>
                <button className={`routine-item ${selected === r.slug ? "selected" : ""}`} data-routine={r.slug} onClick={() => { setSelected(r.slug); setEditing(null); }}>
                  <span className="routine-name">{r.name}{!r.enabled && <span className="muted small"> · off</span>}</span>
                  <span className="muted small">{describeTrigger(r, routines.calendarEvents())}</span>
                  {state.running === r.slug && <span className="small routine-state">Running…</span>}
                  {state.queued.includes(r.slug) && <span className="small routine-state">Waiting to run</span>}
                  {pending > 0 && <span className="small routine-pending">{pending} waiting for you</span>}
                </button>
              </li>
            );
          })}
        </ul>
        <section className="routine-detail">
          {editing === "new" && <Editor routine={null} onSaved={(slug) => { setEditing(null); setSelected(slug); }} onCancel={() => setEditing(null)} />}
          {editing !== "new" && current && editing === current.routine.slug && (
            <Editor routine={current.routine} onSaved={() => setEditing(null)} onCancel={() => setEditing(null)} />
          )}
          {editing === null && current && (
            <>
              <div className="row between">
                <div>
                  <h3>{current.routine.name}</h3>
                  <p className="muted small">{describeTrigger(current.routine, routines.calendarEvents())}</p>
                </div>
                <div className="row">
                  <button className="btn small" id="routine-run" disabled={state.running === current.routine.slug || state.queued.includes(current.routine.slug)}
                    onClick={() => { if (!routines.runNow(current.routine.slug)) setProblem("It is already running or waiting to run."); }}>Run now</button>
                  <button className="btn small" id="routine-edit" onClick={() => setEditing(current.routine.slug)}>Edit</button>
                </div>
              </div>
              {current.routine.device && current.routine.device !== here && (
                <p className="small routine-elsewhere">Set up on another device, so it runs there.
                  {" "}<button className="btn small" onClick={() => act(() => routines.claim(current.routine.slug))}>Run it here instead</button></p>
              )}
              {current.routine.steps && !current.routine.prompt.trim() ? (
                <ol className="routine-step-list small" aria-label="Steps">
                  {current.routine.steps.map((st, i) => (
                    <li key={i}><code>{st.toolId}</code> <span className="mono muted">{JSON.stringify(st.args)}</span>{st.onlyNew && <span className="muted"> · only new</span>}</li>
                  ))}
                </ol>
              ) : <pre className="routine-prompt small">{current.routine.prompt}</pre>}
              <h4>Runs</h4>
              <Runs slug={current.routine.slug} runs={current.state.runs} />
            </>
          )}
          {editing === null && !current && <p className="muted">Choose a routine, or make a new one.</p>}
        </section>
      </div>
    </div>
  );
}
