import { afterEach, describe, expect, it, vi } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { writePref } from "../formats/prefs";
import { ProviderEventLog } from "./providerEvents";
import { AssistantStore, CHECK_WAIT_MS, KEY_PREFIX } from "./assistant";
import { BASE_PROMPT, CONNECTION_CHECK_PROMPT, LATEX_AUTOCOMPLETE_PROMPT, CONTEXT_INTRO, EFFORT_LEVELS, TITLE_PROMPT, VOICE_CONVERSATION_PROMPT } from "./assistantPrompt";
import { personaOf } from "../formats/assistant";
import { PLAN_STEP_PROMPT, PLAN_SYNTHESIS_PROMPT, PLAN_VERIFIER_PROMPT } from "./researchPlan";
import type { ScreenView } from "./assistantPrompt";
import { screenView } from "./screenView";
import type { ChatEvent } from "./chatTurn";
import type { McpTool } from "./mcpServer";
import { fakeThreadFiles } from "../testing/fakeThreadFiles";
import { threadFileName } from "./threadFiles";

// A failed expectation inside a script would only end that model call with an
// error, which the store reports and goes on from: each test checks none failed.
const scriptFailures: unknown[] = [];
afterEach(() => { expect(scriptFailures.splice(0).map(String)).toEqual([]); });

type Script = (call: { args: Record<string, unknown>; send: (e: ChatEvent) => void; cancelled: () => boolean }) => Promise<void>;

