import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import { openBrowserDb } from "../lib/browserDb";
import { memoryKV } from "../lib/memoryKV";
import { IN_ALL, PER_CHAT, ProviderEventLog, putEvent, readEvents, type EventIndex, type ProviderEvent } from "./providerEvents";

const ev = (id: string, threadId: string, startedAt: number, more: Partial<ProviderEvent> = {}): ProviderEvent =>
  ({ id, threadId, kind: "openai", label: "OpenAI", startedAt, status: "done", ...more });

function fill(chats: number, each: number): EventIndex {
  const index: EventIndex = {};
  for (let c = 0; c < chats; c++) index[`c${c}`] = Array.from({ length: each }, (_, i) => ev(`c${c}-${i}`, `c${c}`, c * 10_000 + i));
  return index;
}

describe("the provider event log's limits", () => {
  it.each([
    { name: "a full chat drops its oldest", index: fill(1, PER_CHAT), add: ev("new", "c0", 99_999), dropped: ["c0-0"] },
    { name: "a full log drops the oldest of all, in another chat", index: fill(10, 100), add: ev("new", "c9", 99_999), dropped: ["c0-0"] },
    { name: "a new event older than all others is itself the one dropped", index: fill(10, 100), add: ev("new", "c5", -1), dropped: ["new"] },
    { name: "an update of a known event drops nothing", index: fill(1, PER_CHAT), add: ev("c0-3", "c0", 3, { status: "error" }), dropped: [] },
  ])("$name", ({ index, add, dropped }) => {
    const out = putEvent(index, add);
    expect(out.dropped).toEqual(dropped);
    const all = Object.values(out.index).flat();
    expect(all.length).toBeLessThanOrEqual(IN_ALL);
    for (const list of Object.values(out.index)) expect(list.length).toBeLessThanOrEqual(PER_CHAT);
    expect(all.some((e) => dropped.includes(e.id))).toBe(false);
  });

  it("cuts an error message at 500 characters and reads damage as an empty log", () => {
    const kv = memoryKV();
    kv.setItem("paperloom.ai-provider-events.index.v1", JSON.stringify({ t: [ev("a", "t", 1), { id: 5 }], u: "no" }));
    expect(Object.keys(readEvents(kv))).toEqual(["t"]);
    expect(readEvents(kv).t.map((e) => e.id)).toEqual(["a"]);
    expect(putEvent({}, ev("b", "t", 2, { errorMessage: "e".repeat(900) })).index.t[0].errorMessage).toHaveLength(500);
    kv.setItem("paperloom.ai-provider-events.index.v1", "{");
    expect(readEvents(kv)).toEqual({});
  });

  it("removes the content of a dropped event from the browser database", async () => {
    const db = await openBrowserDb({ factory: new IDBFactory() });
    const kv = memoryKV();
    kv.setItem("paperloom.ai-provider-events.index.v1", JSON.stringify(fill(1, PER_CHAT)));
    const log = new ProviderEventLog(kv, async () => db);
    await db!.putTrace("c0-0", { request: "old" });
    await log.record(ev("new", "c0", 99_999), { request: "asked", response: "answered" });
    expect(await db!.trace("c0-0")).toBeUndefined();
    expect(await db!.trace("new")).toEqual({ request: "asked", response: "answered" });
    expect(log.events("c0")).toHaveLength(PER_CHAT);
    db!.close();
  });

  it("keeps the entry when there is no browser database", async () => {
    const kv = memoryKV();
    await new ProviderEventLog(kv, async () => null).record(ev("a", "t", 1), { request: "x" });
    expect(readEvents(kv).t.map((e) => e.id)).toEqual(["a"]);
  });
});
