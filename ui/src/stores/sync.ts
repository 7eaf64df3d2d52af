// Git synchronisation of the open library as the page sees it: the events of
// the background loop ("universe:autocommit"), its status, and the conflict
// flow (merge preview, a side chosen per file, or a confirmed reset to the
// remote with a backup of this device's commits).
import type { Api, FileResolution } from "../bridge/api";
import { errorText } from "../bridge/api";
import { Store } from "../lib/store";
import type { NoticeCentre } from "./notices";

export type AutocommitEvent =
  | { kind: "committed"; rootPath: string; message: string; pushed: boolean; filesChanged: number }
  | { kind: "pulled"; rootPath: string }
  | { kind: "syncConflict"; rootPath: string; upstream: string; files: string[] }
  | { kind: "hardResetToRemote"; rootPath: string; backup: string | null }
  | { kind: "pushFailed" | "pullFailed" | "commitFailed"; rootPath: string; error: string };

export type MergePreview = NonNullable<Awaited<ReturnType<Api["mergePreview"]>>>;
export type ConflictedFile = MergePreview["files"][number];
export type ResetPreview = Awaited<ReturnType<Api["resetPreview"]>>;

// What the user chose for one file: this device's version, the remote's, or
// both (the remote's kept beside it as a copy).
export type Side = "ours" | "theirs" | "both";

export interface Conflict {
  root: string;
  upstream: string;
  files: string[];
}

export interface SyncState {
  conflict: Conflict | null;
}

// "notes/a.md" → "notes/a (remote copy).md"; taken names get " 2", " 3"…
export function remoteCopyPath(path: string, taken: ReadonlySet<string>): string {
  const slash = path.lastIndexOf("/");
  const dot = path.lastIndexOf(".");
  const cut = dot > slash + 1 ? dot : path.length;
  const stem = path.slice(0, cut);
  const ext = path.slice(cut);
  for (let n = 1; n < 1000; n++) {
    const p = `${stem} (remote copy${n === 1 ? "" : ` ${n}`})${ext}`;
    if (!taken.has(p)) return p;
  }
  return `${stem} (remote copy ${Date.now()})${ext}`;
}

// The resolutions for the merge: one per conflicting file, in the preview's order.
// A side that does not exist deletes the file; "both" keeps this device's version
// at the path and the remote's beside it.
export function resolutionsFor(files: readonly ConflictedFile[], choice: (path: string) => Side): FileResolution[] {
  const taken = new Set(files.map((f) => f.path));
  return files.map((f) => {
    const side = choice(f.path);
    if (side === "both" && f.oursExists && f.theirsExists) {
      const copy = remoteCopyPath(f.path, taken);
      taken.add(copy);
      return { path: f.path, resolved: { kind: "ours" }, copyTheirsTo: copy };
    }
    const keep = side === "both" ? (f.oursExists ? "ours" : "theirs") : side;
    const exists = keep === "ours" ? f.oursExists : f.theirsExists;
    return { path: f.path, resolved: exists ? { kind: keep } : { kind: "deleted" } };
  });
}

export interface SyncDeps {
  api: Api;
  notices: NoticeCentre;
  listen: <T>(event: string, handler: (payload: T) => void) => () => void;
  root: () => string | null;
  // Opens the conflict flow in this window.
  openConflict: (root: string) => void;
  // Reads the library again after git changed its files.
  reload: () => void;
}

export class SyncStore {
  readonly store = new Store<SyncState>({ conflict: null });

  constructor(private readonly d: SyncDeps) {}

  start(): () => void {
    return this.d.listen<AutocommitEvent>("universe:autocommit", (e) => this.onEvent(e));
  }

  onEvent(e: AutocommitEvent): void {
    if (!e || typeof e !== "object" || e.rootPath !== this.d.root()) return;
    const n = this.d.notices;
    switch (e.kind) {
      case "syncConflict":
        this.store.set({ conflict: { root: e.rootPath, upstream: e.upstream, files: e.files } });
        n.push({
          level: "warning", source: "Sync", key: "sync-conflict", title: "Sync is paused: this device and the remote changed the same files",
          body: e.files.slice(0, 5).join(", ") + (e.files.length > 5 ? ` and ${e.files.length - 5} more` : ""),
          action: { type: "resolve-sync-conflict" },
        });
        this.d.openConflict(e.rootPath);
        break;
      case "pulled":
        this.store.set({ conflict: null });
        n.dismissKey("sync-conflict");
        this.d.reload();
        break;
      case "hardResetToRemote":
        this.store.set({ conflict: null });
        n.dismissKey("sync-conflict");
        n.push({
          level: "info", source: "Sync", title: "The library now matches the remote",
          body: e.backup ? `This device's commits are kept in ${e.backup}.` : "No local commits had to be kept.",
        });
        this.d.reload();
        break;
      case "pushFailed":
      case "pullFailed":
      case "commitFailed": {
        const what = e.kind === "pushFailed" ? "send" : e.kind === "pullFailed" ? "fetch" : "commit";
        n.push({ level: "warning", source: "Sync", key: `sync-${e.kind}`, title: `Sync couldn't ${what} changes`, body: e.error });
        break;
      }
      default:
        break;
    }
  }

  async preview(root: string): Promise<MergePreview | null> {
    return this.d.api.mergePreview(root);
  }

  // Answers true when the merge was settled, false when local edits to the
  // merged files held it back (they are committed on the next pass).
  async resolve(root: string, preview: MergePreview, choice: (path: string) => Side): Promise<boolean> {
    const done = await this.d.api.mergeResolved(root, preview.head, preview.upstream, resolutionsFor(preview.files, choice));
    this.store.set({ conflict: null });
    this.d.notices.dismissKey("sync-conflict");
    this.d.notices.push(done
      ? { level: "success", source: "Sync", title: "Conflict resolved", body: `${preview.files.length} file${preview.files.length === 1 ? "" : "s"} merged; sync goes on.` }
      : { level: "info", source: "Sync", title: "The merge waits for your open edits", body: "Some of the merged files have changes not yet committed here. Sync commits them and tries again on its next pass." });
    return done;
  }

  async resetPreview(root: string, upstream: string): Promise<ResetPreview> {
    return this.d.api.resetPreview(root, upstream);
  }

  // The event "hardResetToRemote" says whether a reset happened.
  async resetToRemote(root: string, upstream: string, head: string | null): Promise<void> {
    try {
      await this.d.api.resetToRemote(root, upstream, head);
    } catch (err) {
      this.d.notices.push({ level: "error", source: "Sync", title: "Couldn't reset to the remote", body: errorText(err) });
      throw err;
    }
  }
}
