// Background tasks of the native side and the pipeline's progress.
import type { Api, ProgressEvent, TaskSnapshot } from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";
import { libraryKey, safeGet, type KV } from "../formats/prefs";

// `backend-tasks.v1` with the library root: the last known native tasks of that
// library, shown until the task list arrives; at most 100, the newest.
export const MAX_CACHED_TASKS = 100;
const cacheKey = (root: string) => libraryKey("backend-tasks.v1", root);

export function readCachedTasks(kv: KV, root: string): TaskSnapshot[] {
  try {
    const v = JSON.parse(safeGet(kv, cacheKey(root)) ?? "[]") as unknown;
    return Array.isArray(v) ? v.filter((t): t is TaskSnapshot => !!t && typeof t === "object" && typeof (t as TaskSnapshot).id === "string" && typeof (t as TaskSnapshot).status === "string") : [];
  } catch {
    return [];
  }
}

export interface TasksState {
  tasks: Map<string, TaskSnapshot>;
  // The last progress of each pipeline batch.
  batches: Map<number, ProgressEvent>;
  // Whether the native task list has answered in this run.
  listed: boolean;
  // The library's last known tasks from the previous run, until the list answers.
  cached: TaskSnapshot[];
}

export class TasksStore {
  readonly store = new Store<TasksState>({ tasks: new Map(), batches: new Map(), listed: false, cached: [] });
  private root: string | null = null;
  private kv: KV | null = null;
  private readonly progressListeners = new Set<(e: ProgressEvent) => void>();

  constructor(private readonly host: Host, private readonly api: Api) {}

  // Follows the open library: its tasks are kept for the next start.
  useLibrary(kv: KV, root: string | null): void {
    this.kv = kv;
    if (root === this.root) return;
    this.root = root;
    this.store.set((s) => ({ ...s, cached: root && !s.listed ? readCachedTasks(kv, root) : [] }));
    this.keep();
  }

  private keep(): void {
    const { root, kv } = this;
    if (!root || !kv || !this.store.get().listed) return;
    const mine = [...this.store.get().tasks.values()].filter((t) => t.rootPath === root)
      .sort((a, b) => b.startedAt - a.startedAt).slice(0, MAX_CACHED_TASKS);
    try {
      if (mine.length) kv.setItem(cacheKey(root), JSON.stringify(mine));
      else kv.removeItem(cacheKey(root));
    } catch {
      // No storage: nothing shown before the list next time.
    }
  }

  start(): () => void {
    const offs = [
      this.host.listen<TaskSnapshot>("task:update", (t) => {
        if (!t || typeof t.id !== "string") return;
        this.store.set((s) => ({ ...s, tasks: new Map(s.tasks).set(t.id, t) }));
      }),
      this.host.listen<ProgressEvent>("pipeline:progress", (e) => {
        if (!e || typeof e.batchId !== "number") return;
        this.store.set((s) => {
          const batches = new Map(s.batches);
          if (e.phase === "done" && e.completed >= e.total) batches.delete(e.batchId);
          else batches.set(e.batchId, e);
          return { ...s, batches };
        });
        for (const l of this.progressListeners) l(e);
      }),
    ];
    void this.api.taskList().then((list) => this.store.set((s) => {
      // Updates that arrived before the list win over it.
      const merged = new Map<string, TaskSnapshot>();
      for (const t of list ?? []) merged.set(t.id, t);
      for (const [id, t] of s.tasks) merged.set(id, t);
      return { ...s, tasks: merged, listed: true, cached: [] };
    })).catch(() => {});
    offs.push(this.store.subscribe(() => this.keep()));
    return () => offs.forEach((off) => off());
  }

  onProgress(listener: (e: ProgressEvent) => void): () => void {
    this.progressListeners.add(listener);
    return () => this.progressListeners.delete(listener);
  }
}
