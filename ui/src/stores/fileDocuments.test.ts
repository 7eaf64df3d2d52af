import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { conflictCopyName, defaultConflictCopyName, FileFormatError, jsonText, mergeById, mergeFields, mergeOrderedById, numberedName, readObject, type FileFormat } from "../formats/fileFormat";
import { FileDocumentStore, SAVE_DELAY_MS, type DocumentFiles, type DocumentWarning } from "./fileDocuments";

// A small document kind for the store: a named list of items merged by id.
interface Item { id: string; text: string }
interface ListDoc { name: string; items: Item[] }

const listFormat: FileFormat<ListDoc> = {
  name: "list",
  parse(text, path) {
    const r = readObject(text, path, "test/list");
    if (!Array.isArray(r.items)) throw new FileFormatError(path, "no items");
    return { name: typeof r.name === "string" ? r.name : "", items: r.items as Item[] };
  },
  serialize: (doc) => jsonText({ type: "test/list", name: doc.name, items: doc.items }),
  merge(base, local, disk) {
    const items = mergeById(base.items, local.items, disk.items, (b, l, d) => {
      const r = mergeFields(b, l, d);
      return { value: [r.value], conflict: r.conflict };
    });
    return { doc: { ...local, items: items.value }, conflict: items.conflict };
  },
};

const text = (items: [string, string][], name = "Plan") => listFormat.serialize({ name, items: items.map(([id, t]) => ({ id, text: t })) }, "");
const PATH = "/lib/notes/Plan.list";

// An in-memory file system that records what was done, in order, and can be
// told to fail or to hold an operation until released.
function fakeFiles(initial: Record<string, string> = {}) {
  const files = new Map(Object.entries(initial));
  const log: string[] = [];
  const failWrites = new Set<string>();
  let active = 0;
  let overlapped = false;
  let delay = 0;
  let watcher: (() => void) | null = null;
  const op = async <T>(name: string, run: () => T): Promise<T> => {
    active++;
    if (active > 1) overlapped = true;
    try {
      if (delay) await new Promise((r) => setTimeout(r, delay));
      log.push(name);
      return run();
    } finally {
      active--;
    }
  };
  const fs: DocumentFiles = {
    read: (p) => op(`read ${p}`, () => {
      const t = files.get(p);
      if (t === undefined) throw new Error(`No such file: ${p}`);
      return t;
    }),
    write: (p, t) => op(`write ${p}`, () => {
      if (failWrites.has(p)) throw new Error("Permission denied");
      files.set(p, t);
    }),
    exists: async (p) => files.has(p),
    watch: async (_p, changed) => {
      watcher = changed;
      return () => { watcher = null; };
    },
  };
  return {
    fs, files, log, failWrites,
    get overlapped() { return overlapped; },
    set delay(ms: number) { delay = ms; },
    changeOnDisk(p: string, t: string) { files.set(p, t); watcher?.(); },
    get watching() { return watcher !== null; },
  };
}

function setup(initial: Record<string, string> = { [PATH]: text([["a", "one"], ["b", "two"]]) }) {
  const disk = fakeFiles(initial);
  const warnings: DocumentWarning[] = [];
  const store = new FileDocumentStore(listFormat, disk.fs, (w) => warnings.push(w));
  const close = store.open(PATH);
  const doc = () => store.state(PATH).get().doc;
  const setItem = (id: string, t: string) => store.edit(PATH, (d) => ({ ...d, items: d.items.map((x) => (x.id === id ? { ...x, text: t } : x)) }));
  const writes = () => disk.log.filter((l) => l.startsWith("write "));
  return { disk, warnings, store, close, doc, setItem, writes };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => { vi.useFakeTimers(); });
afterEach(() => { vi.useRealTimers(); });

