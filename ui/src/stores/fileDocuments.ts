// The synchronised store of the library's own JSON documents (boards, graphs,
// the calendar, spaces): one per kind. For each open file it keeps the
// document in memory, the text last read or written (`synced`), the document
// that text holds (`base`) and the text last written, and runs the steps on a
// file one after the other, never two at once. Another device, a git pull or a
// second window may change the file at any time, so nothing is written without
// reading the file first, and what changed on both sides is merged, with this
// window's version kept in a copy beside the file when the merge had to choose.
import { useCallback, useEffect, useSyncExternalStore } from "react";
import { errorText } from "../bridge/api";
import { useServices, type Services } from "../app/services";
import { baseName, conflictCopyName, dirName, FileFormatError, MAX_COPY_NUMBER, numberedName, type FileFormat } from "../formats/fileFormat";
import { Store } from "../lib/store";
import { QUITTING_EVENT } from "./startHealth";

export const SAVE_DELAY_MS = 250;

// What the store needs of the file system. `read` fails for a file that is
// missing or unreadable; `watch` is there only with a native file watcher.
export interface DocumentFiles {
  read(path: string): Promise<string>;
  write(path: string, text: string): Promise<void>;
  exists(path: string): Promise<boolean>;
  watch?(path: string, changed: () => void): Promise<() => void>;
}

export interface DocumentWarning {
  level: "warning" | "error";
  title: string;
  body: string;
  key: string;
}

export interface FileDocumentState<D> {
  doc: D | null;
  error: string | null;
  // A write is waiting or running.
  saving: boolean;
  // The last save failed; the in-memory version is kept and tried again.
  saveError: string | null;
}

interface Entry<D> {
  path: string;
  refs: number;
  state: Store<FileDocumentState<D>>;
  doc: D | null;
  base: D | null;
  synced: string | null;
  lastWritten: string | null;
  timer: ReturnType<typeof setTimeout> | undefined;
  queue: Promise<void>;
  unwatch: (() => void) | null;
  // Deleted or moved away: writing would bring it back.
  gone: boolean;
  // Not there when opened, and the format has a document for that: the first
  // save creates the file.
  unborn: boolean;
  closed: boolean;
  // The unreadable disk text last met and where this window's version went, so
  // that one unreadable text gives one copy and one warning.
  unreadable: { text: string; copy: string; written: string } | null;
}

const EMPTY: FileDocumentState<never> = { doc: null, error: null, saving: false, saveError: null };

type Taken = "same" | "took" | "merged" | "unreadable";

export class FileDocumentStore<D> {
  private readonly entries = new Map<string, Entry<D>>();
  // Views read a file's state before they open it, and keep reading it across
  // a close and a reopen, so the observable value outlives the entry.
  private readonly states = new Map<string, Store<FileDocumentState<D>>>();
  // Raised whenever an open document changes, for views that show something of
  // every open document (tab titles, say).
  readonly version = new Store(0);

  constructor(
    readonly format: FileFormat<D>,
    private readonly files: DocumentFiles,
    private readonly warn: (w: DocumentWarning) => void,
  ) {}

