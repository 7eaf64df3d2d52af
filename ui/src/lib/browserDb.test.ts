import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it } from "vitest";
import { memoryKV } from "./memoryKV";
import {
  buildKey, cachedGraph, DB_NAME, DB_VERSION, graphScope, KEEP_BUILDS, KEEP_POSITIONS, moveLegacyTraces, openBrowserDb, shrinkText,
  STORE, TEXT_LIMIT, traceForStorage,
} from "./browserDb";

async function fresh() {
  let t = 0;
  const factory = new IDBFactory();
  const db = await openBrowserDb({ factory, now: () => ++t });
  if (!db) throw new Error("no database");
  return { db, factory };
}

describe("browser database", () => {
  it("is named, versioned and holds one object store", async () => {
    const { db, factory } = await fresh();
    db.close();
    const raw = await new Promise<IDBDatabase>((ok, fail) => {
      const r = factory.open(DB_NAME);
      r.onsuccess = () => ok(r.result);
      r.onerror = () => fail(r.error);
    });
    expect([raw.name, raw.version, [...raw.objectStoreNames]]).toEqual(["pl-graph-cache", DB_VERSION, [STORE]]);
    raw.close();
  });

  it("answers null when the database cannot be opened, and then builds every time", async () => {
    const broken = { open: () => { throw new Error("denied"); } } as unknown as IDBFactory;
    expect(await openBrowserDb({ factory: broken })).toBeNull();
    let builds = 0;
    const g = await cachedGraph(null, "/lib", "g", async () => "f", async () => ({ n: ++builds }));
    expect([g, builds]).toEqual([{ n: 1 }, 1]);
  });

  it("uses a stored graph only while the fingerprint is the same", async () => {
    const { db } = await fresh();
    let builds = 0;
    let fp = "a";
    const get = () => cachedGraph(db, "/lib", graphScope.paper("p1"), async () => fp, async () => ({ build: ++builds }));
    expect(await get()).toEqual({ build: 1 });
    expect(await get()).toEqual({ build: 1 });
    fp = "b";
    expect(await get()).toEqual({ build: 2 });
    expect((await db.get(buildKey("/lib", "p:p1")))?.value).toEqual({ graph: { build: 2 }, fingerprint: "b" });
  });

  it.each([
    ["an empty fingerprint", async () => ""],
    ["a failed fingerprint", async () => { throw "graph_fingerprint task panicked: gone"; }],
  ])("builds afresh, and keeps the stored graph, for %s", async (_what, unknown) => {
    const { db } = await fresh();
    let builds = 0;
    const build = async () => ({ build: ++builds });
    await cachedGraph(db, "/lib", "g", async () => "a", build);
    expect(await cachedGraph(db, "/lib", "g", unknown as () => Promise<string>, build)).toEqual({ build: 2 });
    expect(await cachedGraph(db, "/lib", "g", unknown as () => Promise<string>, build)).toEqual({ build: 3 });
    expect((await db.get(buildKey("/lib", "g")))?.value).toEqual({ graph: { build: 1 }, fingerprint: "a" });
  });

  it("keeps the newest 6 graphs and 48 position sets", async () => {
    const { db } = await fresh();
    for (let i = 0; i < 9; i++) await db.putGraph("/lib", graphScope.note(`n${i}.md`), { graph: i, fingerprint: "f" });
    for (let i = 0; i < 50; i++) await db.putPositions(`g${i}`, { i });
    const builds = await db.keys("build:");
    expect(builds).toHaveLength(KEEP_BUILDS);
    expect(builds).not.toContain(buildKey("/lib", "n:n2.md"));
    expect(builds).toContain(buildKey("/lib", "n:n8.md"));
    expect(await db.keys("pos:")).toHaveLength(KEEP_POSITIONS);
    expect(await db.positions("g0")).toBeUndefined();
    expect(await db.positions("g49")).toEqual({ i: 49 });
  });

  it.each([
    ["x".repeat(TEXT_LIMIT), "x".repeat(TEXT_LIMIT)],
    ["y".repeat(TEXT_LIMIT + 1234), `${"y".repeat(TEXT_LIMIT)} … [1,234 more characters not stored]`],
    [`data:image/png;base64,${"A".repeat(4000)}`, "[image, image/png, 2.9 KB - not stored]"],
    [`data:application/pdf;base64,${"A".repeat(8)}`, "[file, application/pdf, 6 B - not stored]"],
    [`data:;base64,${"A".repeat(4 * 1024 * 1024)}`, "[file, 3.0 MB - not stored]"],
  ])("stores a text of a trace small: %#", (text, want) => {
    expect(shrinkText(text, "en-US")).toBe(want);
  });

  it("keeps a trace's small extra fields only, and reads it back", async () => {
    const { db } = await fresh();
    const content = { request: { messages: [{ content: "z".repeat(TEXT_LIMIT + 1) }] }, response: "ok", error: null, model: "m", dump: "q".repeat(TEXT_LIMIT) };
    expect(Object.keys(traceForStorage(content))).toEqual(["request", "response", "error", "model"]);
    await db.putTrace("e1", content, "en-US");
    const back = await db.trace("e1");
    expect((back?.request as { messages: { content: string }[] }).messages[0].content.endsWith("[1 more characters not stored]")).toBe(true);
    expect(back?.model).toBe("m");
  });

  it("moves trace contents left in local storage into the database", async () => {
    const { db } = await fresh();
    const kv = memoryKV({
      "paperloom.ai-provider-events.content.e1": JSON.stringify({ request: "hi", response: "there" }),
      "paperloom.ai-provider-events.content.bad": "{broken",
      "paperloom.theme.v1": "dark",
    });
    expect(await moveLegacyTraces(kv, db)).toBe(1);
    expect(await db.trace("e1")).toEqual({ request: "hi", response: "there" });
    expect([kv.getItem("paperloom.ai-provider-events.content.e1"), kv.getItem("paperloom.ai-provider-events.content.bad"), kv.getItem("paperloom.theme.v1")]).toEqual([null, null, "dark"]);
  });
});