describe("copy names", () => {
  it.each([
    ["Plan.kanban", "Plan (conflicted copy).kanban"],
    ["Research map.graph", "Research map (conflicted copy).graph"],
    [".workspace.space", ".workspace (conflicted copy).space"],
    ["README", "README (conflicted copy)"],
    ["a.b.kanban", "a.b (conflicted copy).kanban"],
  ])("%s → %s", (name, copy) => {
    expect(defaultConflictCopyName(name)).toBe(copy);
  });

  it.each([
    [1, "Plan (conflicted copy).kanban"],
    [2, "Plan (conflicted copy) 2.kanban"],
    [999, "Plan (conflicted copy) 999.kanban"],
    [2, "Calendar (conflicted copy) 2.json"],
  ])("candidate %i", (n, expected) => {
    const first = expected.startsWith("Calendar") ? "Calendar (conflicted copy).json" : "Plan (conflicted copy).kanban";
    expect(numberedName(first, n)).toBe(expected);
  });

  it("lets a format name its own copy", () => {
    const calendar = { ...listFormat, conflictCopyName: () => "Calendar (conflicted copy).json" };
    expect(conflictCopyName(calendar, ".calendar")).toBe("Calendar (conflicted copy).json");
    expect(conflictCopyName(listFormat, "Plan.list")).toBe("Plan (conflicted copy).list");
  });
});