  // Opens a file (or counts one more view of it) and answers the function that
  // lets it go. The last view closing writes what is left and forgets it.
  open(path: string): () => void {
    let e = this.entries.get(path);
    if (!e) {
      e = {
        path, refs: 0, state: this.state(path), doc: null, base: null, synced: null, lastWritten: null,
        timer: undefined, queue: Promise.resolve(), unwatch: null, gone: false, unborn: false, closed: false, unreadable: null,
      };
      this.entries.set(path, e);
      const entry = e;
      void this.run(entry, () => this.load(entry));
      this.watch(entry);
    } else if (e.closed) {
      // Opened again while the last close was still writing.
      e.closed = false;
      this.watch(e);
    }
    e.refs++;
    const entry = e;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (--entry.refs > 0) return;
      entry.closed = true;
      entry.unwatch?.();
      entry.unwatch = null;
      void this.flush(path).finally(() => {
        if (entry.closed && this.entries.get(path) === entry) {
          this.entries.delete(path);
          // The last document stays readable (a tab's title, say) until the file opens again.
          entry.state.set({ ...entry.state.get(), saving: false });
        }
      });
    };
  }

  private watch(entry: Entry<D>): void {
    if (!this.files.watch) return;
    this.files.watch(entry.path, () => void this.reconcile(entry.path)).then((off) => {
      if (entry.closed || entry.unwatch) off();
      else entry.unwatch = off;
    }, (err: unknown) => console.warn(`[file documents] can't watch ${entry.path}:`, err));
  }

  state(path: string): Store<FileDocumentState<D>> {
    let st = this.states.get(path);
    if (!st) {
      st = new Store<FileDocumentState<D>>({ ...EMPTY });
      this.states.set(path, st);
    }
    return st;
  }

  paths(): string[] {
    return [...this.entries.keys()];
  }

  // Changes the in-memory document and writes it 250 ms after the last edit.
  edit(path: string, change: (doc: D) => D): void {
    const e = this.entries.get(path);
    if (!e || !e.doc || e.gone) return;
    e.doc = change(e.doc);
    this.publish(e);
    this.schedule(e);
  }

  // Writes one file now (or every open one), after what is already running.
  async flush(path?: string): Promise<void> {
    const list = path === undefined ? [...this.entries.values()] : [this.entries.get(path)].filter((x): x is Entry<D> => !!x);
    await Promise.all(list.map((e) => {
      clearTimeout(e.timer);
      e.timer = undefined;
      return this.run(e, () => this.write(e));
    }));
  }

  // Reads one file (or every open one) again and takes or merges what is on disk.
  async reconcile(path?: string): Promise<void> {
    const list = path === undefined ? [...this.entries.values()] : [this.entries.get(path)].filter((x): x is Entry<D> => !!x);
    await Promise.all(list.map((e) => this.run(e, async () => {
      if (e.doc === null) return this.load(e);
      let text: string;
      try {
        text = await this.files.read(e.path);
      } catch (err) {
        if (await this.exists(e.path)) console.warn(`[file documents] can't read ${e.path}:`, err);
        else if (!e.unborn) this.markGone(e);
        return;
      }
      e.unborn = false;
      if (e.gone) {
        e.gone = false;
        this.publish(e, { error: null });
      }
      // A merge is saved like an edit; a version taken from disk is not written back.
      if ((await this.take(e, text)) === "merged" && e.doc && this.format.serialize(e.doc, e.path) !== e.synced) this.schedule(e);
    })));
  }

  private schedule(e: Entry<D>): void {
    clearTimeout(e.timer);
    e.timer = setTimeout(() => {
      e.timer = undefined;
      void this.run(e, () => this.write(e));
    }, SAVE_DELAY_MS);
    this.publish(e);
  }

  private run(e: Entry<D>, step: () => Promise<void>): Promise<void> {
    const next = e.queue.then(step).catch((err: unknown) => console.error(`[file documents] ${e.path}:`, err));
    e.queue = next;
    this.publish(e);
    void next.then(() => this.publish(e));
    return next;
  }

  private publish(e: Entry<D>, patch: Partial<FileDocumentState<D>> = {}): void {
    const old = e.state.get();
    const pending = e.timer !== undefined || (e.doc !== null && !e.gone && e.lastWritten !== null && this.format.serialize(e.doc, e.path) !== e.lastWritten);
    const next = { ...old, doc: e.doc, saving: pending, ...patch };
    if (next.doc !== old.doc || next.error !== old.error || next.saving !== old.saving || next.saveError !== old.saveError) e.state.set(next);
    if (next.doc !== old.doc) this.version.set((v) => v + 1);
  }

  private async exists(path: string): Promise<boolean> {
    try {
      return await this.files.exists(path);
    } catch {
      return true; // can't tell: treat as there, so nothing is given up
    }
  }

  private markGone(e: Entry<D>): void {
    e.gone = true;
    clearTimeout(e.timer);
    e.timer = undefined;
    this.publish(e, { error: `${e.path} was moved or deleted.` });
  }

  private async load(e: Entry<D>): Promise<void> {
    let text: string;
    try {
      text = await this.files.read(e.path);
    } catch (err) {
      if (this.format.absent && !(await this.exists(e.path))) {
        const doc = this.format.absent(e.path);
        e.doc = doc;
        e.base = doc;
        e.synced = null;
        e.lastWritten = this.format.serialize(doc, e.path);
        e.unborn = true;
        this.publish(e, { error: null });
        return;
      }
      const msg = errorText(err);
      this.publish(e, { error: msg.includes(e.path) ? msg : `${e.path}: ${msg}` });
      return;
    }
    e.unborn = false;
    try {
      const doc = this.format.parse(text, e.path);
      e.doc = doc;
      e.base = doc;
      e.synced = text;
      e.lastWritten = this.format.serialize(doc, e.path);
      e.gone = false;
      this.publish(e, { error: null });
      // An empty file was just made (by the notes tree, say): the new document
      // is written at once, so every device meets the same ids.
      if (!text.trim()) {
        e.lastWritten = text;
        this.schedule(e);
      }
    } catch (err) {
      // Shown, and never overwritten: there is no document to write.
      this.publish(e, { error: err instanceof FileFormatError ? err.message : `${e.path}: ${errorText(err)}` });
    }
  }

  // Steps 2 and 3 of a save: read first, take in what changed meanwhile, write.
  private async write(e: Entry<D>): Promise<void> {
    if (!e.doc || e.gone) return;
    if (this.format.serialize(e.doc, e.path) === e.lastWritten) return;
    let disk: string | null;
    try {
      disk = await this.files.read(e.path);
    } catch (err) {
      if (await this.exists(e.path)) return this.failed(e, err);
      if (!e.unborn) return this.markGone(e);
      disk = null;
    }
    if (disk !== null) e.unborn = false;
    if (disk !== null && disk !== e.synced && (await this.take(e, disk)) === "unreadable") return; // left as it is
    if (!e.doc) return;
    // Edits made while the file is written are the next write's.
    const written = e.doc;
    const text = this.format.serialize(written, e.path);
    if (text === e.synced) {
      e.lastWritten = text;
      this.publish(e, { saveError: null });
      return;
    }
    try {
      await this.files.write(e.path, text);
    } catch (err) {
      return this.failed(e, err);
    }
    e.base = written;
    e.unborn = false;
    e.synced = text;
    e.lastWritten = text;
    this.publish(e, { saveError: null });
  }

  private failed(e: Entry<D>, err: unknown): void {
    const msg = errorText(err);
    if (e.state.get().saveError !== msg) this.warn({ level: "error", title: `${baseName(e.path)} was not saved`, body: msg, key: `file-save:${e.path}` });
    this.publish(e, { saveError: msg });
  }

  // Step 4: reconciles a text read from disk. When it does not parse, the
  // window's version goes to a copy and the file is left alone.
  private async take(e: Entry<D>, disk: string): Promise<Taken> {
    if (disk === e.synced || !e.doc) return "same";
    let theirs: D;
    try {
      theirs = this.format.parse(disk, e.path);
    } catch {
      await this.keepUnreadable(e, disk);
      return "unreadable";
    }
    e.unreadable = null;
    const local = e.doc;
    const mine = this.format.serialize(local, e.path);
    const theirText = this.format.serialize(theirs, e.path);
    if (e.base === null || mine === this.format.serialize(e.base, e.path) || mine === theirText) {
      e.doc = theirs;
      e.base = theirs;
      e.synced = disk;
      e.lastWritten = theirText;
      this.publish(e);
      return "took";
    }
    const { doc, conflict } = this.format.merge(e.base, local, theirs);
    e.doc = doc;
    e.base = theirs;
    e.synced = disk;
    e.lastWritten = theirText;
    this.publish(e);
    if (conflict) {
      const name = baseName(e.path);
      const copy = await this.writeCopy(e, local);
      if (copy) {
        this.warn({
          level: "warning", key: `file-conflict:${e.path}`,
          title: `${name} changed on another device`,
          body: `Some of the same items were changed on both. The other version is in ${name}; this window's is in ${baseName(copy)}.`,
        });
      }
    }
    return "merged";
  }

  private async keepUnreadable(e: Entry<D>, disk: string): Promise<void> {
    const mine = e.doc;
    if (!mine) return;
    // Saved in the copy: no further write until this window changes it again.
    const text = this.format.serialize(mine, e.path);
    if (e.unreadable?.text === disk) {
      // The same unreadable text again: the copy follows this window's version.
      const kept = e.unreadable;
      const copyText = this.format.serialize(mine, kept.copy);
      if (copyText === kept.written) return;
      try {
        await this.files.write(kept.copy, copyText);
        kept.written = copyText;
        e.lastWritten = text;
      } catch (err) {
        this.failed(e, err);
      }
      return;
    }
    const copy = await this.writeCopy(e, mine);
    if (!copy) return;
    e.unreadable = { text: disk, copy, written: this.format.serialize(mine, copy) };
    e.lastWritten = text;
    this.publish(e);
    this.warn({
      level: "warning", key: `file-unreadable:${e.path}`,
      title: `${baseName(e.path)} was not saved`,
      body: `The file on disk can't be read, so it was left as it is. Your changes were saved to ${baseName(copy)}.`,
    });
  }

  // Step 5: the first free name among the copy, " 2" … " 999".
  private async writeCopy(e: Entry<D>, doc: D): Promise<string | null> {
    const dir = dirName(e.path);
    const first = conflictCopyName(this.format, baseName(e.path));
    for (let n = 1; n <= MAX_COPY_NUMBER; n++) {
      const candidate = `${dir === "/" ? "" : dir}/${numberedName(first, n)}`;
      let taken: boolean;
      try {
        taken = await this.files.exists(candidate);
      } catch (err) {
        this.failed(e, err);
        return null;
      }
      if (taken) continue;
      try {
        await this.files.write(candidate, this.format.serialize(doc, candidate));
        return candidate;
      } catch (err) {
        this.failed(e, err);
        return null;
      }
    }
    this.failed(e, `every name for a copy of ${baseName(e.path)} is taken, up to "${numberedName(first, MAX_COPY_NUMBER)}"`);
    return null;
  }
}

