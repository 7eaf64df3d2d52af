// One open note (or canvas) file: its text in memory, the text last read from or
// written to disk, a debounced save, and the file's watch. A change on disk is
// taken when there are no unsaved edits; otherwise both versions are kept and
// the page asks which one wins, so neither is lost without the user choosing.
import { errorText, type Api } from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";

export interface NoteFileState {
  status: "loading" | "ready" | "error";
  // The file could not be read: the page shows this, and nothing is ever written.
  error: string | null;
  text: string;
  // The text last read from or written to disk.
  synced: string;
  dirty: boolean;
  saving: boolean;
  // The last save failed with this text; the next flush tries again.
  saveError: string | null;
  // The disk changed while there were unsaved edits: saving waits for a choice.
  conflict: { disk: string } | null;
  // Raised whenever `text` was replaced from outside the editor (load, reload).
  revision: number;
  // The file did not exist when opened; the first save makes it.
  fresh: boolean;
}

export interface NoteFileDeps {
  host: Pick<Host, "listen">;
  api: Pick<Api, "exists" | "readText" | "writeText" | "watchFile" | "unwatchFile"> & Partial<Pick<Api, "inlineAssets">>;
  delayMs?: number;
  // Told when a save failed, once per failure text.
  onSaveError?: (message: string) => void;
}

export const SAVE_DELAY_MS = 600;

// The files open in this window, so that a rename, move or trash in the tree
// first writes their pending edits (after it, the old path is gone).
const OPEN = new Set<NoteFile>();

export async function flushOpenNotes(under: string): Promise<void> {
  const inside = (p: string) => p === under || p.startsWith(`${under.replace(/\/+$/, "")}/`);
  await Promise.all([...OPEN].filter((f) => inside(f.path)).map((f) => f.flush().catch(() => {})));
}

export class NoteFile {
  readonly store = new Store<NoteFileState>({
    status: "loading", error: null, text: "", synced: "", dirty: false, saving: false, saveError: null, conflict: null, revision: 0, fresh: false,
  });
  private timer: ReturnType<typeof setTimeout> | null = null;
  private watchId: number | null = null;
  private offChanged: (() => void) | null = null;
  private disposed = false;
  // File steps run one after another: a save never overlaps a reload.
  private chain: Promise<void> = Promise.resolve();
  private lastReportedError: string | null = null;

  constructor(readonly path: string, private readonly deps: NoteFileDeps) {}

  private run(step: () => Promise<void>): Promise<void> {
    const next = this.chain.then(step, step);
    this.chain = next.catch(() => {});
    return next;
  }

  async open(): Promise<void> {
    OPEN.add(this);
    this.offChanged = this.deps.host.listen<unknown>("fs:file-changed", (id) => {
      if (this.watchId !== null && Number(id) === this.watchId) void this.diskChanged();
    });
    await this.run(async () => {
      try {
        const exists = await this.deps.api.exists(this.path);
        const text = exists ? await this.deps.api.readText(this.path) : "";
        if (typeof text !== "string") throw new Error("the answer was not text");
        if (this.disposed) return;
        this.store.set((s) => ({ ...s, status: "ready", error: null, text, synced: text, dirty: false, fresh: !exists, revision: s.revision + 1 }));
      } catch (err) {
        if (this.disposed) return;
        this.store.set((s) => ({ ...s, status: "error", error: `Couldn't read ${this.path}: ${errorText(err)}` }));
      }
    });
    if (this.disposed || this.store.get().status !== "ready") return;
    try {
      const id = await this.deps.api.watchFile(this.path);
      if (this.disposed) void this.deps.api.unwatchFile(id).catch(() => {});
      else this.watchId = id;
    } catch {
      // Without a watch the note still works; changes on disk show at the next open.
    }
  }

  // The editor's text changed.
  edit(text: string): void {
    const s = this.store.get();
    if (s.status !== "ready" || text === s.text) return;
    this.store.set({ ...s, text, dirty: text !== s.synced });
    this.schedule();
  }

  // Text added from outside the editor (dictation): the editor shows the new text.
  append(addition: string): void {
    const s = this.store.get();
    if (s.status !== "ready" || !addition) return;
    const sep = s.text === "" || /\s$/.test(s.text) ? "" : " ";
    const text = s.text + sep + addition;
    this.store.set({ ...s, text, dirty: text !== s.synced, revision: s.revision + 1 });
    this.schedule();
  }