describe("the file document store", () => {
  it("loads the file and writes once, 250 ms after the last of several edits", async () => {
    const t = setup();
    await settle();
    expect(t.doc()?.items.map((x) => x.text)).toEqual(["one", "two"]);
    t.setItem("a", "1");
    await vi.advanceTimersByTimeAsync(200);
    t.setItem("a", "11");
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS - 1);
    expect(t.writes()).toEqual([]);
    expect(t.store.state(PATH).get().saving).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.writes()).toEqual([`write ${PATH}`]);
    // Read first, then write.
    expect(t.disk.log.slice(-2)).toEqual([`read ${PATH}`, `write ${PATH}`]);
    expect(t.disk.files.get(PATH)).toBe(text([["a", "11"], ["b", "two"]]));
    expect(t.store.state(PATH).get().saving).toBe(false);
  });

  it("writes nothing when the text equals the one last written", async () => {
    const t = setup();
    await settle();
    t.setItem("a", "changed");
    t.setItem("a", "one");
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    await t.store.flush();
    expect(t.disk.log).toEqual([`read ${PATH}`]);
  });

  it("takes the disk version as it is when nothing changed here", async () => {
    const t = setup();
    await settle();
    t.disk.changeOnDisk(PATH, text([["a", "one"], ["b", "two"], ["c", "three"]]));
    await settle();
    expect(t.doc()?.items.map((x) => x.id)).toEqual(["a", "b", "c"]);
    await t.store.flush();
    expect(t.writes()).toEqual([]);
    expect(t.warnings).toEqual([]);
  });

  it("takes the disk version when it already equals this window's", async () => {
    const t = setup();
    await settle();
    t.setItem("a", "same");
    t.disk.files.set(PATH, text([["a", "same"], ["b", "two"]]));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(t.writes()).toEqual([]);
    expect(t.warnings).toEqual([]);
  });

  it("merges changes to different items without a copy", async () => {
    const t = setup();
    await settle();
    t.setItem("a", "mine");
    t.disk.files.set(PATH, text([["a", "one"], ["b", "theirs"]]));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(t.disk.files.get(PATH)).toBe(text([["a", "mine"], ["b", "theirs"]]));
    expect(t.disk.files.size).toBe(1);
    expect(t.warnings).toEqual([]);
  });

  it("keeps this window's version in a copy when both changed one item, and warns", async () => {
    const t = setup();
    await settle();
    t.setItem("a", "mine");
    t.disk.files.set(PATH, text([["a", "theirs"], ["b", "two"]]));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(t.disk.files.get("/lib/notes/Plan (conflicted copy).list")).toBe(text([["a", "mine"], ["b", "two"]]));
    expect(t.disk.files.get(PATH)).toBe(text([["a", "mine"], ["b", "two"]]));
    expect(t.warnings).toEqual([{
      level: "warning", key: `file-conflict:${PATH}`,
      title: "Plan.list changed on another device",
      body: "Some of the same items were changed on both. The other version is in Plan.list; this window's is in Plan (conflicted copy).list.",
    }]);
  });

  it("numbers the copy when its name is taken", async () => {
    const t = setup({
      [PATH]: text([["a", "one"]]),
      "/lib/notes/Plan (conflicted copy).list": "x",
      "/lib/notes/Plan (conflicted copy) 2.list": "x",
    });
    await settle();
    t.setItem("a", "mine");
    t.disk.files.set(PATH, text([["a", "theirs"]]));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(t.disk.files.get("/lib/notes/Plan (conflicted copy) 3.list")).toBe(text([["a", "mine"]]));
    expect(t.warnings[0].body).toMatch(/this window's is in Plan \(conflicted copy\) 3\.list\.$/);
  });

  it("gives up on a copy after 999 names and says so, keeping the window's version", async () => {
    const taken: Record<string, string> = { [PATH]: text([["a", "one"]]) };
    for (let n = 1; n <= 999; n++) taken[`/lib/notes/${numberedName("Plan (conflicted copy).list", n)}`] = "x";
    const t = setup(taken);
    await settle();
    t.setItem("a", "mine");
    t.disk.files.set(PATH, text([["a", "theirs"]]));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(t.disk.files.size).toBe(1000);
    expect(t.warnings.map((w) => w.level)).toEqual(["error"]);
    expect(t.warnings[0].body).toContain("Plan (conflicted copy) 999.list");
    expect(t.doc()?.items[0].text).toBe("mine");
  });

  it("leaves a disk text it can't read untouched and saves this window's version beside it, once", async () => {
    const t = setup();
    await settle();
    t.setItem("a", "mine");
    t.disk.files.set(PATH, "<<<<<<< HEAD\n{");
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(t.disk.files.get(PATH)).toBe("<<<<<<< HEAD\n{");
    const copy = "/lib/notes/Plan (conflicted copy).list";
    expect(t.disk.files.get(copy)).toBe(text([["a", "mine"], ["b", "two"]]));
    expect(t.warnings).toEqual([{
      level: "warning", key: `file-unreadable:${PATH}`,
      title: "Plan.list was not saved",
      body: "The file on disk can't be read, so it was left as it is. Your changes were saved to Plan (conflicted copy).list.",
    }]);
    // Further edits follow into the same copy, without another warning.
    t.setItem("b", "more");
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(t.disk.files.get(PATH)).toBe("<<<<<<< HEAD\n{");
    expect(t.disk.files.get(copy)).toBe(text([["a", "mine"], ["b", "more"]]));
    expect(t.disk.files.size).toBe(2);
    expect(t.warnings).toHaveLength(1);
    // Coming back to the window reads the same text again and writes nothing.
    const before = t.writes().length;
    await t.store.reconcile();
    await t.store.flush();
    expect(t.writes()).toHaveLength(before);
    // Once the file reads again, it is merged and saved as usual.
    t.disk.files.set(PATH, text([["a", "one"], ["b", "two"], ["c", "new"]]));
    t.setItem("b", "last");
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(t.disk.files.get(PATH)).toBe(text([["a", "mine"], ["b", "last"], ["c", "new"]]));
  });

  it("keeps the in-memory version when a save fails and retries at the next flush", async () => {
    const t = setup();
    await settle();
    t.disk.failWrites.add(PATH);
    t.setItem("a", "mine");
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(t.store.state(PATH).get().saveError).toBe("Permission denied");
    expect(t.doc()?.items[0].text).toBe("mine");
    expect(t.warnings).toEqual([{ level: "error", key: `file-save:${PATH}`, title: "Plan.list was not saved", body: "Permission denied" }]);
    await t.store.flush();
    expect(t.warnings).toHaveLength(1); // the same failure is told once
    t.disk.failWrites.clear();
    await t.store.flush();
    expect(t.disk.files.get(PATH)).toBe(text([["a", "mine"], ["b", "two"]]));
    expect(t.store.state(PATH).get().saveError).toBeNull();
  });

  it("runs the steps on one file one after the other", async () => {
    const t = setup();
    t.disk.delay = 10;
    await vi.advanceTimersByTimeAsync(20);
    t.setItem("a", "1");
    const flushed = t.store.flush();
    t.disk.changeOnDisk(PATH, text([["a", "one"], ["b", "theirs"]]));
    const reconciled = t.store.reconcile();
    t.setItem("b", "2");
    const again = t.store.flush();
    await vi.advanceTimersByTimeAsync(500);
    await Promise.all([flushed, reconciled, again]);
    expect(t.disk.overlapped).toBe(false);
    expect(JSON.parse(t.disk.files.get(PATH)!).items).toEqual([{ id: "a", text: "1" }, { id: "b", text: "2" }]);
  });

  it("shows a file that does not parse as an error naming it, and never writes it", async () => {
    const t = setup({ [PATH]: "{ not json" });
    await settle();
    const s = t.store.state(PATH).get();
    expect(s.doc).toBeNull();
    expect(s.error).toContain(PATH);
    t.store.edit(PATH, (d) => ({ ...d, name: "x" }));
    await t.store.flush();
    t.close();
    await settle();
    expect(t.writes()).toEqual([]);
    expect(t.disk.files.get(PATH)).toBe("{ not json");
  });

  it("shows a file of another type as an error", async () => {
    const t = setup({ [PATH]: JSON.stringify({ type: "paperloom/graph", items: [] }) });
    await settle();
    expect(t.store.state(PATH).get().error).toMatch(/\/lib\/notes\/Plan\.list: of type "paperloom\/graph"/);
  });

  it("does not bring back a file deleted meanwhile", async () => {
    const t = setup();
    await settle();
    t.setItem("a", "mine");
    t.disk.files.delete(PATH);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(t.disk.files.has(PATH)).toBe(false);
    expect(t.store.state(PATH).get().error).toContain(PATH);
  });

  it("writes what is left when the last view closes, and stops watching", async () => {
    const t = setup();
    await settle();
    const second = t.store.open(PATH);
    t.setItem("a", "mine");
    t.close();
    await settle();
    expect(t.writes()).toEqual([]);
    expect(t.disk.watching).toBe(true);
    second();
    await settle();
    expect(t.disk.files.get(PATH)).toBe(text([["a", "mine"], ["b", "two"]]));
    expect(t.disk.watching).toBe(false);
    expect(t.store.paths()).toEqual([]);
  });

  it("writes the new document into a file that was made empty, once", async () => {
    const disk = fakeFiles({ [PATH]: "" });
    const fresh = { ...listFormat, parse: (t: string, p: string) => (t.trim() ? listFormat.parse(t, p) : { name: "Plan", items: [] }) };
    const store = new FileDocumentStore(fresh, disk.fs, () => {});
    store.open(PATH);
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(disk.files.get(PATH)).toBe(text([]));
    await store.flush();
    expect(disk.log.filter((l) => l.startsWith("write"))).toHaveLength(1);
  });

  describe("a file that is not there yet", () => {
    const CAL = "/lib/.calendar";
    const withAbsent = { ...listFormat, absent: () => ({ name: "", items: [] }) };
    it("is an error for a format without an absent document", async () => {
      const disk = fakeFiles({});
      const store = new FileDocumentStore(listFormat, disk.fs, () => {});
      store.open(CAL);
      await settle();
      expect(store.state(CAL).get().error).toContain(CAL);
    });

    it("is the format's absent document, written on the first save", async () => {
      const disk = fakeFiles({});
      const store = new FileDocumentStore(withAbsent, disk.fs, () => {});
      store.open(CAL);
      await settle();
      expect(store.state(CAL).get()).toMatchObject({ doc: { items: [] }, error: null });
      await store.flush();
      expect(disk.files.has(CAL)).toBe(false);
      store.edit(CAL, (d) => ({ ...d, items: [{ id: "e", text: "mine" }] }));
      await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
      expect(disk.files.get(CAL)).toBe(text([["e", "mine"]], ""));
      // Deleted after that, it is gone rather than made again.
      disk.files.delete(CAL);
      store.edit(CAL, (d) => ({ ...d, items: [] }));
      await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
      expect(disk.files.has(CAL)).toBe(false);
      expect(store.state(CAL).get().error).toContain(CAL);
    });

    it("merges with the file another window made meanwhile", async () => {
      const disk = fakeFiles({});
      const store = new FileDocumentStore(withAbsent, disk.fs, () => {});
      store.open(CAL);
      await settle();
      store.edit(CAL, (d) => ({ ...d, items: [{ id: "m", text: "mine" }] }));
      disk.files.set(CAL, text([["t", "theirs"]], ""));
      await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
      expect(JSON.parse(disk.files.get(CAL)!).items.map((x: Item) => x.id)).toEqual(["t", "m"]);
    });
  });

  it("saves a merge that came from the watcher", async () => {
    const t = setup();
    await settle();
    t.store.edit(PATH, (d) => ({ ...d, items: [...d.items, { id: "m", text: "mine" }] }));
    // The watcher's reconcile comes before the debounce is over.
    t.disk.changeOnDisk(PATH, text([["a", "one"], ["b", "two"], ["t", "theirs"]]));
    await vi.advanceTimersByTimeAsync(SAVE_DELAY_MS);
    expect(JSON.parse(t.disk.files.get(PATH)!).items.map((x: Item) => x.id)).toEqual(["a", "b", "t", "m"]);
  });
});