// One store per kind and window, over the native file commands.
const registries = new WeakMap<Services, Map<string, FileDocumentStore<unknown>>>();

export function fileDocumentStore<D>(s: Services, format: FileFormat<D>): FileDocumentStore<D> {
  let reg = registries.get(s);
  if (!reg) {
    reg = new Map();
    registries.set(s, reg);
    attachWindowTriggers(s, reg);
  }
  let store = reg.get(format.name) as FileDocumentStore<D> | undefined;
  if (!store) {
    store = new FileDocumentStore(format, nativeFiles(s), (w) => s.notices.push({ level: w.level, source: "Files", title: w.title, body: w.body, key: w.key }));
    reg.set(format.name, store as FileDocumentStore<unknown>);
  }
  return store;
}

export function nativeFiles(s: Services): DocumentFiles {
  const files: DocumentFiles = {
    read: (path) => s.api.readText(path),
    write: async (path, text) => { await s.api.writeText(path, text); },
    exists: (path) => s.api.exists(path),
  };
  if (s.host.capabilities.nativeWatcher) {
    files.watch = async (path, changed) => {
      const id = await s.host.commands.fsWatch<number>({ filePath: path });
      const off = s.host.listen<number>("fs:file-changed", (payload) => { if (payload === id) changed(); });
      return () => {
        off();
        void s.host.commands.fsUnwatch<null>({ id }).catch(() => {});
      };
    };
  }
  return files;
}

