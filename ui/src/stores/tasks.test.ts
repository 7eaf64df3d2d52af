import { describe, expect, it } from "vitest";
import { api, type TaskSnapshot } from "../bridge/api";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { MAX_CACHED_TASKS, readCachedTasks, TasksStore } from "./tasks";

const task = (id: string, rootPath: string, startedAt: number, status: TaskSnapshot["status"] = "done"): TaskSnapshot =>
  ({ id, kind: "import", label: `Import ${id}`, status, startedAt, cancellable: false, rootPath });

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the library's last known tasks", () => {
  it("are shown until the task list answers, then kept from the list and its updates, per library", async () => {
    const kv = memoryKV();
    kv.setItem("paperloom.backend-tasks.v1.%2Flib%2Fa", JSON.stringify([task("old", "/lib/a", 1)]));
    let answer: (v: TaskSnapshot[]) => void = () => {};
    const fake = fakeHost({ task_list: () => new Promise<TaskSnapshot[]>((r) => { answer = r; }) });
    const tasks = new TasksStore(fake.host, api(fake.host));
    tasks.useLibrary(kv, "/lib/a");
    const stop = tasks.start();
    expect(tasks.store.get()).toMatchObject({ listed: false, cached: [{ id: "old" }] });
    answer([task("t1", "/lib/a", 5), task("t2", "/lib/b", 6)]);
    await flush();
    expect(tasks.store.get()).toMatchObject({ listed: true, cached: [] });
    expect(readCachedTasks(kv, "/lib/a").map((t) => t.id)).toEqual(["t1"]);
    fake.emit("task:update", task("t3", "/lib/a", 9, "error"));
    expect(readCachedTasks(kv, "/lib/a").map((t) => t.id)).toEqual(["t3", "t1"]);
    stop();
  });

  it("keeps at most 100, the newest, and reads a damaged value as none", async () => {
    const kv = memoryKV();
    const list = Array.from({ length: MAX_CACHED_TASKS + 3 }, (_, i) => task(`t${i}`, "/lib", i));
    const fake = fakeHost({ task_list: () => list });
    const tasks = new TasksStore(fake.host, api(fake.host));
    tasks.useLibrary(kv, "/lib");
    tasks.start();
    await flush();
    const kept = readCachedTasks(kv, "/lib");
    expect(kept).toHaveLength(MAX_CACHED_TASKS);
    expect(kept[0].id).toBe(`t${MAX_CACHED_TASKS + 2}`);
    kv.setItem("paperloom.backend-tasks.v1.%2Flib", "{");
    expect(readCachedTasks(kv, "/lib")).toEqual([]);
  });
});
