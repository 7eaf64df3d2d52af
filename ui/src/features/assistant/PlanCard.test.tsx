import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { AssistantStore } from "../../stores/assistant";
import type { PlanRunState } from "../../stores/researchPlan";
import { PlanCard } from "./PlanCard";

afterEach(cleanup);

const plan = (over: Partial<PlanRunState>): PlanRunState => ({
  id: "p", threadId: "t", status: "stopped", toolPasses: 3, folder: "AI/Research/p",
  plan: { title: "GNN survey", goal: "", deliverable: "", steps: [{ id: "s1", title: "Read", kind: "research", objective: "Read them" }] },
  steps: [{ status: "done", attempts: 1, output: "Found." }],
  ...over,
});

describe("a research plan's card", () => {
  it.each<[string, Partial<PlanRunState>, string]>([
    ["at its spend limit", { stoppedAt: "spend", tokens: 412_345, message: "The plan reached its spend limit of 400,000 tokens; this is what it has." },
      "Stopped at its spend limit · 412,345 tokens"],
    ["at its time limit", { stoppedAt: "time", tokens: 900 }, "Stopped at its time limit · 900 tokens"],
    ["cancelled", { message: "Cancelled" }, "Stopped"],
    ["finished", { status: "done", tokens: 20_000 }, "Finished · 20,000 tokens"],
  ])("says when it stopped %s, and what it spent", (_label, over, status) => {
    render(<PlanCard plan={plan(over)} assistant={{} as AssistantStore} />);
    expect(screen.getByRole("status").textContent).toBe(status);
    const card = screen.getByRole("region", { name: "Research plan: GNN survey" });
    expect(card.getAttribute("data-plan-limit")).toBe(over.status === "done" ? null : (over.stoppedAt ?? null));
    if (over.stoppedAt === "spend") {
      expect(card.textContent).toContain("The plan reached its spend limit of 400,000 tokens; this is what it has.");
      // It can go on: a resumed plan gets its limit afresh.
      expect(card.querySelector('[data-action="resume-plan"]')).not.toBeNull();
    }
  });
});