  private schedule(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, this.deps.delayMs ?? SAVE_DELAY_MS);
  }

  // Saves now (Ctrl+S, hiding, closing). Does nothing without unsaved edits, for
  // a file that could not be read, and while a conflict waits for a choice.
  flush(): Promise<void> {
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    return this.run(() => this.save(false));
  }

  private async save(overwrite: boolean): Promise<void> {
    const s = this.store.get();
    if (s.status !== "ready" || (s.conflict && !overwrite) || s.text === s.synced) return;
    const text = s.text;
    this.store.set((x) => ({ ...x, saving: true }));
    try {
      if (!overwrite && !s.fresh) {
        // A change the watch has not told yet must not be written over.
        const disk = await this.deps.api.readText(this.path).catch(() => null);
        if (disk !== null && disk !== s.synced && disk !== text) {
          this.store.set((x) => ({ ...x, saving: false, conflict: { disk } }));
          return;
        }
      }
      await this.deps.api.writeText(this.path, text);
      this.lastReportedError = null;
      this.store.set((x) => ({ ...x, saving: false, saveError: null, synced: text, dirty: x.text !== text, fresh: false, conflict: overwrite ? null : x.conflict }));
    } catch (err) {
      const message = `Couldn't save ${this.path}: ${errorText(err)}`;
      this.store.set((x) => ({ ...x, saving: false, saveError: message }));
      if (message !== this.lastReportedError) {
        this.lastReportedError = message;
        this.deps.onSaveError?.(message);
      }
    }
  }

  private diskChanged(): Promise<void> {
    return this.run(async () => {
      const s = this.store.get();
      if (this.disposed || s.status !== "ready") return;
      let disk: string;
      try {
        disk = await this.deps.api.readText(this.path);
      } catch {
        // Gone or unreadable for now: the text in memory stays, unsaved edits too.
        return;
      }
      const now = this.store.get();
      if (disk === now.synced) return;
      if (disk === now.text) {
        this.store.set({ ...now, synced: disk, dirty: false, conflict: null, fresh: false });
        return;
      }
      if (!now.dirty) {
        this.store.set({ ...now, text: disk, synced: disk, dirty: false, conflict: null, fresh: false, revision: now.revision + 1 });
        return;
      }
      this.store.set({ ...now, conflict: { disk } });
    });
  }

  // The user's choice after a conflict: the version on disk replaces the edits.
  takeDisk(): Promise<void> {
    return this.run(async () => {
      const s = this.store.get();
      if (!s.conflict) return;
      const disk = s.conflict.disk;
      if (this.timer) clearTimeout(this.timer);
      this.timer = null;
      this.store.set({ ...s, text: disk, synced: disk, dirty: false, conflict: null, fresh: false, revision: s.revision + 1 });
    });
  }

  // The user's choice after a conflict: this window's text is written over the disk.
  keepMine(): Promise<void> {
    return this.run(async () => {
      const s = this.store.get();
      if (!s.conflict) return;
      if (s.text === s.synced) {
        // The edits were undone back to the old text: that is still the version chosen.
        this.store.set({ ...s, synced: s.conflict.disk, conflict: null });
      }
      await this.save(true);
    });
  }

  // The note's local images as data URLs, by absolute path; those that cannot
  // be read are left out.
  async images(paths: string[]): Promise<Record<string, string>> {
    if (!paths.length || !this.deps.api.inlineAssets) return {};
    try {
      const got = await this.deps.api.inlineAssets(paths);
      return got && typeof got === "object" ? got : {};
    } catch {
      return {};
    }
  }

  // Shape-library items sent to the open canvas.
  onCanvasLibrary(add: (items: unknown) => void): () => void {
    return this.deps.host.listen<unknown>("excalidraw:add-library", add);
  }

  async dispose(): Promise<void> {
    if (this.disposed) return;
    await this.flush().catch(() => {});
    this.disposed = true;
    OPEN.delete(this);
    this.offChanged?.();
    this.offChanged = null;
    if (this.watchId !== null) {
      const id = this.watchId;
      this.watchId = null;
      await this.deps.api.unwatchFile(id).catch(() => {});
    }
  }
}
