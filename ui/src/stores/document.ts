// One open document: its record, attachments, connections and processing
// state, the bytes of its main attachment, and its own files in the paper
// folder (annotations and the reading position).
import {
  errorText, type Api, type Attachment, type AttachmentKind, type PaperConnections, type PaperFull, type ProgressEvent,
} from "../bridge/api";
import {
  ANNOTATIONS_FILE, conflictedCopyName, emptyAnnotations, parseAnnotations, reconcileDisk, serializeAnnotations,
  UNREADABLE_TITLE, unreadableText, type Annotations,
} from "../formats/annotations";
import { parseReadingState, READING_STATE_FILE, ReadingStateWriter, serializeReadingState, type ReadingState } from "../formats/readingState";
import type { Host } from "../host";
import { timeId } from "../lib/ids";
import { Store } from "../lib/store";
import type { NoticeInput } from "./notices";

export interface DocFs {
  exists(path: string): Promise<boolean>;
  readText(path: string): Promise<string>;
  writeText(path: string, contents: string): Promise<unknown>;
}

export const joinPath = (dir: string, name: string) => `${dir.replace(/\/+$/, "")}/${name}`;
// Paths of the index are relative to the library root.
export const inLibrary = (root: string, path: string) => (path.startsWith("/") ? path : joinPath(root, path));

const MAX_COPIES = 999;

// What the text recognition command answers where the platform has none.
export const OCR_UNAVAILABLE = "OCR is only available on macOS and iOS";

export interface AnnotationsState {
  doc: Annotations;
  loaded: boolean;
  // The file on disk could not be read; it is left as it is.
  unreadable: string | null;
  saveError: string | null;
}

// The annotations of one view. Every change is saved at once, the saves one
// after the other; each save reads the file first and merges with what
// another view or device wrote meanwhile.
export class AnnotationsSync {
  readonly store = new Store<AnnotationsState>({ doc: emptyAnnotations(), loaded: false, unreadable: null, saveError: null });
  // The text last read or written, and the document it holds.
  private synced: string | null = null;
  private base: Annotations = emptyAnnotations();
  private chain: Promise<void> = Promise.resolve();
  private readonly warned = new Set<string>();
  private readonly copies = new Map<string, string>();
  readonly path: string;

  constructor(
    private readonly fs: DocFs,
    private readonly folder: string,
    private readonly notify: (n: NoticeInput) => void,
    private readonly saved: () => void = () => {},
    private readonly newId: () => string = timeId,
  ) {
    this.path = joinPath(folder, ANNOTATIONS_FILE);
  }

  private serial(step: () => Promise<void>): Promise<void> {
    const run = this.chain.then(step, step);
    this.chain = run.catch(() => {});
    return run;
  }

  private async readDisk(): Promise<string | null> {
    return (await this.fs.exists(this.path)) ? await this.fs.readText(this.path) : null;
  }

  private get local(): Annotations {
    return this.store.get().doc;
  }

  load(): Promise<void> {
    return this.serial(async () => {
      const text = await this.readDisk();
      const parsed = parseAnnotations(text);
      if (parsed.ok) {
        this.synced = text;
        this.base = parsed.doc;
        this.store.set((s) => ({ ...s, doc: parsed.doc, loaded: true, unreadable: null }));
      } else {
        // Nothing counts as read: a save then goes to a copy, never over this file.
        this.synced = null;
        this.store.set((s) => ({ ...s, loaded: true, unreadable: parsed.error }));
      }
    });
  }

  change(edit: (doc: Annotations) => Annotations): Promise<void> {
    this.store.set((s) => ({ ...s, doc: edit(s.doc) }));
    return this.serial(() => this.save());
  }

  // Another view saved, or the file changed on disk.
  reload(): Promise<void> {
    return this.serial(async () => {
      const disk = await this.readDisk();
      const r = reconcileDisk(this.synced, this.base, this.local, disk, this.newId);
      if (r.kind === "unchanged" || r.kind === "unreadable") return;
      const parsed = parseAnnotations(disk);
      if (!parsed.ok) return;
      this.synced = disk;
      this.base = parsed.doc;
      this.store.set((s) => ({ ...s, doc: r.doc, unreadable: null }));
      if (r.kind === "merged") await this.save();
    });
  }

  private async save(): Promise<void> {
    try {
      const disk = await this.readDisk();
      let doc = this.local;
      if (disk !== this.synced) {
        const r = reconcileDisk(this.synced, this.base, doc, disk, this.newId);
        if (r.kind === "unreadable") {
          await this.saveToCopy(disk ?? "", doc);
          return;
        }
        if (r.kind !== "unchanged") {
          doc = r.doc;
          this.store.set((s) => ({ ...s, doc: r.doc, unreadable: null }));
        }
      }
      const text = serializeAnnotations(doc);
      if (text !== disk) {
        await this.fs.writeText(this.path, text);
        this.synced = text;
        this.base = doc;
        this.store.set((s) => ({ ...s, saveError: null }));
        this.saved();
      } else {
        this.synced = text;
        this.base = doc;
      }
    } catch (err) {
      // The annotations stay in the view; the next change tries again.
      this.store.set((s) => ({ ...s, saveError: errorText(err) }));
    }
  }

