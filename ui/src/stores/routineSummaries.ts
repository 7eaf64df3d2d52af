// The routines as the assistant's list_routines tool answers them.
import { describeTrigger } from "../features/routines/schedule";
import { nextDue } from "../features/routines/scheduler";
import type { RoutinesStore } from "./routines";
import type { RoutineSummary } from "./workspaceTools";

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
