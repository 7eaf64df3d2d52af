import { describe, expect, it } from "vitest";
import type { Thread } from "../formats/assistant";
import { memoryKV } from "../lib/memoryKV";
import { fakeThreadFiles } from "../testing/fakeThreadFiles";
import { BLOB_MIN, decodeThread, encodeThread, legacyThreads, loadThreads, migrateLegacyThreads, threadFileName, writeThread } from "./threadFiles";

describe("a thread's file name", () => {
  it.each<[string, string]>([
    ["a", "a-e40c292c.json"],
    ["foobar", "foobar-bf9cf968.json"],
    ["", "-811c9dc5.json"],
    ["under_score.dot-dash", "under_score.dot-dash-91b1a294.json"],
    ["chat/1 é", "chat_1__-0d9bb324.json"],
    ["../../etc/passwd", ".._.._etc_passwd-6fadc99a.json"],
    ["🙂", "__-8d31631e.json"],
    ["x".repeat(50), `${"x".repeat(40)}-8ff0d72d.json`],
    [`${"x".repeat(50)}y`, `${"x".repeat(40)}-ec22f93c.json`],
  ])("%j is saved as %s", (id, name) => {
    expect(threadFileName(id)).toBe(name);
  });
});

const picture = (n: number) => `data:image/png;base64,${"A".repeat(n - "data:image/png;base64,".length)}`;

function thread(over: Partial<Thread> = {}): Thread {
  return {
    id: "t1", title: "Wombats", updatedAt: 5,
    messages: [
      { role: "user", parts: [{ kind: "text", text: "What is on my canvas?" }] },
      { role: "tool", parts: [
        { kind: "image", mediaType: "image/png", url: picture(BLOB_MIN) },
        { kind: "image", mediaType: "image/png", url: picture(BLOB_MIN - 1) },
        { kind: "file", mediaType: "application/pdf", data: "B".repeat(BLOB_MIN + 7) } as never,
        { kind: "text", text: "T".repeat(BLOB_MIN * 2) },
      ] },
      { role: "assistant", parts: [{ kind: "text", text: "A box." }], hidden: true },
    ],
    ...over,
  };
}

describe("blobs", () => {
  it("moves large pictures and files beside the file and reads them back", async () => {
    const t = thread();
    const e = encodeThread(t);
    const saved = JSON.parse(e.text);
    expect(saved.version).toBe(1);
    expect(saved.meta).toEqual({ id: "t1", title: "Wombats", updatedAt: 5 });
    const parts = saved.repo[1].parts;
    // 16 KiB and more goes out; one character less, and text parts, stay.
    expect(parts[0].url).toMatch(/^pl-blob:[0-9a-z]+-[0-9a-z]+$/);
    expect(parts[1].url).toBe(picture(BLOB_MIN - 1));
    expect(parts[2].data).toMatch(/^pl-blob:/);
    expect(parts[3].text).toHaveLength(BLOB_MIN * 2);
    expect(e.blobs.map((b) => b.text.length).sort()).toEqual([BLOB_MIN, BLOB_MIN + 7].sort());
    const blobs = new Map(e.blobs.map((b) => [b.name, b.text]));
    const back = await decodeThread(e.text, async (n) => blobs.get(n)!);
    expect(back).toEqual({ kind: "thread", thread: t });
  });

  it("writes one picture shown twice once", () => {
    const url = picture(BLOB_MIN * 2);
    const e = encodeThread(thread({ messages: [{ role: "tool", parts: [{ kind: "image", mediaType: "image/png", url }, { kind: "image", mediaType: "image/png", url }] }] }));
    expect(e.blobs).toHaveLength(1);
  });

  it("a missing blob leaves a note in place of the picture, and the thread loads", async () => {
    const e = encodeThread(thread());
    const back = await decodeThread(e.text, async () => { throw new Error("gone"); });
    expect(back.kind).toBe("thread");
    const parts = back.kind === "thread" ? back.thread.messages[1].parts : [];
    expect(parts[0]).toEqual({ kind: "text", text: "[An attachment of this saved chat is missing.]" });
    expect(parts[1]).toMatchObject({ kind: "image" });
  });
});