  private async saveToCopy(diskText: string, doc: Annotations): Promise<void> {
    let copy = this.copies.get(diskText);
    if (!copy) {
      for (let n = 1; n <= MAX_COPIES && !copy; n++) {
        const candidate = joinPath(this.folder, conflictedCopyName(ANNOTATIONS_FILE, n));
        if (!(await this.fs.exists(candidate))) copy = candidate;
      }
      if (!copy) throw new Error(`no free name for a copy of ${ANNOTATIONS_FILE}`);
      this.copies.set(diskText, copy);
    }
    await this.fs.writeText(copy, serializeAnnotations(doc));
    this.store.set((s) => ({ ...s, unreadable: s.unreadable ?? "unreadable" }));
    if (this.warned.has(diskText)) return;
    this.warned.add(diskText);
    this.notify({
      level: "warning", source: "Document", title: UNREADABLE_TITLE,
      body: unreadableText(ANNOTATIONS_FILE, copy.slice(copy.lastIndexOf("/") + 1)),
    });
  }

  idle(): Promise<void> {
    return this.chain;
  }
}

// ---- the document ----

export type MainView =
  | { kind: "loading" }
  | { kind: "pdf"; path: string; bytes: Uint8Array }
  | { kind: "image"; path: string; bytes: Uint8Array; mime: string }
  | { kind: "text"; path: string | null; text: string; label: string }
  | { kind: "web"; url: string }
  | { kind: "none"; reason: string; path?: string }
  | { kind: "error"; message: string };

export interface DocumentState {
  paper: PaperFull | null;
  missing: boolean;
  error: string | null;
  attachments: Attachment[];
  main: MainView;
  connections: PaperConnections | null;
  connectionsError: string | null;
  progress: ProgressEvent | null;
  startPage: number;
}

const TEXT_KINDS: ReadonlySet<AttachmentKind> = new Set(["text", "markdown", "latex"]);
const IMAGE_TYPES: Record<string, string> = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", webp: "image/webp", svg: "image/svg+xml" };

export function mainAttachment(items: Attachment[]): Attachment | null {
  const sorted = [...items].sort((a, b) => a.order - b.order);
  return sorted.find((a) => a.isMain) ?? sorted[0] ?? null;
}

type Early = { path: string; bytes: Promise<Uint8Array> } | null;

// Views of one document in this window, so that a save in one reloads the others.
const openViews = new Map<string, Set<DocumentStore>>();

export interface DocumentDeps {
  host: Host;
  api: Api;
  notify: (n: NoticeInput) => void;
}

export class DocumentStore {
  readonly store = new Store<DocumentState>({
    paper: null, missing: false, error: null, attachments: [], main: { kind: "loading" }, connections: null,
    connectionsError: null, progress: null, startPage: 0,
  });
  annotations: AnnotationsSync | null = null;
  private reading: ReadingStateWriter | null = null;
  private offs: (() => void)[] = [];
  private folder: string | null = null;
  private disposed = false;

  constructor(private readonly deps: DocumentDeps, readonly root: string, readonly paperId: string) {}

  get folderPath(): string | null {
    return this.folder;
  }

  private get fs(): DocFs {
    const { api } = this.deps;
    return { exists: api.exists, readText: api.readText, writeText: api.writeText };
  }

