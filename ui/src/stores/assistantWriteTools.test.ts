import { describe, expect, it, vi } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { AssistantStore } from "./assistant";
import { DECLINED, type ChatEvent } from "./chatTurn";
import { assistantTools } from "./mcpTools";

type Script = (send: (e: ChatEvent) => void, args: Record<string, unknown>) => Promise<void>;

// The assistant's real tool list over a native side that keeps its files in a
// map: a write reaches the files only through the three write commands.
function harness(scripts: Script[]) {
  const files = new Map<string, string>([["notes/a.md", "# A\n\nDraft\n"]]);
  const sent: Record<string, unknown>[] = [];
  const toolResults: unknown[] = [];
  let handler: ((e: ChatEvent) => void) | null = null;
  const edit = (prefix: string) => vi.fn(async ({ path, edits, content }: { rootPath: string; path: string; edits: { find: string; replace: string }[] | null; content: string | null }) => {
    const key = prefix + path;
    if (path.startsWith("..")) throw new Error(`The note is outside the notes folder: ${path}`);
    let text = files.get(key);
    const created = text === undefined;
    if (content !== null) text = content;
    else {
      if (text === undefined) throw new Error(`No such file in the library: ${path}`);
      for (const e of edits ?? []) text = text.replace(e.find, e.replace);
    }
    files.set(key, text);
    return { path: key, created, bytes: text.length };
  });
  const commands = {
    aiChatStart: vi.fn(async ({ args }: { args: Record<string, unknown> }) => {
      sent.push(args);
      const script = scripts.shift();
      if (!script) throw new Error("no script left");
      await script((e) => handler?.(e), args);
      return null;
    }),
    aiChatCancel: vi.fn(async () => null),
    aiChatToolResult: vi.fn(async (r: unknown) => { toolResults.push(r); return null; }),
    aiListModels: vi.fn(),
    secretStoreGet: vi.fn(async () => "sk-1"),
    secretStoreSet: vi.fn(async () => null),
    secretStoreDelete: vi.fn(async () => null),
    papersSearchFts: vi.fn(async () => []),
    paperGet: vi.fn(async () => null),
    assistantReadFile: vi.fn(async ({ path }: { path: string }) => ({ path, text: files.get(path) ?? "", truncated: false })),
    assistantEditFile: edit(""),
    assistantEditNote: edit("notes/"),
    assistantWriteNote: vi.fn(async ({ path, content }: { rootPath: string; path: string; content: string }) => {
      if (files.has(`notes/${path}`)) throw new Error(`A note of that name exists already: ${path} (edit_note changes it)`);
      files.set(`notes/${path}`, content);
      return { path: `notes/${path}`, created: true, bytes: content.length };
    }),
  };
  const tools = assistantTools(commands as never, () => "/lib");
  let n = 0;
  const store = new AssistantStore({
    commands: commands as never,
    bridge: { channel: ((h: (e: ChatEvent) => void) => { handler = h; return { id: 1 }; }) as never },
    kv: memoryKV(), tools: () => tools, root: () => "/lib", notify: () => {},
    now: () => 1000 + n, newId: () => `id${++n}`,
  });
  store.updateSettings((s) => ({ ...s, active: "openai", providers: { ...s.providers, openai: { ...s.providers.openai, hasKey: true } as never } }));
  return { store, commands, files, sent, toolResults };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const until = async (ok: () => boolean) => { for (let i = 0; i < 50 && !ok(); i++) await tick(); };

// The follow-up turn's last message: the results the model reads.
function results(args: Record<string, unknown>) {
  const messages = args.messages as { role: string; parts: { kind: string; content?: string; isError?: boolean }[] }[];
  return messages.at(-1)!.parts.filter((p) => p.kind === "tool_result").map((p) => ({ content: p.content, isError: p.isError }));
}

const noteEdit = { path: "a.md", edits: [{ find: "Draft", replace: "Final text" }] };

describe("the assistant's writing tools", () => {
  it("are offered to the model as tools that change something", () => {
    const h = harness([]);
    const offered = h.store.approval("edit_note", noteEdit);
    expect(offered.label).toBe("Apply");
    expect(offered.summary).toBe("Change note a.md\nEdit 1:\n- Draft\n+ Final text");
    const write = assistantTools(h.commands as never, () => "/lib").filter((t) => t.write).map((t) => t.name);
    expect(write).toEqual(["edit_file", "write_note", "edit_note"]);
  });

  it("waits for approval, and a declined call leaves the file untouched and tells the model", async () => {
    let followUp: Record<string, unknown> | null = null;
    const h = harness([
      async (send) => {
        send({ type: "tool-call", toolCallId: "c1", toolName: "edit_note", args: noteEdit });
        send({ type: "done" });
      },
      async (send, args) => {
        followUp = args;
        send({ type: "delta", text: "Understood." });
        send({ type: "done" });
      },
    ]);
    expect(h.sent).toHaveLength(0);
    const running = h.store.send("Finish my note");
    await until(() => h.store.store.get().turn?.toolCalls[0]?.state === "awaiting-approval");
    expect(h.sent[0].tools).toEqual(expect.arrayContaining([expect.objectContaining({ name: "edit_note", readOnly: false })]));
    await tick();
    expect(h.commands.assistantEditNote).not.toHaveBeenCalled();  // nothing runs while the card waits
    h.store.decline("c1");
    await running;
    expect(h.commands.assistantEditNote).not.toHaveBeenCalled();
    expect(h.files.get("notes/a.md")).toBe("# A\n\nDraft\n");
    expect(results(followUp!)).toEqual([{ content: DECLINED, isError: true }]);
  });

  it("runs an approved edit through the native command and sends the outcome back", async () => {
    let followUp: Record<string, unknown> | null = null;
    const h = harness([
      async (send) => {
        send({ type: "tool-call", toolCallId: "c1", toolName: "edit_note", args: noteEdit });
        send({ type: "tool-call", toolCallId: "c2", toolName: "write_note", args: { path: "a.md", content: "x" } });
        send({ type: "done" });
      },
      async (send, args) => {
        followUp = args;
        send({ type: "done" });
      },
    ]);
    const running = h.store.send("Finish my note");
    await until(() => h.store.store.get().turn?.toolCalls.length === 2);
    h.store.approve("c1");
    await until(() => h.store.store.get().turn?.toolCalls[0].state === "done");
    h.store.approve("c2");  // the native side refuses to overwrite; the turn goes on
    await running;
    expect(h.commands.assistantEditNote).toHaveBeenCalledWith({ rootPath: "/lib", path: "a.md", edits: [{ find: "Draft", replace: "Final text" }], content: null });
    expect(h.files.get("notes/a.md")).toBe("# A\n\nFinal text\n");
    expect(results(followUp!)).toEqual([
      { content: "Changed notes/a.md (16 bytes).", isError: false },
      { content: "A note of that name exists already: a.md (edit_note changes it)", isError: true },
    ]);
  });

  it("answers an agent tool's write call only after the user decides", async () => {
    const h = harness([async (send) => {
      send({ type: "inline-tool-call", toolCallId: "cli_1", toolName: "write_note", args: { path: "Ideas.md", content: "# Ideas\n" } });
      send({ type: "inline-tool-call", toolCallId: "cli_2", toolName: "edit_file", args: { path: "notes/a.md", content: "gone" } });
      await tick();
      expect(h.toolResults).toEqual([]);
      h.store.approve("cli_1");
      h.store.decline("cli_2");
      await until(() => h.toolResults.length === 2);
      send({ type: "done" });
    }]);
    await h.store.send("Start a note of ideas");
    expect(h.toolResults).toEqual(expect.arrayContaining([
      { id: "cli_1", ok: true, payload: "Created notes/Ideas.md (8 bytes)." },
      { id: "cli_2", ok: false, payload: DECLINED },
    ]));
    expect(h.files.get("notes/Ideas.md")).toBe("# Ideas\n");
    expect(h.files.get("notes/a.md")).toBe("# A\n\nDraft\n");
    expect(h.commands.assistantEditFile).not.toHaveBeenCalled();
  });

  it("checks the arguments before anything reaches the native side", async () => {
    const h = harness([]);
    const tools = assistantTools(h.commands as never, () => "/lib");
    const run = (name: string, args: Record<string, unknown>) => tools.find((t) => t.name === name)!.run(args);
    await expect(run("edit_file", { path: "a.txt", edits: "find x" })).rejects.toThrow('The argument "edits" must be a list of {find, replace} pairs.');
    await expect(run("edit_file", { path: "a.txt", edits: [{ find: "", replace: "y" }] })).rejects.toThrow('Edit 1 needs a non-empty "find" text and a "replace" text.');
    await expect(run("write_note", { path: "a.md" })).rejects.toThrow('The argument "content" must be a text.');
    await expect(run("edit_note", { path: " " })).rejects.toThrow('The argument "path" must be a non-empty text.');
    await expect(assistantTools(h.commands as never, () => null).find((t) => t.name === "write_note")!.run({ path: "a", content: "b" })).rejects.toThrow("No library is open in Orvanta.");
    expect(await run("edit_file", { path: "b.txt", edits: [{ old: "x", new: "y" }] }).catch((e: Error) => e.message)).toBe("No such file in the library: b.txt");
    expect(h.commands.assistantEditFile).toHaveBeenCalledWith({ rootPath: "/lib", path: "b.txt", edits: [{ find: "x", replace: "y" }], content: null });
    expect(h.commands.assistantWriteNote).not.toHaveBeenCalled();
  });
});