// The native side as the store sees it: each ai_chat_start runs the next script,
// which sends events on the call's channel and then resolves.
function harness(scripts: Script[], opts: { keychain?: "refuses"; tools?: McpTool[]; memory?: string; prepareTools?: () => Promise<void>; notes?: Map<string, string>; title?: string; view?: () => ScreenView; events?: ProviderEventLog; files?: Record<string, string>; trash?: (path: string) => void } = {}) {
  const sent: Record<string, unknown>[] = [];
  const titleCalls: Record<string, unknown>[] = [];
  const toolResults: unknown[] = [];
  const secrets = new Map<string, string>();
  const notices: string[] = [];
  let cancel = false;
  let handler: ((e: ChatEvent) => void) | null = null;
  const files = fakeThreadFiles("/lib");
  const commands = {
    ...files,
    aiChatStart: vi.fn(async ({ args }: { args: Record<string, unknown> }) => {
      // Naming a new conversation is a call of its own, answered here apart from the scripts.
      if (args.system === TITLE_PROMPT) {
        titleCalls.push(args);
        handler?.({ type: "delta", text: opts.title ?? "" });
        handler?.({ type: "done" });
        return null;
      }
      sent.push(args);
      cancel = false;
      const script = scripts.shift();
      if (!script) throw new Error("no script left");
      try {
        await script({ args, send: (e) => handler?.(e), cancelled: () => cancel });
      } catch (err) {
        scriptFailures.push(err);
        throw err;
      }
      return null;
    }),
    aiChatCancel: vi.fn(async () => { cancel = true; return null; }),
    aiChatToolResult: vi.fn(async (r: unknown) => { toolResults.push(r); return null; }),
    aiListModels: vi.fn(async () => ({ ok: true, status: 200, error: null, models: [] })),
    secretStoreGet: vi.fn(async ({ key }: { key: string }) => secrets.get(key) ?? null),
    secretStoreSet: vi.fn(async ({ key, value }: { key: string; value: string }) => {
      if (opts.keychain === "refuses") throw new Error("The keychain is locked.");
      secrets.set(key, value);
      return null;
    }),
    secretStoreDelete: vi.fn(async ({ key }: { key: string }) => { secrets.delete(key); return null; }),
    assistantReadFile: vi.fn(async ({ path }: { path: string }) => {
      if (opts.files?.[path] !== undefined) return { path, text: opts.files[path], truncated: false };
      if (path === "notes/AI/Skills/review.md") return { path, text: "---\ndescription: Referee a paper\n---\nRead it twice.", truncated: false };
      if (path !== "notes/AI/Memory.md" || !opts.memory) throw new Error(`No such file in the library: ${path}`);
      return { path, text: opts.memory, truncated: false };
    }),
    ...(opts.trash ? { fsTrash: vi.fn(async ({ targetPath }: { targetPath: string }) => { opts.trash!(targetPath); return null; }) } : {}),
    ...(opts.notes ? {
      assistantEditNote: vi.fn(async ({ path, content }: { path: string; content: string }) => {
        opts.notes!.set(path, content);
        return { path: `notes/${path}`, created: true, bytes: content.length };
      }),
    } : {}),
    fsListDir: vi.fn(async ({ dirPath }: { dirPath: string }) => {
      if (dirPath !== "/lib/notes/AI/Skills" || !opts.memory) throw new Error("No such folder.");
      return [{ name: "review.md", isDirectory: false, path: `${dirPath}/review.md` }, { name: "old", isDirectory: true, path: `${dirPath}/old` }];
    }),
  };
  const runs: string[] = [];
  const tools: McpTool[] = opts.tools ?? [
    { name: "search_library", description: "Search", inputSchema: { type: "object" }, write: false, run: async (a) => { runs.push(`search ${String(a.query)}`); return [{ id: "p1", title: "GNNs" }]; } },
    { name: "edit_note", description: "Edit", inputSchema: { type: "object" }, write: true, run: async () => { runs.push("edit"); return "edited"; } },
  ];
  let n = 0;
  const kv = memoryKV();
  const lib = { root: "/lib" as string | null };
  const store = new AssistantStore({
    commands: commands as never,
    bridge: { channel: ((h: (e: ChatEvent) => void) => { handler = h; return { id: 1 }; }) as never },
    kv, tools: () => tools, root: () => lib.root, notify: (t) => void notices.push(t),
    ...(opts.prepareTools ? { prepareTools: opts.prepareTools } : {}),
    ...(opts.view ? { view: opts.view } : {}),
    ...(opts.events ? { events: opts.events } : {}),
    now: () => 1000 + n, newId: () => `id${++n}`,
  });
  return { store, commands, sent, titleCalls, toolResults, secrets, notices, runs, kv, lib, files };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("the assistant store", () => {
  it("streams a turn into the thread", async () => {
    const h = harness([async ({ send }) => {
      send({ type: "delta", text: "Hel" });
      send({ type: "delta", text: "lo" });
      send({ type: "usage", inputTokens: 3, outputTokens: 2 });
      send({ type: "done" });
    }]);
    await h.store.send("  What is in my library?  ");
    const s = h.store.store.get();
    expect(h.sent[0]).toMatchObject({ provider: "ollama", baseUrl: "http://127.0.0.1:11434/api", model: "llama3.2", tools: [], rootPath: "/lib" });
    expect(s.threads[0].title).toBe("What is in my library?");
    expect(s.threads[0].messages).toEqual([
      { role: "user", parts: [{ kind: "text", text: "What is in my library?" }] },
      { role: "assistant", parts: [{ kind: "text", text: "Hello" }] },
    ]);
    expect(s.turn?.status).toBe("done");
  });

  it("runs a hosted model's read tool and sends the result back in a follow-up turn", async () => {
    const h = harness([
      async ({ send }) => {
        send({ type: "tool-call", toolCallId: "c1", toolName: "search_library", args: { query: "gnn" } });
        send({ type: "done" });
      },
      async ({ args, send }) => {
        const messages = args.messages as { role: string; parts: { kind: string }[] }[];
        expect(messages.map((m) => m.parts[0].kind)).toEqual(["text", "tool_call", "tool_result"]);
        send({ type: "delta", text: "You have one paper on GNNs." });
        send({ type: "done" });
      },
    ]);
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai" }));
    await h.store.send("Find GNN papers");
    expect(h.runs).toEqual(["search gnn"]);
    expect(h.sent).toHaveLength(2);
    // The registry's tools, then the chat's own (skills and questions; plans only when asked for).
    expect(h.sent[0]).toMatchObject({
      apiKey: "sk-1",
      tools: [{ name: "search_library", readOnly: true }, { name: "edit_note", readOnly: false }, { name: "load_skill", readOnly: true }, { name: "ask_user", readOnly: true }],
    });
    expect(h.store.store.get().threads[0].messages.at(-1)).toEqual({ role: "assistant", parts: [{ kind: "text", text: "You have one paper on GNNs." }] });
  });

  it.each<[string, () => Promise<void>]>([
    ["a tool that arrived since", async () => {}],
    ["nothing new when looking fails", async () => { throw new Error("alphaXiv is unreachable"); }],
  ])("looks for account tools before offering them: %s", async (label, look) => {
    const tools: McpTool[] = [{ name: "search_library", description: "Search", inputSchema: { type: "object" }, write: false, run: async () => [] }];
    const added: McpTool = { name: "alphaxiv_get_hot_feed", description: "[alphaXiv] Hot", inputSchema: { type: "object" }, write: false, run: async () => "" };
    const failing = label.startsWith("nothing");
    const h = harness([async ({ send }) => { send({ type: "done" }); }], {
      tools,
      prepareTools: async () => { await look(); tools.push(added); },
    });
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai" }));
    await h.store.send("What is hot?");
    const offered = (h.sent[0].tools as { name: string }[]).map((t) => t.name);
    expect(offered.filter((n) => n !== "load_skill" && n !== "ask_user")).toEqual(failing ? ["search_library"] : ["search_library", "alphaxiv_get_hot_feed"]);
    expect(h.store.store.get().turn?.status).toBe("done");
  });

  it("waits for approval before a tool that changes something, and an agent's call is answered in the turn", async () => {
    let approved: Promise<void> = Promise.resolve();
    const h = harness([async ({ send }) => {
      send({ type: "inline-tool-call", toolCallId: "cli_1", toolName: "search_library", args: { query: "q" } });
      send({ type: "inline-tool-call", toolCallId: "cli_2", toolName: "edit_note", args: {} });
      await tick();
      approved = (async () => {
        expect(h.runs).toEqual(["search q"]);
        expect(h.store.store.get().turn?.toolCalls[1].state).toBe("awaiting-approval");
      })();
      h.store.approve("cli_2");
      await tick();
      send({ type: "inline-tool-call", toolCallId: "cli_3", toolName: "edit_note", args: {} });
      h.store.decline("cli_3");
      await tick();
      send({ type: "done" });
    }]);
    await h.store.send("Tidy my note");
    await approved;
    expect(h.runs).toEqual(["search q", "edit"]);
    expect(h.toolResults).toEqual([
      { id: "cli_1", ok: true, payload: JSON.stringify([{ id: "p1", title: "GNNs" }], null, 2) },
      { id: "cli_2", ok: true, payload: "edited" },
      { id: "cli_3", ok: false, payload: "The user declined to run this action. Acknowledge briefly and do not retry it unless they ask." },
    ]);
    expect(h.sent).toHaveLength(1);
  });

  it("stops a turn and keeps what had arrived", async () => {
    const h = harness([async ({ send, cancelled }) => {
      send({ type: "delta", text: "Partial" });
      while (!cancelled()) await tick();
      send({ type: "error", message: "Cancelled", status: null, body: null });
    }]);
    const running = h.store.send("Long answer");
    await tick();
    expect(h.store.busy()).toBe(true);
    await h.store.cancel();
    await running;
    expect(h.commands.aiChatCancel).toHaveBeenCalledWith({ streamId: h.sent[0].streamId });
    expect(h.store.store.get().turn?.status).toBe("cancelled");
    expect(h.store.store.get().threads[0].messages.at(-1)).toEqual({
      role: "assistant", parts: [{ kind: "text", text: "Partial" }], failure: { kind: "stopped", message: "Cancelled" },
    });
    expect(h.store.busy()).toBe(false);
  });

  it("keeps a key the keychain refuses for this run only, and says so", async () => {
    const h = harness([async ({ send }) => send({ type: "done" })], { keychain: "refuses" });
    await h.store.setKey("anthropic", " sk-ant ");
    expect(h.notices).toEqual(["The key is kept until Orvanta closes"]);
    expect(h.store.store.get().memoryKeys.anthropic).toBe(true);
    expect(h.secrets.has(KEY_PREFIX + "anthropic")).toBe(false);
    h.store.updateSettings((s) => ({ ...s, active: "anthropic" }));
    await h.store.send("Hi");
    expect(h.sent[0].apiKey).toBe("sk-ant");
  });

  it("asks for a key before a hosted provider runs", async () => {
    const h = harness([]);
    h.store.updateSettings((s) => ({ ...s, active: "openrouter" }));
    await h.store.send("Hi");
    expect(h.sent).toHaveLength(0);
    const [, failed] = h.store.store.get().threads[0].messages;
    expect(failed).toEqual({ role: "assistant", parts: [], failure: { kind: "error", message: "No API key set for the selected provider." } });
  });

  it("builds the system prompt with the memory note and sends today's context with the question only", async () => {
    const h = harness([async ({ send }) => send({ type: "done" })], { memory: "# About me\nI study wombats." });
    await h.store.send("/review the draft");
    const system = h.sent[0].system as string;
    expect(system).toContain("## Skills\n- review: Referee a paper\n\n## Skill the user asked for: review\nRead it twice.");
    expect(system.startsWith(`${BASE_PROMPT}\n\nYou are a research assistant`)).toBe(true);
    expect(system).toContain("## What you know about the user\n# About me\nI study wombats.");
    // Ollama calls no tools itself: they are offered in the text protocol, not natively.
    expect(system).toContain('<tool_call name="TOOL_NAME" id="<unique_call_id>">');
    expect(system).toContain("Effort level: medium.");
    expect(h.sent[0].tools).toEqual([]);
    const sentParts = (h.sent[0].messages as { parts: { text: string }[] }[])[0].parts;
    expect(sentParts[1].text.startsWith(`\n\n<context>\n${CONTEXT_INTRO}\n\n## Today\n`)).toBe(true);
    expect(h.store.store.get().threads[0].messages[0].parts).toEqual([{ kind: "text", text: "/review the draft" }]);

    const off = harness([async ({ send }) => send({ type: "done" })], { memory: "# About me" });
    writePref(off.kv, "aiMemoryEnabled", false);
    await off.store.send("Hi");
    expect(off.sent[0].system).not.toContain("What you know about the user");
  });

  it("stops offering tools when the effort level's passes are used up, and says why", async () => {
    const call = (id: string): Script => async ({ send }) => {
      send({ type: "tool-call", toolCallId: id, toolName: "search_library", args: { query: id } });
      send({ type: "done" });
    };
    const h = harness([call("a"), call("b"), async ({ send }) => { send({ type: "delta", text: "Done." }); send({ type: "done" }); }]);
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai", effort: "low" }));
    await h.store.send("Search twice");
    expect(h.sent).toHaveLength(3);
    expect((h.sent[0].system as string).endsWith(EFFORT_LEVELS[0].hint)).toBe(true);
    expect(h.sent[1].tools).not.toEqual([]);
    expect(h.sent[2].tools).toEqual([]);
    expect(h.sent[2].system).toContain("Tool call budget exhausted (2 calls used on Low effort). Finalise your answer now using what you have - do not call any more tools.");
    expect(h.runs).toEqual(["search a", "search b"]);
  });

  it("keeps a caller's system text on every turn of its question, after the persona and before the budget notice, and only for that question", async () => {
    const call = (id: string): Script => async ({ send }) => {
      send({ type: "tool-call", toolCallId: id, toolName: "search_library", args: { query: id } });
      send({ type: "done" });
    };
    const answer: Script = async ({ send }) => { send({ type: "delta", text: "Done." }); send({ type: "done" }); };
    const h = harness([call("a"), call("b"), answer, answer]);
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai", effort: "low", persona: "voice" }));
    await h.store.send("Search twice", { extra: VOICE_CONVERSATION_PROMPT });
    expect(h.sent).toHaveLength(3);
    const voice = personaOf("voice");
    expect(voice).toMatchObject({ name: "Voice concierge", temperature: 0.6 });
    for (const turn of h.sent) {
      const system = turn.system as string;
      expect(system.startsWith(`${BASE_PROMPT}\n\n${voice.prompt}\n\n${VOICE_CONVERSATION_PROMPT}`)).toBe(true);
      expect(turn.temperature).toBe(0.6);
    }
    expect((h.sent[2].system as string).indexOf(VOICE_CONVERSATION_PROMPT)).toBeLessThan((h.sent[2].system as string).indexOf("Tool call budget exhausted"));
    // A typed question afterwards is not spoken to.
    await h.store.send("And now?");
    expect(h.sent[3].system).not.toContain(VOICE_CONVERSATION_PROMPT);
  });
});

type Sent = { role: string; parts: { kind: string; text?: string }[] }[];
const lastText = (args: Record<string, unknown>) => {
  const m = args.messages as Sent;
  return m.at(-1)!.parts.map((p) => p.text ?? "").join("");
};
const say = (...pieces: string[]): Script => async ({ send }) => {
  for (const t of pieces) send({ type: "delta", text: t });
  send({ type: "done" });
};

describe("a model without native tool calls", () => {
  it("saves the answer without the call's markup, with its card, and the model still reads its own call", async () => {
    const h = harness([
      say("Let me search.\n<tool_call name=\"search_library\" id=\"c1\">", '{"query": "gnn"}</tool_call>'),
      async ({ args, send }) => {
        expect((args.messages as Sent).at(-2)!.parts[0].text).toBe('Let me search.\n<tool_call name="search_library" id="c1">{"query": "gnn"}</tool_call>');
        send({ type: "delta", text: "One paper: GNNs." });
        send({ type: "done" });
      },
    ]);
    await h.store.openLibrary("/lib");
    await h.store.send("Find GNN papers");
    await h.store.whenSaved();
    await h.store.openLibrary("/lib");
    const answer = h.store.store.get().threads[0].messages[1];
    expect(answer.parts).toEqual([{ kind: "text", text: "Let me search." }]);
    expect(answer.tools).toEqual([{ id: "c1", name: "search_library", args: { query: "gnn" }, state: "done", result: expect.stringContaining('"title": "GNNs"') }]);
    expect(JSON.stringify(answer.parts)).not.toContain("tool_call");
  });

  it("calls a tool in the text protocol; the result goes back as text and the call stays out of sight", async () => {
    const h = harness([
      say("Let me search.\n<tool_call name=\"search_library\" id=\"c1\">\n", '{"query": "gnn"}\n</tool_call>'),
      async ({ args, send }) => {
        expect(lastText(args)).toContain('<tool_result id="c1">\n[\n  {\n    "id": "p1"');
        expect((args.messages as Sent).at(-2)!.parts[0].text).toContain('<tool_call name="search_library" id="c1">');
        send({ type: "delta", text: "One paper: GNNs." });
        send({ type: "done" });
      },
    ]);
    await h.store.send("Find GNN papers");
    expect(h.runs).toEqual(["search gnn"]);
    const msgs = h.store.store.get().threads[0].messages;
    expect(msgs.map((m) => [m.role, !!m.hidden])).toEqual([["user", false], ["assistant", false], ["user", true], ["assistant", false]]);
    expect(h.store.store.get().turn?.text).toBe("One paper: GNNs.");
  });

  it("a writing tool called in text waits for approval like a native call", async () => {
    const h = harness([say('<tool_call name="edit_note" id="e1">{"path": "a.md"}</tool_call>'), say("Left it.")]);
    const sending = h.store.send("Edit my note");
    await vi.waitFor(() => expect(h.store.store.get().turn?.toolCalls[0]?.state).toBe("awaiting-approval"));
    h.store.decline("e1");
    await sending;
    expect(h.runs).toEqual([]);
    expect(lastText(h.sent[1])).toContain('{"error":"The user declined to run this action.');
  });

  it.each<[string, string, string[]]>([
    ["rewritten by the formatter into a proper call", '<tool_call name="search_library" id="f1">{"query": "gnn"}</tool_call>', ["search gnn"]],
    ["left as it is when the formatter fails too", "search_library(gnn)", []],
  ])("a botched call is %s, once", async (_label, formatted, runs) => {
    const h = harness([
      say('I will call search_library({"query": "gnn"}) now.'),
      async ({ args, send }) => {
        expect(args.system).toContain("rewrite a botched tool call");
        expect(args.temperature).toBe(0);
        send({ type: "delta", text: formatted });
        send({ type: "done" });
      },
      say("Found one."),
    ]);
    await h.store.send("Find GNN papers");
    expect(h.runs).toEqual(runs);
    expect(h.sent).toHaveLength(runs.length ? 3 : 2);
  });
});

describe("push rounds and the library the chat started in", () => {
  it("at high effort asks again after the answer; a round without a tool ends the loop and leaves the answer", async () => {
    const h = harness([
      say("First answer."),
      async ({ args, send }) => {
        expect(lastText(args)).toContain("would more research strengthen this answer?");
        send({ type: "tool-call", toolCallId: "p1", toolName: "search_library", args: { query: "more" } });
        send({ type: "done" });
      },
      say("Better answer."),
      async ({ args, send }) => {
        // It searched since: the question is whether the net was wide enough.
        expect(lastText(args)).toContain("was the net cast wide enough?");
        send({ type: "delta", text: "The answer stands." });
        send({ type: "done" });
      },
    ]);
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai", effort: "high" }));
    await h.store.send("Tell me about GNNs");
    expect(h.sent).toHaveLength(4);
    expect(h.runs).toEqual(["search more"]);
    const shown = h.store.store.get().threads[0].messages.filter((m) => !m.hidden && m.parts.some((p) => p.kind === "text"));
    expect(shown.map((m) => (m.parts[0] as { text: string }).text)).toEqual(["Tell me about GNNs", "First answer.", "Better answer."]);
  });

  it("no push rounds at medium effort", async () => {
    const h = harness([say("Answer.")]);
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai" }));
    await h.store.send("Tell me");
    expect(h.sent).toHaveLength(1);
  });

  it("refuses a tool call once the library the chat started in has closed", async () => {
    const h = harness([
      async ({ send }) => {
        h.lib.root = "/other";
        send({ type: "tool-call", toolCallId: "c1", toolName: "search_library", args: { query: "x" } });
        send({ type: "done" });
      },
      say("Stopping."),
    ]);
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai" }));
    await h.store.send("Search");
    expect(h.runs).toEqual([]);
    const result = (h.sent[1].messages as { parts: { kind: string; content?: string; isError?: boolean }[] }[]).at(-1)!.parts[0];
    expect(result).toMatchObject({ kind: "tool_result", isError: true, content: "The universe this chat started in is no longer open. Stop now - do not call any more tools." });
  });
});

describe("research plans in a chat", () => {
  const plan = {
    title: "GNN survey", goal: "Map the GNN papers", deliverable: "A note",
    steps: [
      { title: "Search", kind: "tool", toolId: "search_library", args: { query: "gnn" } },
      { title: "Save", kind: "write_note", path: "Research/gnn.md", from: "raw", content: "# GNN\n\nSee the search." },
    ],
  };
  const proposing: Script = async ({ args, send }) => {
    expect(args.system).toContain("## Plan this request");
    expect((args.tools as { name: string }[]).map((t) => t.name)).toContain("propose_research_plan");
    send({ type: "tool-call", toolCallId: "plan1", toolName: "propose_research_plan", args: plan });
    send({ type: "done" });
  };

  it.each<["approve" | "decline", string]>([
    ["approve", "The user approved the plan."],
    ["decline", "The user declined the plan."],
  ])("is shown for the user to %s, and only an approved one runs", async (decision, told) => {
    const notes = new Map<string, string>();
    const h = harness([proposing, async ({ args, send }) => {
      const result = (args.messages as { parts: { kind: string; content?: string }[] }[]).at(-1)!.parts[0];
      expect(result.content).toContain(told);
      send({ type: "delta", text: "Noted." });
      send({ type: "done" });
    }], { notes });
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai" }));
    const sending = h.store.send("/plan Survey GNN papers");
    await vi.waitFor(() => expect(h.store.store.get().plans[0]?.status).toBe("proposed"));
    // A proposal waits on its own card, not on the approval card of a writing tool.
    expect(h.store.store.get().turn?.toolCalls[0].state).toBe("running");
    if (decision === "approve") h.store.approvePlan(h.store.store.get().plans[0].id);
    else h.store.declinePlan(h.store.store.get().plans[0].id);
    await sending;
    await vi.waitFor(() => expect(["done", "declined"]).toContain(h.store.store.get().plans[0].status));
    if (decision === "approve") {
      expect(h.runs).toEqual(["search gnn"]);
      expect(notes.get("Research/gnn.md")).toBe("# GNN\n\nSee the search.");
      await vi.waitFor(() => expect(JSON.stringify(h.store.store.get().threads[0].messages.at(-1))).toContain("Research plan: GNN survey"));
    } else {
      expect(h.runs).toEqual([]);
      expect([...notes.keys()]).toEqual([]);
    }
    expect(h.store.store.get().threads[0].messages[0].parts).toEqual([{ kind: "text", text: "Survey GNN papers" }]);
  });

  it("is not offered unless the user asks for a plan", async () => {
    const h = harness([say("Hi.")]);
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai" }));
    await h.store.send("Survey GNN papers");
    expect((h.sent[0].tools as { name: string }[]).map((t) => t.name)).not.toContain("propose_research_plan");
    expect(h.sent[0].system).not.toContain("## Research planning");
  });
});

describe("a LaTeX suggestion", () => {
  it("asks with the text around the cursor and keeps the answer's leading blank, without a fence or a repeat of what follows", async () => {
    const h = harness([async ({ args, send }) => {
      expect(args.system).toBe(LATEX_AUTOCOMPLETE_PROMPT);
      expect(args.tools).toEqual([]);
      expect(lastText(args)).toContain("<before>\n\\section{Burrows}\nWombats dig</before>");
      expect(lastText(args)).toContain("<after>\n\\end{document}\n</after>");
      send({ type: "delta", text: "```latex\n at night.\n\\end{document}```" });
      send({ type: "done" });
    }]);
    expect(await h.store.suggestLatex("\\section{Burrows}\nWombats dig", "\n\\end{document}")).toBe(" at night.\n");
  });
});

describe("the agent host's edits", () => {
  // An agent tool's calls reach the page in its turn; the setting decides
  // whether its note edits wait for the approval card.
  const tools = (runs: string[]): McpTool[] => [
    { name: "edit_note", description: "Edit", inputSchema: { type: "object" }, write: true, run: async () => { runs.push("edit"); return "edited"; } },
    { name: "share_note", description: "Share", inputSchema: { type: "object" }, write: true, run: async () => { runs.push("share"); return "shared"; } },
  ];
  it.each<[string, string, Record<string, string>, string[], string[]]>([
    ["an agent tool's note edit runs at once by default; its other changes still wait", "claude-code-cli", {}, ["edit"], ["running", "awaiting-approval"]],
    ["with the setting off, the agent's edit waits too", "claude-code-cli", { "paperloom.ultra-auto-approve-edits.v1": "0" }, [], ["awaiting-approval", "awaiting-approval"]],
    ["a hosted model's edit always waits", "ollama", {}, [], ["awaiting-approval", "awaiting-approval"]],
  ])("%s", async (_label, provider, stored, ran, states) => {
    const runs: string[] = [];
    let seen: string[] = [];
    const h = harness([async ({ send }) => {
      send({ type: "inline-tool-call", toolCallId: "e1", toolName: "edit_note", args: { path: "a.md" } });
      send({ type: "inline-tool-call", toolCallId: "s1", toolName: "share_note", args: { path: "a.md" } });
      await tick();
      await tick();
      seen = h.store.store.get().turn!.toolCalls.map((c) => (c.state === "done" ? "running" : c.state));
      for (const c of h.store.store.get().turn!.toolCalls) if (c.state === "awaiting-approval") h.store.decline(c.id);
      await tick();
      send({ type: "done" });
    }], { tools: tools(runs) });
    for (const [k, v] of Object.entries(stored)) h.kv.setItem(k, v);
    h.store.updateSettings((s) => ({ ...s, active: provider as never }));
    await h.store.send("Tidy my note");
    expect(runs).toEqual(ran);
    expect(seen).toEqual(states);
  });
});

describe("a research plan's spend", () => {
  // The provider reports the tokens of each answer, as the native stream does;
  // the plan counts them against the limit of the assistant's settings.
  const plan = {
    title: "GNN survey", goal: "Map the GNN papers", deliverable: "A note",
    steps: [
      { title: "Read", kind: "research", objective: "Read the GNN papers of the library" },
      { title: "Write", kind: "synthesize", objective: "Summarise them" },
      { title: "Save", kind: "write_note", path: "Research/gnn.md", from: "synthesis" },
    ],
  };
  const provider = (seen: string[]): Script => async ({ args, send }) => {
    const system = String(args.system);
    const answered = (args.messages as { parts: { kind: string }[] }[]).at(-1)?.parts.some((p) => p.kind === "tool_result");
    if (system.includes("## Plan this request") && !answered) {
      seen.push("propose");
      send({ type: "tool-call", toolCallId: "plan1", toolName: "propose_research_plan", args: plan });
    } else if (system === PLAN_STEP_PROMPT) {
      seen.push("research");
      send({ type: "delta", text: "Found: GNNs pass messages along the edges of a graph (Kipf 2017)." });
      send({ type: "usage", inputTokens: 5_000, outputTokens: 1_000 });
    } else if (system === PLAN_VERIFIER_PROMPT) {
      seen.push("verify");
      send({ type: "delta", text: '{"ok": true, "action": "accept", "reason": "cited"}' });
      send({ type: "usage", inputTokens: 4_500, outputTokens: 500 });
    } else if (system === PLAN_SYNTHESIS_PROMPT) {
      seen.push("synthesize");
      send({ type: "delta", text: "## GNNs\n\nThey pass messages." });
    } else {
      seen.push("chat");
      send({ type: "delta", text: "It has started." });
    }
    send({ type: "done" });
  };

  it.each<[string, number | undefined, string[], Record<string, unknown>]>([
    ["stops at the limit set in the settings and reports what it has, marked so", 10_000,
      ["research", "verify"], { status: "stopped", stoppedAt: "spend", tokens: 11_000 }],
    ["runs to its end under the default limit", undefined,
      ["research", "verify", "synthesize", "verify"], { status: "done", tokens: 16_000 }],
  ])("%s", async (_label, limit, planCalls, end) => {
    const seen: string[] = [];
    const notes = new Map<string, string>();
    const h = harness(Array.from({ length: 8 }, () => provider(seen)), { notes });
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai", ...(limit ? { planTokenLimit: limit } : {}) }));
    const sending = h.store.send("/plan Survey GNN papers");
    await vi.waitFor(() => expect(h.store.store.get().plans[0]?.status).toBe("proposed"));
    h.store.approvePlan(h.store.store.get().plans[0].id);
    await sending;
    await vi.waitFor(() => expect(["done", "stopped"]).toContain(h.store.store.get().plans[0].status));
    expect(seen.filter((x) => x !== "propose" && x !== "chat")).toEqual(planCalls);
    const final = h.store.store.get().plans[0];
    expect(final).toMatchObject(end);
    await vi.waitFor(() => expect(JSON.stringify(h.store.store.get().threads[0].messages.at(-1))).toContain("Research plan: GNN survey"));
    const report = JSON.stringify(h.store.store.get().threads[0].messages.at(-1));
    if (limit) {
      expect(report).toContain("stopped at its spend limit");
      expect(report).toContain("The plan reached its spend limit of 10,000 tokens; this is what it has.");
      expect(report).toContain("GNNs pass messages along the edges");
      expect(notes.has("Research/gnn.md")).toBe(false);
    } else {
      expect(final.stoppedAt).toBeUndefined();
      expect(notes.get("Research/gnn.md")).toContain("They pass messages.");
    }
  });
});

describe("the memory note", () => {
  it.each<[string, string, boolean, string?]>([
    ["merges a completed exchange into Memory.md", "I am writing a thesis on wombats", true],
    ["skips a question shorter than six characters", "Hi!", false],
    ["keeps the note when the answer is not a note", "I am writing a thesis on wombats", false, "Sure! Here you go."],
  ])("%s", async (_label, question, updated, reply) => {
    const notes = new Map<string, string>();
    const h = harness([say("Good luck with it."), async ({ args, send }) => {
      expect(args.system).toContain("Never record secrets");
      expect(lastText(args)).toContain("Current note:\n# About me");
      expect(lastText(args)).toContain(`The user wrote:\n${question}`);
      send({ type: "delta", text: reply ?? "# About me\nWrites a thesis on wombats." });
      send({ type: "done" });
    }], { memory: "# About me", notes });
    await h.store.send(question);
    if (updated) await vi.waitFor(() => expect(notes.get("AI/Memory.md")).toBe("# About me\nWrites a thesis on wombats.\n"));
    else {
      await vi.waitFor(() => expect(h.sent).toHaveLength(reply ? 2 : 1));
      await tick();
      expect(notes.size).toBe(0);
    }
  });
});

describe("how many plans run", () => {
  const plan = (id: string, threadId: string, status: "running" | "proposed") => ({
    id, threadId, status, toolPasses: 0, folder: "AI/Research/x", steps: [], plan: { title: id, goal: "", deliverable: "", steps: [] },
  });
  it.each<[string, ReturnType<typeof plan>[], string | null]>([
    ["a fourth plan waits for one of three to finish", [plan("a", "t1", "running"), plan("b", "t2", "running"), plan("c", "t3", "running"), plan("d", "t4", "proposed")], "At most 3 plans run at once; wait for one to finish."],
    ["one conversation runs one plan", [plan("a", "t1", "running"), plan("d", "t1", "proposed")], "A plan is already running in this conversation."],
    ["another conversation may start one", [plan("a", "t1", "running"), plan("d", "t2", "proposed")], null],
  ])("%s", (_label, plans, problem) => {
    const h = harness([]);
    h.store.store.set((s) => ({ ...s, plans }));
    expect(h.store.planError("d")).toBe(problem);
    if (problem) {
      h.store.approvePlan("d");
      expect(h.store.store.get().plans.find((p) => p.id === "d")?.status).toBe("proposed");
      expect(h.notices).toEqual(["The plan cannot start"]);
    }
  });
});

describe("plans across a restart", () => {
  it("a plan that was running comes back stopped and resumes from its first unfinished step", async () => {
    const notes = new Map<string, string>();
    const first = harness([], { notes });
    const saved = {
      id: "p1", threadId: "t1", folder: "AI/Research/p1", status: "running", toolPasses: 1,
      plan: { title: "GNN survey", goal: "", deliverable: "", steps: [
        { title: "Search", kind: "tool", toolId: "search_library", args: { query: "gnn" } },
        { title: "Save", kind: "write_note", path: "Research/gnn.md", from: "raw", content: "# GNN" },
      ] },
      steps: [{ status: "done", attempts: 1, output: "found one paper on graph networks" }, { status: "running", attempts: 1 }],
    };
    first.kv.setItem("paperloom.ai-tasks.v1", JSON.stringify({ tasks: { p1: saved, broken: { id: "broken" } }, order: ["p1", "broken"] }));
    const again = new AssistantStore({
      commands: first.commands as never, bridge: { channel: (() => ({ id: 1 })) as never }, kv: first.kv,
      tools: () => [], root: () => "/lib", notify: () => {}, now: () => 1000, newId: () => "x",
    });
    const [plan] = again.store.get().plans;
    expect(again.store.get().plans).toHaveLength(1);
    expect(plan).toMatchObject({ status: "stopped", message: "Orvanta closed while the plan ran; resume it to go on." });
    expect(plan.steps.map((s) => s.status)).toEqual(["done", "pending"]);
    again.resumePlan("p1");
    await vi.waitFor(() => expect(again.store.get().plans[0].status).toBe("done"));
    // The search had run before the restart: only the note is written now.
    expect(first.runs).toEqual([]);
    expect(notes.get("Research/gnn.md")).toBe("# GNN");
    const index = JSON.parse(first.kv.getItem("paperloom.ai-tasks.v1")!);
    expect(index.order).toEqual(["p1"]);
    expect(index.tasks.p1).toMatchObject({ id: "p1", status: "done" });
  });

  it("the list an earlier version kept is folded into the task index once, even when nothing runs", () => {
    const first = harness([]);
    const saved = {
      id: "old", threadId: "t1", folder: "AI/Research/old", status: "done", toolPasses: 0,
      plan: { title: "Old", goal: "", deliverable: "", steps: [{ title: "Save", kind: "write_note", path: "a.md", from: "raw", content: "x" }] },
      steps: [{ status: "done", attempts: 1, output: "Wrote a.md" }],
    };
    first.kv.setItem("paperloom.assistant-plans.v1", JSON.stringify([saved]));
    const make = () => new AssistantStore({
      commands: first.commands as never, bridge: { channel: (() => ({ id: 1 })) as never }, kv: first.kv,
      tools: () => [], root: () => "/lib", notify: () => {}, now: () => 1000, newId: () => "x",
    });
    expect(make().store.get().plans.map((p) => p.id)).toEqual(["old"]);
    expect(first.kv.getItem("paperloom.assistant-plans.v1")).toBeNull();
    expect(JSON.parse(first.kv.getItem("paperloom.ai-tasks.v1")!).order).toEqual(["old"]);
    expect(make().store.get().plans.map((p) => p.id)).toEqual(["old"]);
  });
});

describe("pictures in saved chats", () => {
  it("the next turn gets a tool's picture; the saved chat keeps a note of a large one", async () => {
    const big = "A".repeat(20_000);
    const tools: McpTool[] = [{ name: "render_canvas", description: "Render", inputSchema: { type: "object" }, write: false,
      run: async () => ({ kind: "image-result", mediaType: "image/png", data: big, text: "Rendered." }) }];
    const h = harness([
      async ({ send }) => { send({ type: "tool-call", toolCallId: "r1", toolName: "render_canvas", args: {} }); send({ type: "done" }); },
      async ({ args, send }) => {
        const last = (args.messages as { parts: { kind: string; url?: string }[] }[]).at(-1)!;
        expect(last.parts[1]).toEqual({ kind: "image", mediaType: "image/png", url: `data:image/png;base64,${big}` });
        send({ type: "delta", text: "A box and a circle." });
        send({ type: "done" });
      },
    ], { tools });
    await h.store.openLibrary("/lib");
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai" }));
    await h.store.send("What is on my canvas?");
    await h.store.whenSaved();
    const id = h.store.store.get().threads[0].id;
    const saved = h.files.files.get(threadFileName(id)) ?? "";
    // The picture is kept beside the chat, not in its file, and comes back with it.
    expect(saved).not.toContain(big);
    expect(saved).toMatch(/"url":"pl-blob:[^"]+"/);
    expect([...h.files.blobs.values()]).toEqual([`data:image/png;base64,${big}`]);
    const shown = h.store.store.get().threads[0];
    await h.store.openLibrary("/lib");
    expect(h.store.store.get().threads).toEqual([shown]);
  });
});

describe("deleting a conversation", () => {
  it("moves its file and attachments to the trash; a trash that refuses leaves it in the list with a notice", async () => {
    const trashed: string[] = [];
    let refuse = false;
    const h = harness([say("A."), say("B.")], { trash: (p) => { if (refuse) throw new Error("No trash on this disk."); trashed.push(p); } });
    await h.store.openLibrary("/lib");
    await h.store.send("First");
    h.store.newThread();
    await h.store.send("Second");
    await h.store.whenSaved();
    const [second, first] = h.store.store.get().threads;
    h.store.deleteThread(first.id);
    await h.store.whenSaved();
    const name = threadFileName(first.id);
    expect(trashed).toEqual([`/lib/.paperloom/ai/threads/${name}`, `/lib/.paperloom/ai/threads/${name.replace(/\.json$/, "")}.blobs`]);
    expect(h.store.store.get().threads.map((t) => t.id)).toEqual([second.id]);
    refuse = true;
    h.store.deleteThread(second.id);
    await h.store.whenSaved();
    expect(h.store.store.get().threads.map((t) => t.id)).toEqual([second.id]);
    expect(h.notices).toContain("The conversation could not be moved to the trash");
    expect(h.files.files.has(threadFileName(second.id))).toBe(true);
  });
});

describe("deleting a conversation whose attachments the trash refuses", () => {
  it("shows it again and writes its file again, which went to the trash first", async () => {
    let h: ReturnType<typeof harness> | null = null;
    h = harness([say("A.")], {
      trash: (p) => {
        if (p.endsWith(".blobs")) throw new Error("No trash for this folder.");
        h!.files.files.delete(p.slice(p.lastIndexOf("/") + 1));
      },
    });
    await h.store.openLibrary("/lib");
    await h.store.send("Only");
    await h.store.whenSaved();
    const [only] = h.store.store.get().threads;
    h.store.deleteThread(only.id);
    await h.store.whenSaved();
    expect(h.store.store.get().threads.map((t) => t.id)).toEqual([only.id]);
    expect(h.notices).toContain("The conversation could not be moved to the trash");
    // What the list shows is on disk, and comes back at the next open.
    expect(h.files.files.has(threadFileName(only.id))).toBe(true);
    await h.store.openLibrary("/lib");
    expect(h.store.store.get().threads.map((t) => t.id)).toEqual([only.id]);
  });
});

describe("turns that fail", () => {
  it("stay in the conversation with their reason, are saved with it, and are not sent to the model", async () => {
    const fail = (message: string, status: number | null): Script => async ({ send }) => send({ type: "error", message, status, body: null });
    const h = harness([
      fail("HTTP 401 - Incorrect API key provided.", 401),
      fail("Request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server", null),
      async ({ args, send }) => {
        expect((args.messages as Sent).map((m) => m.role)).toEqual(["user", "user", "user"]);
        send({ type: "delta", text: "Here." });
        send({ type: "done" });
      },
    ]);
    await h.store.openLibrary("/lib");
    for (const q of ["One", "Two", "Three"]) await h.store.send(q);
    await h.store.whenSaved();
    await h.store.openLibrary("/lib");
    const msgs = h.store.store.get().threads[0].messages;
    expect(msgs.map((m) => [m.role, m.failure?.message ?? m.parts.map((p) => (p.kind === "text" ? p.text : p.kind)).join("")])).toEqual([
      ["user", "One"], ["assistant", "HTTP 401 - Incorrect API key provided."],
      ["user", "Two"], ["assistant", "Request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"],
      ["user", "Three"], ["assistant", "Here."],
    ]);
  });

  it("keep the cards of their tool calls, as finished turns do", async () => {
    const h = harness([
      async ({ send }) => { send({ type: "tool-call", toolCallId: "t1", toolName: "search_library", args: { query: "gnn" } }); send({ type: "done" }); },
      async ({ send }) => { send({ type: "delta", text: "Found it." }); send({ type: "done" }); },
    ]);
    await h.store.setKey("openai", "sk-1");
    h.store.updateSettings((s) => ({ ...s, active: "openai" }));
    await h.store.send("Find GNN papers");
    const msgs = h.store.store.get().threads[0].messages;
    expect(msgs[1].tools).toEqual([{ id: "t1", name: "search_library", args: { query: "gnn" }, state: "done", result: expect.stringContaining("GNNs") }]);
    expect(h.store.store.get().turn?.saved).toBe(true);
  });
});

describe("saved chats in the library", () => {
  it("reads the library's chats when it opens, saves each change and removes a deleted chat", async () => {
    const h = harness([say("About a metre.")]);
    h.files.files.set(threadFileName("old"), JSON.stringify({ version: 1, meta: { id: "old", title: "Earlier", updatedAt: 1 }, repo: [] }));
    h.files.files.set("broken-1.json", "{nope");
    await h.store.openLibrary("/lib");
    expect(h.store.store.get().threads.map((t) => t.title)).toEqual(["Earlier"]);
    expect(h.store.store.get().activeThread).toBe("old");
    expect(h.notices).toEqual(["A saved chat could not be read"]);
    expect(h.files.files.has("broken-1.json.corrupt")).toBe(true);

    h.store.newThread();
    await h.store.send("How deep do wombats dig?");
    await h.store.whenSaved();
    const fresh = h.store.store.get().threads.find((t) => t.id !== "old")!;
    const file = JSON.parse(h.files.files.get(threadFileName(fresh.id))!);
    expect(file.meta).toEqual({ id: fresh.id, title: fresh.title, updatedAt: fresh.updatedAt });
    expect(file.repo.map((m: { role: string }) => m.role)).toEqual(["user", "assistant"]);

    h.store.deleteThread("old");
    await h.store.whenSaved();
    expect(h.files.files.has(threadFileName("old"))).toBe(false);
    expect([...h.files.files.keys()].sort()).toEqual(["broken-1.json.corrupt", threadFileName(fresh.id)].sort());
  });

  it("reports many unreadable chats in one notice with their count", async () => {
    const h = harness([]);
    for (const n of [1, 2, 3]) h.files.files.set(`broken-${n}.json`, "{nope");
    await h.store.openLibrary("/lib");
    expect(h.notices).toEqual(["3 saved chats could not be read"]);
    expect([...h.files.files.keys()].filter((k) => k.endsWith(".corrupt"))).toHaveLength(3);
  });

  it("moves the earlier version's chats into the library that opens, once", async () => {
    const h = harness([]);
    h.kv.setItem("paperloom.ai-threads.v1", JSON.stringify({
      threads: { a: { id: "a", title: "From before", updatedAt: 3 } }, messages: { a: [{ role: "user", parts: [{ kind: "text", text: "Hi" }] }] }, order: ["a"],
    }));
    await h.store.openLibrary("/lib");
    expect(h.store.store.get().threads).toEqual([{ id: "a", title: "From before", updatedAt: 3, messages: [{ role: "user", parts: [{ kind: "text", text: "Hi" }] }] }]);
    expect(h.kv.getItem("paperloom.ai-threads.v1")).toBeNull();
    expect(h.files.files.has(threadFileName("a"))).toBe(true);
  });

  it("tells the user when a change cannot be saved, and keeps the chat on screen", async () => {
    const h = harness([say("About a metre.")]);
    await h.store.openLibrary("/lib");
    const id = h.store.newThread();
    h.files.failWrite.add(threadFileName(id));
    await h.store.send("How deep do wombats dig?");
    await h.store.whenSaved();
    expect(h.notices).toContain("The conversation could not be saved");
    expect(h.store.store.get().threads[0].messages).toHaveLength(2);
  });

  it("a library that is closed takes its chats with it", async () => {
    const h = harness([]);
    await h.store.openLibrary("/lib");
    h.store.newThread();
    await h.store.whenSaved();
    await h.store.openLibrary(null);
    expect(h.store.store.get().threads).toEqual([]);
    expect(h.store.store.get().activeThread).toBeNull();
    h.store.newThread();  // with no library the chat is not written anywhere
    await h.store.whenSaved();
    expect(h.files.files.size).toBe(1);
  });
});

describe("naming a conversation", () => {
  it.each<[string, string, string]>([
    ["takes the model's short title after the first exchange", '"Wombat burrow depths."', "Wombat burrow depths"],
    ["keeps the first line when the answer is no title", "Here is a long explanation of why this conversation is about many different things", "How deep do wombats dig?"],
  ])("%s", async (_label, answer, title) => {
    const h = harness([say("About a metre.")], { title: answer });
    await h.store.send("How deep do wombats dig?");
    await vi.waitFor(() => expect(h.titleCalls).toHaveLength(1));
    await vi.waitFor(() => expect(h.store.store.get().threads[0].title).toBe(title));
    expect(lastText(h.titleCalls[0])).toContain("The user asked:\nHow deep do wombats dig?");
  });

  it("names it once, not after later questions", async () => {
    const h = harness([say("About a metre."), say("At night.")], { title: "Wombat digging" });
    await h.store.send("How deep do wombats dig?");
    await vi.waitFor(() => expect(h.store.store.get().threads[0].title).toBe("Wombat digging"));
    await h.store.send("When do they dig?");
    await tick();
    expect(h.titleCalls).toHaveLength(1);
  });
});

describe("a provider's connection check", () => {
  const answers = (...events: ChatEvent[]): Script => async ({ send }) => { for (const e of events) send(e); };
  it.each<[string, (h: ReturnType<typeof harness>) => Promise<void>, Script[], { ok: true; reply: string } | { ok: false; error: string }, number]>([
    ["a reply", async (h) => { await h.store.setKey("openai", "sk-1"); }, [answers({ type: "delta", text: "O" }, { type: "delta", text: "K" }, { type: "done" })], { ok: true, reply: "OK" }, 1],
    ["no key where one is needed", async () => {}, [], { ok: false, error: "No API key set for the selected provider." }, 0],
    ["a blank model", async (h) => { await h.store.setKey("openai", "sk-1"); h.store.setProvider("openai", { model: "  " }); }, [], { ok: false, error: "No model selected." }, 0],
    ["a blank address", async (h) => { await h.store.setKey("openai", "sk-1"); h.store.setProvider("openai", { baseUrl: " " }); }, [], { ok: false, error: "No AI provider configured." }, 0],
    ["the service's error", async (h) => { await h.store.setKey("openai", "sk-1"); },
      [answers({ type: "error", message: "The provider refused the key (HTTP 401).", status: 401, body: null }, { type: "done" })], { ok: false, error: "The provider refused the key (HTTP 401)." }, 1],
    ["a refused start", async (h) => { await h.store.setKey("openai", "sk-1"); },
      [async () => { throw new Error("Refusing to send an API key over plain http to a host that is not on this computer."); }],
      { ok: false, error: "Refusing to send an API key over plain http to a host that is not on this computer." }, 1],
    ["an empty answer", async (h) => { await h.store.setKey("openai", "sk-1"); }, [answers({ type: "done" })], { ok: false, error: "The provider answered with an empty reply." }, 1],
  ])("%s", async (label, prepare, scripts, expected, calls) => {
    const h = harness(scripts);
    await prepare(h);
    const result = await h.store.checkConnection("openai");
    // A start the script refused is recorded as a failure of that script; it is the case under test here.
    if (label === "a refused start") scriptFailures.splice(0);
    expect(result).toEqual(expected);
    expect(h.sent).toHaveLength(calls);
    if (calls) {
      expect(h.sent[0]).toMatchObject({ provider: "openai", apiKey: "sk-1", model: "gpt-4o-mini", system: CONNECTION_CHECK_PROMPT, temperature: 0, tools: [], fallbackModels: [] });
      expect((h.sent[0].messages as unknown[]).length).toBe(1);
    }
    // The check leaves the conversations alone.
    expect(h.store.store.get().threads).toEqual([]);
  });

  it("checks a provider other than the one in use, and a local one without a key", async () => {
    const h = harness([answers({ type: "delta", text: "OK." }, { type: "done" })]);
    h.store.updateSettings((s) => ({ ...s, active: "openai" }));
    expect(await h.store.checkConnection("ollama")).toEqual({ ok: true, reply: "OK." });
    expect(h.sent[0]).toMatchObject({ provider: "ollama", baseUrl: "http://127.0.0.1:11434/api", apiKey: null, model: "llama3.2" });
  });

  it("stops a silent service after the wait and says so", async () => {
    vi.useFakeTimers();
    try {
      let release!: () => void;
      const stalled = new Promise<void>((r) => { release = r; });
      const h = harness([async () => { await stalled; }]);
      h.commands.aiChatCancel.mockImplementation(async () => { release(); return null; });
      const pending = h.store.checkConnection("ollama");
      await vi.advanceTimersByTimeAsync(CHECK_WAIT_MS);
      expect(await pending).toEqual({ ok: false, error: `No answer within ${CHECK_WAIT_MS / 1000} seconds.` });
      expect(h.commands.aiChatCancel).toHaveBeenCalledWith({ streamId: h.sent[0].streamId });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("what is on screen, told with the question", () => {
  const scene = JSON.stringify({ type: "excalidraw", elements: [
    { id: "q", type: "rectangle", x: 0, y: 0, width: 100, height: 50, boundElements: [{ type: "text", id: "ql" }] },
    { id: "ql", type: "text", x: 5, y: 5, width: 90, height: 25, text: "Research question", containerId: "q" },
  ] });
  it.each<[string, ScreenView, Record<string, string>, string[], string[]]>([
    ["a canvas: the view and its elements", { kind: "canvas", path: "notes/Plan.excalidraw" }, { "notes/Plan.excalidraw": scene },
      ["## Current view\nThe canvas notes/Plan.excalidraw.", "## Current canvas\nThe canvas “Plan” (notes/Plan.excalidraw): 1 element (1 rectangle).\n- q rectangle “Research question” at 0,0"], []],
    ["a canvas that cannot be read: its name", { kind: "canvas", path: "notes/Gone.excalidraw" }, {},
      ["## Current canvas\nThe canvas “Gone” (notes/Gone.excalidraw), which could not be read."], []],
    ["a note: no canvas", { kind: "note", path: "notes/Ideas.md" }, {}, ["## Current view\nThe note notes/Ideas.md."], ["## Current canvas"]],
  ])("%s", async (_label, view, files, present, absent) => {
    const h = harness([async ({ send }) => { send({ type: "done" }); }], { view: () => view, files });
    await h.store.send("What is this?");
    const messages = h.sent[0].messages as { role: string; parts: { kind: string; text: string }[] }[];
    const context = messages.at(-1)!.parts[1].text;
    expect(context.startsWith(`\n\n<context>\n${CONTEXT_INTRO}\n\n## Today\n`)).toBe(true);
    for (const p of present) expect(context).toContain(p);
    for (const a of absent) expect(context).not.toContain(a);
    // The thread keeps what the user wrote.
    expect(h.store.store.get().threads[0].messages[0].parts).toEqual([{ kind: "text", text: "What is this?" }]);
  });

  it("takes a drawing tab for a canvas and a Markdown tab for a note", () => {
    const tab = (entityKey: string) => ({ id: "t", kind: "note", entityKey }) as never;
    expect(screenView(tab("/lib/notes/Plan.excalidraw"), [], "/lib")).toEqual({ kind: "canvas", path: "notes/Plan.excalidraw" });
    expect(screenView(tab("/lib/notes/Ideas.md"), [], "/lib")).toEqual({ kind: "note", path: "notes/Ideas.md" });
  });
});

describe("the log of requests to providers", () => {
  it("keeps each turn's request by chat, with how it ended, and its content in the browser database", async () => {
    const traces = new Map<string, unknown>();
    const db = { putTrace: async (id: string, c: unknown) => void traces.set(id, c), deleteTraces: async () => {} };
    const kv = memoryKV();
    const events = new ProviderEventLog(kv, async () => db as never);
    const h = harness([
      async ({ send }) => { send({ type: "delta", text: "Hello" }); send({ type: "usage", inputTokens: 3, outputTokens: 2 }); send({ type: "done" }); },
      async ({ send }) => { send({ type: "error", message: "HTTP 500 - " + "x".repeat(700), status: 500, body: null }); },
    ], { events });
    await h.store.send("What is in my library?");
    await h.store.send("And now?");
    await vi.waitFor(() => expect(traces.size).toBe(2));
    const thread = h.store.store.get().activeThread!;
    const logged = events.events(thread);
    expect(logged.map((e) => [e.kind, e.label, e.status])).toEqual([["ollama", "Ollama (local)", "done"], ["ollama", "Ollama (local)", "error"]]);
    expect(logged[0]).toMatchObject({ threadId: thread, usage: { inputTokens: 3, outputTokens: 2 } });
    expect(logged[0].completedAt).toBeGreaterThanOrEqual(logged[0].startedAt);
    expect(logged[1].errorMessage).toHaveLength(500);
    expect(traces.get(logged[0].id)).toMatchObject({ response: { text: "Hello" } });
    expect(JSON.stringify(traces.get(logged[0].id))).toContain("What is in my library?");
    expect(JSON.parse(kv.getItem("paperloom.ai-provider-events.index.v1")!)[thread]).toHaveLength(2);
  });
});