  // `known`: where the library's list says the paper and its PDF are, so that
  // the bytes are on their way before the record arrives.
  async open(known?: { folderPath: string; pdfPath: string | null }): Promise<void> {
    const { api, host } = this.deps;
    this.disposed = false;
    const earlyRead = (pdfPath: string | null): Early => {
      if (!pdfPath) return null;
      const path = inLibrary(this.root, pdfPath);
      const bytes = api.readBinary(path);
      bytes.catch(() => {});
      return { path, bytes };
    };
    let early = earlyRead(known?.pdfPath ?? null);
    this.offs.push(host.listen<ProgressEvent>("pipeline:progress", (p) => {
      if (p && p.paperId === this.paperId) this.store.set((s) => ({ ...s, progress: p }));
    }));
    this.offs.push(host.listen<{ docId?: string; originLabel?: string }>("pl:doc-changed", (p) => {
      if (p?.docId === this.paperId && p.originLabel !== host.meta.label) void this.annotations?.reload();
    }));
    let paper: PaperFull | null;
    try {
      paper = await api.paperGet(this.root, this.paperId);
    } catch (err) {
      this.store.set((s) => ({ ...s, error: errorText(err), main: { kind: "error", message: errorText(err) } }));
      return;
    }
    if (this.disposed) return;
    if (!paper) {
      this.store.set((s) => ({ ...s, missing: true, main: { kind: "none", reason: "This document is no longer in the library." } }));
      return;
    }
    const folder = inLibrary(this.root, paper.folderPath);
    this.folder = folder;
    // The index's PDF is most often the main attachment: its bytes are asked for
    // while the attachment list is read.
    if (!early || early.path !== (paper.pdfPath && inLibrary(this.root, paper.pdfPath))) early = earlyRead(paper.pdfPath);
    this.annotations = new AnnotationsSync(this.fs, folder, this.deps.notify, () => this.savedAnnotations());
    let views = openViews.get(folder);
    if (!views) openViews.set(folder, (views = new Set()));
    views.add(this);
    this.store.set((s) => ({ ...s, paper }));
    const reading = api.exists(joinPath(folder, READING_STATE_FILE))
      .then((e) => (e ? api.readText(joinPath(folder, READING_STATE_FILE)) : null))
      .then(parseReadingState, () => null);
    if (host.capabilities.nativeWatcher) void this.watchAnnotations(this.annotations);
    const annotationsRead = this.annotations.load().catch((err) => this.store.set((s) => ({ ...s, error: errorText(err) })));
    const readingRead = reading.then((state) => {
      this.store.set((s) => ({ ...s, startPage: state?.page ?? 0 }));
      // No file reads as the first page: opening a document writes nothing until the page changes.
      const write = (st: ReadingState) => void api.writeText(joinPath(folder, READING_STATE_FILE), serializeReadingState(st)).catch(() => {});
      this.reading = new ReadingStateWriter(write, state?.page ?? 0);
    });
    // The viewer takes its first page and its annotations when it mounts: the two
    // small files are read (while the document's bytes are already on their way)
    // before the document is shown, or a quick PDF opened on page 1 without them.
    await Promise.all([annotationsRead, readingRead]);
    await this.loadAttachments(paper, folder, early);
    void this.loadConnections();
  }

  // A change on disk (another device's sync, an editor) is merged into the view.
  private async watchAnnotations(sync: AnnotationsSync): Promise<void> {
    const { api, host } = this.deps;
    let id: number;
    try {
      id = await api.fsWatch(sync.path);
    } catch {
      return; // without a watch, saves still merge with the disk
    }
    if (this.disposed) {
      void api.fsUnwatch(id).catch(() => {});
      return;
    }
    this.offs.push(host.listen<number>("fs:file-changed", (changed) => {
      if (changed === id) void sync.reload();
    }));
    this.offs.push(() => void api.fsUnwatch(id).catch(() => {}));
  }

  private async loadAttachments(paper: PaperFull, folder: string, early: Early): Promise<void> {
    const { api } = this.deps;
    let items: Attachment[] = [];
    try {
      items = (await api.attachmentsList(folder)).items;
    } catch (err) {
      this.store.set((s) => ({ ...s, error: errorText(err) }));
    }
    this.store.set((s) => ({ ...s, attachments: items }));
    await this.showMain(paper, folder, items, early);
  }

  private async showMain(paper: PaperFull, folder: string, items: Attachment[], early: Early = null): Promise<void> {
    const { api } = this.deps;
    const bytesOf = (path: string) => (early && early.path === path ? early.bytes : api.readBinary(path)).then((b) => {
      performance.mark("pdf-bytes-ready");
      return b;
    });
    const main = mainAttachment(items);
    const set = (m: MainView) => !this.disposed && this.store.set((s) => ({ ...s, main: m }));
    try {
      if (!main) {
        if (paper.pdfPath) {
          const path = inLibrary(this.root, paper.pdfPath);
          set({ kind: "pdf", path, bytes: await bytesOf(path) });
        } else set({ kind: "none", reason: "This document has no attachment to show." });
        return;
      }
      if (main.kind === "web_url" || !main.path) {
        set(main.url ? { kind: "web", url: main.url } : { kind: "none", reason: "This attachment has no file." });
        return;
      }
      const path = joinPath(folder, main.path);
      const ext = main.path.slice(main.path.lastIndexOf(".") + 1).toLowerCase();
      if (main.kind === "pdf") set({ kind: "pdf", path, bytes: await bytesOf(path) });
      else if (main.kind === "image" && IMAGE_TYPES[ext]) set({ kind: "image", path, mime: IMAGE_TYPES[ext], bytes: await api.readBinary(path) });
      else if (TEXT_KINDS.has(main.kind)) set({ kind: "text", path, text: await api.readText(path), label: main.title ?? main.path });
      else {
        // Office files and books: their text, as the library extracted it.
        const text = await api.pdfExtractText(path).catch(() => null);
        set(text ? { kind: "text", path, text, label: main.title ?? main.path } : { kind: "none", reason: `${main.title ?? main.path} can't be shown here.`, path });
      }
    } catch (err) {
      set({ kind: "error", message: errorText(err) });
    }
  }