// Every open document is written when the page is hidden or goes away, and
// read again when the window comes back to the front or git changed the files
// under it (a pull, a reset to the remote). The shell tells the page of no
// close request of its own; a closing window hides its page first.
function attachWindowTriggers(s: Services, reg: Map<string, FileDocumentStore<unknown>>): void {
  const stores = () => [...reg.values()];
  const flush = () => { for (const store of stores()) void store.flush(); };
  const refresh = () => { for (const store of stores()) void store.flush().then(() => store.reconcile()); };
  s.host.listen<{ kind?: string }>("universe:autocommit", (p) => {
    if (p && (p.kind === "pulled" || p.kind === "hardResetToRemote")) refresh();
  });
  // A quit ends the page without its pagehide: the shell says so first.
  s.host.listen(QUITTING_EVENT, flush);
  if (typeof window === "undefined") return;
  window.addEventListener("pagehide", flush);
  window.addEventListener("beforeunload", flush);
  document.addEventListener("visibilitychange", () => { if (document.visibilityState === "hidden") flush(); });
  window.addEventListener("focus", refresh);
}

// After a pull or a reset to the remote every open document is read again.
export async function reconcileAllFileDocuments(s: Services): Promise<void> {
  const reg = registries.get(s);
  if (reg) await Promise.all([...reg.values()].map((store) => store.reconcile()));
}

export async function flushAllFileDocuments(s: Services): Promise<void> {
  const reg = registries.get(s);
  if (reg) await Promise.all([...reg.values()].map((store) => store.flush()));
}

export interface FileDocumentView<D> {
  doc: D | null;
  error: string | null;
  edit(change: (d: D) => D): void;
  saving: boolean;
  saveError: string | null;
}

export function useFileDocument<D>(format: FileFormat<D>, path: string): FileDocumentView<D> {
  const s = useServices();
  const store = fileDocumentStore(s, format);
  useEffect(() => store.open(path), [store, path]);
  const st = store.state(path);
  const state = useSyncExternalStore(st.subscribe, () => st.get());
  const edit = useCallback((change: (d: D) => D) => store.edit(path, change), [store, path]);
  return { doc: state.doc, error: state.error, saving: state.saving, saveError: state.saveError, edit };
}
