// The routines as the assistant's list_routines tool answers them.
import { describeTrigger, scheduleFields } from "../features/routines/schedule";
import { TOKENS_PER_MONTH, TOKENS_PER_RUN, type Routine } from "../formats/routine";
import { nextDue } from "../features/routines/scheduler";
import type { RoutinesStore } from "./routines";
import type { NewRoutine, RoutineSummary } from "./workspaceTools";

export function routineSummaries(routines: RoutinesStore | undefined, now = Date.now()): RoutineSummary[] {
  if (!routines) return [];
  return routines.store.get().routines.map(({ routine, state }) => {
    const next = routine.enabled ? nextDue(routine, now, []) : null;
    const last = state.runs.at(-1);
    return {
      slug: routine.slug, name: routine.name, schedule: routine.enabled ? describeTrigger(routine) : "Paused",
      nextRun: next === null ? null : new Date(next).toISOString(),
      lastResult: last ? `${last.status} at ${new Date(last.finishedAt).toISOString()}${last.summary ? `: ${last.summary}` : ""}` : null,
    };
  });
}

// A routine the assistant set up (after the user approved it), saved as the editor would.
export async function createRoutine(routines: RoutinesStore | undefined, r: NewRoutine, now = new Date()): Promise<{ slug: string; trigger: string }> {
  if (!routines) throw new Error("Routines are not available in this window.");
  if (r.trigger === "before-event") {
    if (!r.event) throw new Error("Pass event_id from list_events.");
    if (!routines.calendarEvents().some((e) => e.id === r.event)) {
      throw new Error(`The calendar has no event with the id ${r.event}. Pass event_id from list_events.`);
    }
  }
  const schedule = r.trigger === "schedule" && r.schedule ? r.schedule : null;
  const fields = schedule ? scheduleFields(schedule, now) : {};
  const draft: Routine = {
    id: "", slug: "", name: r.name, enabled: true, trigger: schedule || r.trigger !== "schedule" ? r.trigger : "manual", ...fields,
    ...(r.trigger === "before-event" ? { event: r.event } : {}),
    minutesBefore: r.minutesBefore ?? 30, effort: r.effort, tokensPerRun: TOKENS_PER_RUN, tokensPerMonth: TOKENS_PER_MONTH, created: 0, prompt: r.prompt,
  };
  const saved = await routines.save(draft, null);
  return { slug: saved.slug, trigger: describeTrigger(saved, routines.calendarEvents()) };
}
