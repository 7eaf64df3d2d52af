// Obsidian vault and Notion export imports: one run per kind at a time, its
// progress from the call's channel, cancel through the run's background task.
import { errorText, type Api, type NoteImportProgress, type NoteImportResult, type NotionImportRequest, type ObsidianImportRequest } from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";
import type { TasksStore } from "./tasks";

export type NoteImportKind = "obsidian" | "notion";

export interface NoteImportRun {
  running: boolean;
  progress: NoteImportProgress | null;
  result: NoteImportResult | null;
  error: string | null;
  cancelling: boolean;
}

const TASK_KIND: Record<NoteImportKind, string> = { obsidian: "import.obsidian", notion: "import.notion" };

export const idleRun = (): NoteImportRun => ({ running: false, progress: null, result: null, error: null, cancelling: false });

// Issues grouped by kind, the largest group first.
export function groupIssues(issues: NoteImportResult["issues"]): { kind: string; items: NoteImportResult["issues"] }[] {
  const by = new Map<string, NoteImportResult["issues"]>();
  for (const i of issues) by.set(i.kind, [...(by.get(i.kind) ?? []), i]);
  return [...by.entries()].map(([kind, items]) => ({ kind, items })).sort((a, b) => b.items.length - a.items.length || a.kind.localeCompare(b.kind));
}

// A sub-folder the native side will take: folder names below notes, no "..".
export function destSubpathProblem(sub: string): string | null {
  const s = sub.trim();
  if (!s) return null;
  if (s.startsWith("/")) return "Give a folder inside notes, not an absolute path.";
  if (s.split("/").some((seg, i, all) => seg === ".." || seg === "." || (seg === "" && i < all.length - 1)))
    return "Use plain folder names separated by \"/\".";
  return null;
}

export class NoteImportStore {
  readonly runs = {
    obsidian: new Store<NoteImportRun>(idleRun()),
    notion: new Store<NoteImportRun>(idleRun()),
  };

  constructor(private readonly host: Host, private readonly api: Api, private readonly tasks: TasksStore | null) {}

  async importObsidian(args: ObsidianImportRequest): Promise<NoteImportResult | null> {
    return this.run("obsidian", (channel) => this.api.obsidianImport(args, channel));
  }

  async importNotion(args: NotionImportRequest): Promise<NoteImportResult | null> {
    return this.run("notion", (channel) => this.api.notionImport(args, channel));
  }

  // Asks the run's background task to stop after the note in hand.
  async cancel(kind: NoteImportKind): Promise<void> {
    const store = this.runs[kind];
    const jobId = store.get().progress?.jobId;
    const task = [...(this.tasks?.store.get().tasks.values() ?? [])].find(
      (t) => t.kind === TASK_KIND[kind] && t.status === "running" && (jobId === undefined || t.meta?.jobId === jobId),
    );
    if (!task) return;
    store.set((s) => ({ ...s, cancelling: true }));
    try {
      await this.api.taskCancel(task.id);
    } catch (err) {
      store.set((s) => ({ ...s, cancelling: false, error: errorText(err) }));
    }
  }

  // The error of the last run goes once the fields it was about change.
  dismissError(kind: NoteImportKind): void {
    const store = this.runs[kind];
    if (!store.get().running && store.get().error !== null) store.set((s) => ({ ...s, error: null }));
  }

  reset(kind: NoteImportKind): void {
    if (!this.runs[kind].get().running) this.runs[kind].set(idleRun());
  }

  private async run(kind: NoteImportKind, call: (channel: never) => Promise<NoteImportResult>): Promise<NoteImportResult | null> {
    const store = this.runs[kind];
    if (store.get().running) return null;
    store.set({ ...idleRun(), running: true });
    const channel = this.host.bridge.channel<NoteImportProgress>((p) => {
      if (p && typeof p.phase === "string") store.set((s) => ({ ...s, progress: p }));
    });
    try {
      const result = await call(channel as never);
      store.set((s) => ({ ...s, running: false, cancelling: false, result }));
      return result;
    } catch (err) {
      store.set((s) => ({ ...s, running: false, cancelling: false, error: errorText(err) }));
      return null;
    }
  }
}
