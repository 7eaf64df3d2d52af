// Tools that live with the chat itself rather than with the library: reading a
// skill's instructions, proposing a research plan for the user's approval, and
// asking the user a short question. The assistant store supplies what each needs.
import type { Skill } from "./assistantPrompt";
import type { McpTool } from "./mcpServer";

export interface AskUser {
  id: string;
  question: string;
  options: string[];
}

export interface OwnToolDeps {
  skills: () => readonly Skill[];
  readSkill: (slug: string) => Promise<Skill>;
  proposePlan: (args: Record<string, unknown>) => Promise<string>;
  ask: (q: AskUser) => Promise<string>;
}

const STEP_SCHEMA = {
  type: "object",
  properties: {
    id: { type: "string", description: "A short id later steps can name" },
    title: { type: "string" },
    kind: { type: "string", enum: ["tool", "research", "synthesize", "write_note"] },
    toolId: { type: "string", description: "tool: the tool to run" },
    args: { type: "object", description: "tool: its arguments" },
    objective: { type: "string", description: "research and synthesize: what the step must find or write" },
    tools: { type: "array", items: { type: "string" }, description: "research: the tools it may use" },
    inputs: { type: "array", items: { type: "string" }, description: "synthesize: ids or titles of earlier steps to write from" },
    path: { type: "string", description: "write_note: path relative to the notes folder" },
    from: { type: "string", enum: ["last", "synthesis", "raw"], description: "write_note: what to write" },
    content: { type: "string", description: "write_note with from raw: the text" },
  },
  required: ["title", "kind"],
};

let asked = 0;

export function assistantOwnTools(d: OwnToolDeps): McpTool[] {
  return [
    {
      name: "load_skill",
      title: "Load skill",
      description: "Reads the full instructions of one of the skills listed in the system prompt, by its name. Follow them for the rest of the task.",
      inputSchema: { type: "object", properties: { name: { type: "string", description: "The skill's name as listed" } }, required: ["name"] },
      write: false,
      async run(args) {
        const name = typeof args.name === "string" ? args.name.trim() : typeof args.slug === "string" ? args.slug.trim() : "";
        if (!name) throw new Error('The argument "name" must be a skill\'s name.');
        const known = d.skills().find((s) => s.slug === name || s.name.toLowerCase() === name.toLowerCase());
        const skill = await d.readSkill(known?.slug ?? name);
        return `# Skill: ${skill.name}\n\n${skill.instructions}`;
      },
    },
    {
      name: "propose_research_plan",
      title: "Propose research plan",
      description: "Proposes a research plan for the user to approve: a title, a goal, a deliverable and up to 24 steps. The answer says whether the user approved it; an approved plan runs on its own.",
      inputSchema: {
        type: "object",
        properties: {
          title: { type: "string" },
          goal: { type: "string" },
          deliverable: { type: "string", description: "What the user gets at the end" },
          steps: { type: "array", items: STEP_SCHEMA, maxItems: 24 },
        },
        required: ["title", "goal", "steps"],
      },
      // The plan card is its approval: nothing runs until the user approves it there.
      write: true,
      requiresApproval: false,
      run: (args) => d.proposePlan(args),
    },
    {
      name: "ask_user",
      title: "Question",
      description: "Asks the user one short question with two to four options to choose from, and waits for the answer.",
      inputSchema: {
        type: "object",
        properties: {
          question: { type: "string" },
          options: { type: "array", items: { type: "string" }, minItems: 2, maxItems: 4 },
        },
        required: ["question", "options"],
      },
      write: false,
      needsPerson: true,
      async run(args) {
        const question = typeof args.question === "string" ? args.question.trim() : "";
        const options = Array.isArray(args.options) ? args.options.filter((o): o is string => typeof o === "string" && !!o.trim()).map((o) => o.trim()) : [];
        if (!question) throw new Error('The argument "question" must be a text.');
        if (options.length < 2 || options.length > 4) throw new Error("Give two to four options.");
        const answer = await d.ask({ id: `q${++asked}`, question, options });
        return `The user answered: ${answer}`;
      },
    },
  ];
}
