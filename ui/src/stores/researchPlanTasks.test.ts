import { describe, expect, it } from "vitest";
import { MAX_FINISHED_TASKS, plansToTasks, type PlanRunState, type PlanStatus } from "./researchPlan";

const plan = (id: string, status: PlanStatus): PlanRunState => ({
  id, threadId: "t", status, steps: [], toolPasses: 0, folder: `AI/Research/${id}`,
  plan: { title: id, goal: "", deliverable: "", steps: [] },
});

describe("the assistant's task index", () => {
  it("keeps every unfinished plan and only the newest finished ones", () => {
    const finished = Array.from({ length: MAX_FINISHED_TASKS + 3 }, (_, i) => plan(`f${i}`, i % 2 ? "done" : "failed"));
    const all = [plan("queued", "proposed"), ...finished.slice(0, 2), plan("paused", "paused"), ...finished.slice(2), plan("running", "running")];
    const index = plansToTasks(all);
    expect(index.order).toHaveLength(MAX_FINISHED_TASKS + 3);
    expect(index.order.slice(0, 2)).toEqual(["queued", "paused"]);
    expect(index.order).not.toContain("f0");
    expect(index.order).not.toContain("f2");
    expect(index.order).toContain("f3");
    expect(index.order.at(-1)).toBe("running");
    expect(Object.keys(index.tasks).sort()).toEqual([...index.order].sort());
  });

  it("keeps all of a short list in its order", () => {
    const index = plansToTasks([plan("a", "done"), plan("b", "stopped"), plan("c", "declined")]);
    expect(index.order).toEqual(["a", "b", "c"]);
    expect(index.tasks.b).toMatchObject({ status: "stopped" });
  });
});