describe("merging lists by id", () => {
  const ids = (xs: Item[]) => xs.map((x) => `${x.id}:${x.text}`);
  const both = (b: Item | undefined, l: Item, d: Item) => { const r = mergeFields(b, l, d); return { value: [r.value], conflict: r.conflict }; };
  const it3 = (s: string) => s.split(" ").filter(Boolean).map((p) => { const [id, t] = p.split(":"); return { id, text: t }; });
  it.each([
    ["added on both sides", "a:1", "a:1 l:1", "a:1 d:1", "a:1 d:1 l:1", false],
    ["removed there, unchanged here", "a:1 b:1", "a:1 b:1", "a:1", "a:1", false],
    ["removed here, unchanged there", "a:1 b:1", "a:1", "a:1 b:1", "a:1", false],
    ["removed there, changed here: kept", "a:1 b:1", "a:1 b:2", "a:1", "a:1 b:2", false],
    ["removed here, changed there: kept", "a:1 b:1", "a:1", "a:1 b:2", "a:1 b:2", false],
    ["changed on both alike", "a:1", "a:2", "a:2", "a:2", false],
    ["changed on both differently: local wins", "a:1", "a:2", "a:3", "a:2", true],
    ["inserted there after its neighbour", "a:1 c:1", "a:1 c:1", "a:1 b:1 c:1", "a:1 b:1 c:1", false],
  ])("%s", (_name, base, local, disk, expected, conflict) => {
    const r = mergeById(it3(base), it3(local), it3(disk), both);
    expect(ids(r.value)).toEqual(it3(expected).map((x) => `${x.id}:${x.text}`));
    expect(r.conflict).toBe(conflict);
  });

  it.each([
    ["reordered there, changed here", "a:1 b:1 c:1", "a:2 b:1 c:1", "c:1 a:1 b:1", "c:1 a:2 b:1", false],
    ["reordered here, added there after its neighbour", "a:1 b:1", "b:1 a:1", "a:1 b:1 d:1", "b:1 d:1 a:1", false],
    ["reordered on both: this side's order", "a:1 b:1 c:1", "c:1 b:1 a:1", "b:1 a:1 c:1", "c:1 b:1 a:1", false],
    ["changed on both, reordered there: local wins the field", "a:1 b:1", "a:2 b:1", "b:1 a:3", "b:1 a:2", true],
  ])("keeping moves: %s", (_name, base, local, disk, expected, conflict) => {
    const r = mergeOrderedById(it3(base), it3(local), it3(disk), both);
    expect(ids(r.value)).toEqual(it3(expected).map((x) => `${x.id}:${x.text}`));
    expect(r.conflict).toBe(conflict);
  });
});