  async loadConnections(): Promise<void> {
    try {
      const c = await this.deps.api.paperConnections(this.root, this.paperId);
      this.store.set((s) => ({ ...s, connections: c, connectionsError: null }));
    } catch (err) {
      this.store.set((s) => ({ ...s, connectionsError: errorText(err) }));
    }
  }

  // Runs an attachment edit, then shows the list (and the main view) as it is now.
  // `reshow`: the main attachment's file itself changed, so it is shown again.
  async editAttachments(edit: (api: Api, folder: string) => Promise<unknown>, reshow = false): Promise<void> {
    const paper = this.store.get().paper;
    if (!this.folder || !paper) return;
    const before = mainAttachment(this.store.get().attachments)?.id ?? null;
    try {
      await edit(this.deps.api, this.folder);
    } catch (err) {
      this.deps.notify({ level: "error", source: "Document", title: "The attachments were not changed", body: errorText(err) });
      return;
    }
    const items = (await this.deps.api.attachmentsList(this.folder).catch(() => ({ items: this.store.get().attachments }))).items;
    this.store.set((s) => ({ ...s, attachments: items }));
    const after = mainAttachment(items);
    if ((after?.id ?? null) !== before || reshow) {
      this.store.set((s) => ({ ...s, main: { kind: "loading" } }));
      await this.showMain(paper, this.folder, items);
    }
  }

  // Copies a code repository's files (not its history) into a folder of the
  // paper's own; answers what went wrong, in words, or null.
  async addRepository(url: string, folderName: string): Promise<string | null> {
    const repo = url.trim();
    const name = folderName.trim() || repoFolderName(repo);
    if (!this.folder) return "This document has no folder.";
    if (!repo || /\s/.test(repo) || repo.startsWith("-")) return "Enter the address of a git repository.";
    try {
      const done = await this.deps.api.gitCloneNoHistory(this.folder, repo, name);
      if (done.gitMissing) return "Git isn't installed on this computer, so the repository can't be copied.";
      if (done.exitCode !== 0) {
        const why = done.stderr.trim().split("\n").filter(Boolean).pop() ?? `git exited with code ${done.exitCode}`;
        return `The repository could not be copied: ${why}`;
      }
    } catch (err) {
      return errorText(err);
    }
    this.deps.notify({ level: "info", source: "Document", title: `The repository is in the paper's folder as “${name}”` });
    return null;
  }

  // Recognises the text of a scanned document. A platform without text
  // recognition answers its one fixed text, which is said as what it is (the
  // feature is missing here), never as a fault of this paper.
  async recognizeText(): Promise<"done" | "unavailable" | "failed"> {
    const { api, notify } = this.deps;
    try {
      await api.ocrDocument(this.root, this.paperId);
    } catch (err) {
      const text = errorText(err);
      if (text === OCR_UNAVAILABLE) {
        notify({ level: "info", source: "Document", title: "Text recognition isn't available on this platform", body: text, key: "ocr-unavailable" });
        return "unavailable";
      }
      notify({ level: "error", source: "Document", title: "The document's text was not recognised", body: text });
      return "failed";
    }
    notify({ level: "success", source: "Document", title: "The document's text was recognised", body: "The assistant and search read it now." });
    return "done";
  }

  pageChanged(page: number): void {
    this.reading?.pageChanged(page);
  }

  flushReading(): void {
    this.reading?.flush();
  }

  private savedAnnotations(): void {
    if (!this.folder) return;
    for (const other of openViews.get(this.folder) ?? []) if (other !== this) void other.annotations?.reload();
    void this.deps.api.emitToWindows("pl:doc-changed", { docId: this.paperId, originLabel: this.deps.host.meta.label }).catch(() => {});
  }

  close(): void {
    this.disposed = true;
    this.reading?.flush();
    for (const off of this.offs) off();
    this.offs = [];
    if (this.folder) {
      const views = openViews.get(this.folder);
      views?.delete(this);
      if (views && views.size === 0) openViews.delete(this.folder);
    }
  }
}

// The folder a repository's address suggests: its last part without ".git".
export function repoFolderName(url: string): string {
  const last = url.trim().replace(/[/\\]+$/, "").split(/[/:\\]/).pop() ?? "";
  const name = last.replace(/\.git$/i, "").trim();
  return name && name !== "." && name !== ".." ? name : "repository";
}
