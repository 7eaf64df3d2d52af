import { describe, expect, it } from "vitest";
import { chatTitle, parseSkill, readQueries, readRanking, viewText, BASE_PROMPT, budgetNotice, CONTEXT_INTRO, effortOf, EFFORT_LEVELS, invokedSkill, MEMORY_LIMIT, systemPrompt, todayText, withContext, type Skill } from "./assistantPrompt";

const skills: Skill[] = [
  { slug: "review", name: "Review", description: "Referee a paper", instructions: "Read the paper twice." },
  { slug: "abstract", name: "Abstract", description: "", instructions: "Write 150 words." },
];

describe("the system prompt", () => {
  it("joins its sections in order, each only when it has content", () => {
    const full = systemPrompt({
      personaPrompt: "Persona.", extra: "Caller text.", skills, invokedSkill: skills[0], memory: "# About me\nI study graphs.", toolsOffered: true, effort: effortOf("high"),
    });
    expect(full.split("\n\n")).toEqual([
      BASE_PROMPT, "Persona.", "Caller text.", "## Skills\n- Abstract\n- Review: Referee a paper",
      "## Skill the user asked for: Review\nRead the paper twice.", "## What you know about the user\n# About me\nI study graphs.",
      EFFORT_LEVELS[2].hint,
    ]);
    // No tools: no effort hint; empty parts leave no blank sections.
    expect(systemPrompt({ personaPrompt: " ", extra: null, memory: "  ", toolsOffered: false, effort: effortOf("low") })).toBe(BASE_PROMPT);
  });

  it("takes at most the first part of the memory note", () => {
    const p = systemPrompt({ personaPrompt: "", memory: "m".repeat(MEMORY_LIMIT + 50), toolsOffered: false, effort: effortOf(undefined) });
    expect(p.endsWith(`\n${"m".repeat(MEMORY_LIMIT)}`)).toBe(true);
  });

  it("knows the effort levels and the budget notice", () => {
    expect(EFFORT_LEVELS.map((e) => [e.id, e.passes, e.pushRounds])).toEqual([["low", 2, 0], ["medium", 4, 0], ["high", 8, 2], ["mad_hatter", 20, 3]]);
    expect(effortOf("nonsense").id).toBe("medium");
    expect(EFFORT_LEVELS.every((e) => e.hint.startsWith("Effort level:"))).toBe(true);
    expect(budgetNotice(4, effortOf("medium"))).toBe("Tool call budget exhausted (4 calls used on Medium effort). Finalise your answer now using what you have - do not call any more tools.");
    expect(budgetNotice(3, null)).toBe("Tool call budget exhausted (3 calls used). Finalise your answer now using what you have - do not call any more tools.");
  });

  it("adds the context to the last user message only", () => {
    const today = todayText(new Date(2026, 11, 18, 9, 5));
    expect(today).toBe("## Today\nFriday, 18 December 2026 (2026-12-18), 09:05 local time");
    const messages = [
      { role: "user", parts: [{ kind: "text" as const, text: "first" }] },
      { role: "assistant", parts: [{ kind: "text" as const, text: "answer" }] },
      { role: "user", parts: [{ kind: "text" as const, text: "second" }] },
    ];
    const sent = withContext(messages, [today]);
    expect(sent[0]).toBe(messages[0]);
    expect(sent[2].parts).toEqual([{ kind: "text", text: "second" }, { kind: "text", text: `\n\n<context>\n${CONTEXT_INTRO}\n\n${today}\n</context>` }]);
    // Joined as the providers join them, the user's words stand apart from the context.
    expect(sent[2].parts.map((p) => (p.kind === "text" ? p.text : "")).join("")).toMatch(/^second\n\n<context>\n/);
    expect(messages[2].parts).toHaveLength(1);
    expect(withContext(messages, [" "])).toEqual(messages);
  });

  it("finds a skill the message invokes", () => {
    expect(invokedSkill("/review this paper", skills)?.name).toBe("Review");
    expect(invokedSkill("/abstract", skills)?.name).toBe("Abstract");
    expect(invokedSkill("/reviewer please", skills)).toBeNull();
    expect(invokedSkill("please /review", skills)).toBeNull();
  });

  it("reads a skill file with or without its front matter", () => {
    expect(parseSkill("lit-review", "---\nname: Literature review\ndescription: \"Survey a field\"\n---\nSearch widely.\n")).toEqual(
      { slug: "lit-review", name: "Literature review", description: "Survey a field", instructions: "Search widely." });
    expect(parseSkill("plain", "Just do it.\n")).toEqual({ slug: "plain", name: "plain", description: "", instructions: "Just do it." });
    expect(parseSkill("odd", "---\nno end of front matter\n")).toMatchObject({ name: "odd", instructions: "---\nno end of front matter" });
  });
});

describe("reading the discovery helpers' answers", () => {
  it.each<[string, string[]]>([
    ['["graph nets", "GNN", "graph nets"]', ["graph nets", "GNN"]],
    ['Sure: ```json\n["a b", "c d"]\n```', ["a b", "c d"]],
    ["1. message passing\n- spectral methods\n\n", ["message passing", "spectral methods"]],
  ])("queries from %j", (text, queries) => {
    expect(readQueries(text, 5)).toEqual(queries);
  });
  it("a ranking keeps known numbers once each", () => {
    expect(readRanking('[{"n": 2, "reason": "fits"}, {"n": 9}, {"n": 2}, 1]', 3)).toEqual([{ n: 2, reason: "fits" }, { n: 1, reason: "" }]);
    expect(readRanking("no list", 3)).toBeNull();
  });
});

describe("the view on screen, told with the question", () => {
  it.each<[Parameters<typeof viewText>[0], string | null]>([
    [{ kind: "paper", id: "p1", title: "Wombat Nets", authors: ["Ada", "Ben", "Cy", "Di"] }, "## Current view\nThe document “Wombat Nets” by Ada, Ben, Cy et al. (library id p1)."],
    [{ kind: "paper", id: "p2", title: null, authors: [] }, "## Current view\nThe document “Untitled” (library id p2)."],
    [{ kind: "note", path: "notes/Ideas.md" }, "## Current view\nThe note notes/Ideas.md."],
    [{ kind: "canvas", path: "notes/Map.excalidraw" }, "## Current view\nThe canvas notes/Map.excalidraw."],
    [null, null],
  ])("%j", (view, text) => expect(viewText(view)).toBe(text));
});

describe("a chat's title from the model", () => {
  it.each<[string, string | null]>([
    ["Wombat burrow depths", "Wombat burrow depths"],
    ['"Graph networks in biology."', "Graph networks in biology"],
    ["Title: Reading group plan\nMore text", "Reading group plan"],
    ["", null],
    ["one two three four five six seven eight nine", null],
  ])("%j", (answer, title) => expect(chatTitle(answer)).toBe(title));
});