describe("reading the library's files", () => {
  it.each<[string, string, "corrupt" | "foreign" | "thread"]>([
    ["not JSON", "{\"version\":1,", "corrupt"],
    ["empty", "", "corrupt"],
    ["no meta", '{"version":1,"repo":[]}', "foreign"],
    ["meta without an id", '{"version":1,"meta":{"title":"x"},"repo":[]}', "foreign"],
    ["no message list", '{"version":1,"meta":{"id":"a"},"repo":{}}', "foreign"],
    ["a list, not a record", "[1,2]", "foreign"],
    ["null", "null", "foreign"],
    ["a chat", '{"version":1,"meta":{"id":"a"},"repo":[]}', "thread"],
  ])("%s reads as %s", async (_label, text, kind) => {
    expect((await decodeThread(text, async () => "")).kind).toBe(kind);
  });

  it("puts a damaged file aside, skips a foreign one and loads the others", async () => {
    const c = fakeThreadFiles("/lib", {
      "bad-1.json": "{oops",
      "other-2.json": '{"something":"else"}',
      "notes.txt": "not a chat",
    });
    await writeThread(c, "/lib", thread());
    await writeThread(c, "/lib", thread({ id: "t2", title: "Later", updatedAt: 9, messages: [] }));
    const loaded = await loadThreads(c, "/lib");
    expect(loaded.threads.map((t) => t.id)).toEqual(["t2", "t1"]);
    expect(loaded.threads[1]).toEqual(thread());
    expect(loaded.corrupt).toEqual(["bad-1.json.corrupt"]);
    expect(c.files.get("bad-1.json.corrupt")).toBe("{oops");
    expect(c.files.has("bad-1.json")).toBe(false);
    expect(c.files.get("other-2.json")).toBe('{"something":"else"}');
    expect(loaded.files.get("t1")).toBe(threadFileName("t1"));
  });
});

describe("chats saved by earlier versions", () => {
  const earlier = JSON.stringify({
    threads: { b: { id: "b", title: "Second", updatedAt: 20 }, a: { id: "a", title: "First", updatedAt: 10 }, c: { title: "No id field", lastMessageAt: 3 } },
    messages: {
      a: [{ role: "user", parts: [{ kind: "text", text: "Hi" }] }, { role: "assistant", content: "Hello" }],
      b: { messages: [{ message: { role: "user", content: [{ type: "text", text: "Old form" }] }, parentId: null }] },
    },
    order: ["b", "a", "gone"],
  });

  it("reads both earlier forms", () => {
    expect(legacyThreads(earlier)).toEqual([
      { id: "b", title: "Second", updatedAt: 20, messages: [{ role: "user", parts: [{ kind: "text", text: "Old form" }] }] },
      { id: "a", title: "First", updatedAt: 10, messages: [{ role: "user", parts: [{ kind: "text", text: "Hi" }] }, { role: "assistant", parts: [{ kind: "text", text: "Hello" }] }] },
      { id: "c", title: "No id field", updatedAt: 3, messages: [] },
    ]);
    expect(legacyThreads(JSON.stringify([{ id: "x", title: "Listed", updatedAt: 1, messages: [] }, { title: "no id" }]))).toEqual([
      { id: "x", title: "Listed", updatedAt: 1, messages: [] },
    ]);
    expect(legacyThreads("{broken")).toEqual([]);
  });

  it("moves them into the library once and removes the keys", async () => {
    const c = fakeThreadFiles();
    const kv = memoryKV({
      "paperloom.ai-threads.v1": earlier,
      "paperloom.assistant-threads.v1": JSON.stringify([{ id: "x", title: "Listed", updatedAt: 1, messages: [] }]),
    });
    const moved = await migrateLegacyThreads(c, kv, "/lib", new Set());
    expect(moved).toEqual({ moved: 4, failed: null });
    expect(kv.getItem("paperloom.ai-threads.v1")).toBeNull();
    expect(kv.getItem("paperloom.assistant-threads.v1")).toBeNull();
    const loaded = await loadThreads(c, "/lib");
    expect(loaded.threads.map((t) => t.id)).toEqual(["b", "a", "c", "x"]);
    // Nothing left to move the next time.
    expect(await migrateLegacyThreads(c, kv, "/lib", new Set(loaded.files.keys()))).toEqual({ moved: 0, failed: null });
  });

  it("keeps the key when a chat cannot be written, and does not rewrite a chat already in the library", async () => {
    const c = fakeThreadFiles();
    const kv = memoryKV({ "paperloom.ai-threads.v1": earlier });
    await writeThread(c, "/lib", { id: "b", title: "Newer", updatedAt: 99, messages: [] });
    c.failWrite.add(threadFileName("a"));
    const moved = await migrateLegacyThreads(c, kv, "/lib", new Set(["b"]));
    expect(moved.failed).toBe("The saved chat cannot be written: disk full");
    expect(kv.getItem("paperloom.ai-threads.v1")).toBe(earlier);
    expect(JSON.parse(c.files.get(threadFileName("b"))!).meta.title).toBe("Newer");
    c.failWrite.clear();
    expect((await migrateLegacyThreads(c, kv, "/lib", new Set(["b"]))).failed).toBeNull();
    expect(kv.getItem("paperloom.ai-threads.v1")).toBeNull();
    expect(JSON.parse(c.files.get(threadFileName("b"))!).meta.title).toBe("Newer");
  });
});
