// A research plan in the conversation: proposed (approve or decline), running
// (its steps as they finish, with Stop), or ended (Resume when it can go on).
// Also the card of a question the assistant asks the user.
import type { AssistantStore } from "../../stores/assistant";
import type { AskUser } from "../../stores/assistantOwnTools";
import type { PlanRunState, PlanStep, StepStatus } from "../../stores/researchPlan";

const STATUS: Record<PlanRunState["status"], string> = {
  proposed: "Waiting for your approval",
  declined: "Declined",
  running: "Running…",
  done: "Finished",
  stopped: "Stopped",
  paused: "Paused for your review",
  failed: "Failed",
};

const STEP: Record<StepStatus, string> = { pending: "", running: "running…", done: "done", failed: "failed", skipped: "skipped" };

function stepLine(s: PlanStep): string {
  switch (s.kind) {
    case "tool": return `runs ${s.toolId}`;
    case "research": return s.objective ?? "";
    case "synthesize": return `writes: ${s.objective ?? ""}`;
    case "write_note": return `saves notes/${s.path}`;
  }
}

const LIMIT: Record<NonNullable<PlanRunState["stoppedAt"]>, string> = {
  time: "Stopped at its time limit",
  passes: "Stopped at its tool-pass limit",
  spend: "Stopped at its spend limit",
};

const tokensText = (n: number) => `${n.toLocaleString("en-US")} tokens`;

export function PlanCard({ plan, assistant }: { plan: PlanRunState; assistant: AssistantStore }) {
  const done = plan.steps.filter((s) => s.status === "done" || s.status === "skipped" || s.status === "failed").length;
  const status = plan.status === "stopped" && plan.stoppedAt ? LIMIT[plan.stoppedAt] : STATUS[plan.status];
  return (
    <section className={`assistant-plan ${plan.status}`} data-plan={plan.id} data-plan-status={plan.status} data-plan-folder={plan.folder}
      data-plan-limit={plan.status === "stopped" ? plan.stoppedAt : undefined} aria-label={`Research plan: ${plan.plan.title}`}>
      <div className="row between">
        <b>{plan.plan.title}</b>
        <span className="small muted" role="status">{status}{plan.status === "running" ? ` ${done}/${plan.steps.length}` : ""}
          {plan.status !== "proposed" && plan.status !== "declined" && plan.tokens ? ` · ${tokensText(plan.tokens)}` : ""}</span>
      </div>
      {plan.plan.goal && <p className="small">{plan.plan.goal}</p>}
      {plan.plan.deliverable && <p className="small muted">Result: {plan.plan.deliverable}</p>}
      <ol className="small assistant-plan-steps">
        {plan.plan.steps.map((s, i) => (
          <li key={s.id} data-step-status={plan.steps[i].status}>
            <span>{s.title}</span> <span className="muted">— {stepLine(s)}</span>
            {STEP[plan.steps[i].status] && <span className="muted"> · {STEP[plan.steps[i].status]}</span>}
            {plan.steps[i].note && plan.steps[i].status !== "done" && <span className="muted"> ({plan.steps[i].note})</span>}
          </li>
        ))}
      </ol>
      {plan.message && <p className="small" role={plan.status === "failed" ? "alert" : undefined}>{plan.message}</p>}
      {plan.status === "running" && <progress max={plan.steps.length} value={done} aria-label="Plan progress" />}
      <div className="row">
        {plan.status === "proposed" && (
          <>
            <button className="btn small primary" data-action="approve-plan" onClick={() => assistant.approvePlan(plan.id)}>Approve plan</button>
            <button className="btn small" data-action="decline-plan" onClick={() => assistant.declinePlan(plan.id)}>Decline</button>
          </>
        )}
        {plan.status === "running" && <button className="btn small" data-action="stop-plan" onClick={() => assistant.cancelPlan(plan.id)}>Stop plan</button>}
        {(plan.status === "paused" || plan.status === "stopped") && plan.message !== "Cancelled" && (
          <button className="btn small" data-action="resume-plan" onClick={() => assistant.resumePlan(plan.id)}>Resume</button>
        )}
        {plan.status !== "proposed" && plan.status !== "declined" && <span className="small muted">Kept in notes/{plan.folder}</span>}
      </div>
    </section>
  );
}

export function QuestionCard({ question, assistant }: { question: AskUser; assistant: AssistantStore }) {
  return (
    <section className="assistant-plan" data-question={question.id} aria-label="The assistant asks">
      <p>{question.question}</p>
      <div className="row">
        {question.options.map((o, i) => (
          <button key={o} className={`btn small${i === 0 ? " primary" : ""}`} data-action="answer" onClick={() => assistant.answerQuestion(o)}>{o}</button>
        ))}
      </div>
    </section>
  );
}
