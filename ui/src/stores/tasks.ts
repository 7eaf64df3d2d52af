// Background tasks of the native side and the pipeline's progress.
import type { Api, ProgressEvent, TaskSnapshot } from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";

export interface TasksState {
  tasks: Map<string, TaskSnapshot>;
  // The last progress of each pipeline batch.
  batches: Map<number, ProgressEvent>;
}

export class TasksStore {
  readonly store = new Store<TasksState>({ tasks: new Map(), batches: new Map() });
  private readonly progressListeners = new Set<(e: ProgressEvent) => void>();

  constructor(private readonly host: Host, private readonly api: Api) {}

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
      return { ...s, tasks: merged };
    })).catch(() => {});
    return () => offs.forEach((off) => off());
  }

  onProgress(listener: (e: ProgressEvent) => void): () => void {
    this.progressListeners.add(listener);
    return () => this.progressListeners.delete(listener);
  }
}
