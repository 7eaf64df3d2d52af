// The Import page's links, identifiers, DOI lists and local files: what the
// input holds, the import of it one item after the other (arXiv and OpenReview
// paced as their services ask), the processing of what came in, and the notices
// that say how it went.
import { errorText, type Api, type PaperRow } from "../bridge/api";
import type { ManualImportAnswer } from "../bridge/generated/nativeCommands";
import { classifyInput, importPlan, type ImportKind, type ImportToken } from "../lib/importClassify";
import { Store } from "../lib/store";
import type { Services } from "../app/services";
import { readPref } from "../formats/prefs";
import { localPathOf, type DroppedItem } from "./droppedFiles";
import type { NoticeCentre, NoticeInput } from "./notices";
import { importFailureText, importOptions } from "./papers";

export const EMPTY_HINT = "Paste a URL, DOI, arXiv ID, OpenReview, NeurIPS, or PMLR URL, or click Browse file.";
export const LOCAL_TYPES = ["pdf", "docx", "xlsx", "xls", "pptx", "epub", "txt", "md", "markdown", "rst", "tex", "csv"];
// The least time between the starts of two items of one service.
export const ARXIV_GAP_MS = 5000;
export const OPENREVIEW_GAP_MS = 1000;
export const SNAPSHOT_SAVED = "Saved a PDF snapshot of the page. Open it to highlight and annotate.";

export type ImportStage = "resolving" | "fetching" | "extracting" | "updating" | "done";

export interface ImportProgress {
  stage: ImportStage;
  completed: number;
  total: number;
  current: string | null;
  // Seconds left of a pacing wait, while one runs.
  wait: number | null;
  // Time left, from the mean time per finished item.
  etaMs: number | null;
}

export interface LinkImportState {
  running: boolean;
  progress: ImportProgress | null;
  // The refusal of the last input, in the page's words.
  refused: string | null;
  // What the last finished run did with each item, for the import preview.
  results: ImportOutcome[] | null;
}

// The extra fields that go with a single import.
export interface ImportExtras {
  title?: string;
  authors?: string[];
  abstract?: string;
  snapshotPdf?: boolean;
}

const KIND_LINES: Partial<Record<ImportKind, [string, string]>> = {
  arxiv: ["arXiv document", "arXiv documents"],
  openreview: ["OpenReview document", "OpenReview documents"],
  neurips: ["NeurIPS paper", "NeurIPS papers"],
  pmlr: ["PMLR paper", "PMLR papers"],
  doi: ["DOI", "DOIs"],
  pdf: ["PDF link", "PDF links"],
  web: ["web page", "web pages"],
};

// The line under the input: the empty hint, the unknown token, or a line per kind.
export function importHint(input: string, file: string | null): string[] {
  if (file) return [`Local file: ${file.split("/").pop()}`];
  const tokens = classifyInput(input);
  if (tokens.length === 0) return [EMPTY_HINT];
  const unknown = tokens.find((t) => t.kind === "unknown");
  if (unknown) return [`Don't recognize: ${unknown.text}`];
  const counts = new Map<ImportKind, number>();
  for (const t of tokens) counts.set(t.kind, (counts.get(t.kind) ?? 0) + 1);
  return [...counts].map(([kind, n]) => {
    const [one, many] = KIND_LINES[kind]!;
    return `${n} ${n === 1 ? one : many} queued`;
  });
}

const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

export const bareArxiv = (t: string) =>
  t.trim().replace(/^https?:\/\/(www\.|export\.)?arxiv\.org\/(abs|pdf|html|ps)\//i, "").replace(/^arxiv:/i, "")
    .replace(/^10\.48550\/arxiv\./i, "").replace(/\.pdf$/i, "").replace(/v\d+$/i, "").toLowerCase();
export const openreviewId = (t: string) => /[?&]id=([A-Za-z0-9_-]{9,15})/.exec(t)?.[1] ?? null;

export type ImportOutcome =
  | { target: string; status: "imported"; folderPath: string | null; hasPdf: boolean; title: string | null; snapshot: string | null; snapshotDetail: string | null }
  | { target: string; status: "skipped" }
  | { target: string; status: "failed"; message: string; code: string | null };
type Outcome = ImportOutcome;

export interface LinkImportDeps {
  api: Api;
  notices: NoticeCentre;
  // A channel for the DOI resolution's progress messages.
  channel: <T>(on: (message: T) => void) => unknown;
  rows: () => PaperRow[];
  reload: (root: string) => Promise<void>;
  concurrency: () => number;
  openUrl?: (url: string) => void;
  // Pacing: the clock and the wait (tests give their own).
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

export class LinkImportStore {
  readonly store = new Store<LinkImportState>({ running: false, progress: null, refused: null, results: null });
  private readonly now: () => number;
  private readonly sleep: (ms: number) => Promise<void>;

  constructor(private readonly d: LinkImportDeps) {
    this.now = d.now ?? (() => Date.now());
    this.sleep = d.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
  }

  private progress(p: Partial<ImportProgress>): void {
    this.store.set((s) => ({
      ...s,
      progress: { stage: "fetching", completed: 0, total: 0, current: null, wait: null, etaMs: null, ...s.progress, ...p },
    }));
  }

  // A new input (a file chosen or dropped, a text typed) starts afresh: the
  // finished run's status and outcomes stood under it as if they were its own.
  forgetFinished(): void {
    const s = this.store.get();
    if (s.running || (!s.progress && !s.refused && !s.results)) return;
    this.store.set({ running: false, progress: null, refused: null, results: null });
  }

  // Why a file named by a typed address cannot be imported, in the page's
  // words, or null when it can (as far as the native side says before the
  // import). A typed address is no pick: the native side reads only files
  // inside a library, its own folders, and places picked in a dialog or dropped.
  async typedFileRefusal(path: string): Promise<string | null> {
    try {
      await this.d.api.exists(path);
      return null;
    } catch (err) {
      const text = errorText(err);
      if (!/^not allowed to read /.test(text)) return null;
      return typedFileRefusalText(path);
    }
  }

  // Imports the input (or the chosen local file). Answers false when the input
  // was refused or nothing was there to import.
  async run(root: string, input: string, file: string | null, extras: ImportExtras = {}): Promise<boolean> {
    if (this.store.get().running) return false;
    this.store.set({ running: true, progress: null, refused: null, results: null });
    try {
      let outcomes: Outcome[];
      if (file) {
        outcomes = await this.localFiles(root, [{ kind: "path", path: file, name: file.split("/").pop() ?? file }], extras);
      } else {
        let plan = importPlan(input);
        if (plan.kind === "nothing") return false;
        if (plan.kind === "refused") {
          const refused = plan.reason === "unknown" ? `Don't recognize: ${plan.token}`
            : `Can't import ${plan.token} together with the others: import it on its own.`;
          this.store.set((s) => ({ ...s, refused }));
          return false;
        }
        let tokens = plan.kind === "single" ? [plan.token] : plan.tokens;
        // A DOI that names an arXiv paper is imported from arXiv.
        const single = plan.kind === "single" && (plan.token.kind === "pdf" || plan.token.kind === "web");
        if (!single && tokens.some((t) => t.kind === "doi")) {
          tokens = await this.resolveDois(root, tokens);
          plan = importPlan(tokens.map((t) => t.text).join("\n"));
          if (plan.kind === "refused" || plan.kind === "nothing") return false;
        }
        outcomes = plan.kind === "single"
          ? await this.batch(root, [plan.token], extras)
          : await this.batch(root, plan.tokens, {});
      }
      await this.finish(root, outcomes);
      return true;
    } finally {
      this.store.set((s) => ({ ...s, running: false }));
    }
  }

  // Imports files dropped on a page, one after the other, as a browsed file is
  // imported. Answers false when another import is running or nothing was dropped.
  async importDropped(root: string, items: DroppedItem[]): Promise<boolean> {
    if (this.store.get().running || items.length === 0) return false;
    this.store.set({ running: true, progress: null, refused: null, results: null });
    try {
      await this.finish(root, await this.localFiles(root, items, {}));
      return true;
    } finally {
      this.store.set((s) => ({ ...s, running: false }));
    }
  }

  private async localFiles(root: string, items: DroppedItem[], extras: ImportExtras): Promise<Outcome[]> {
    const out: Outcome[] = [];
    const started = this.now();
    this.progress({ stage: "fetching", completed: 0, total: items.length, current: null });
    for (const [i, item] of items.entries()) {
      this.progress({ current: item.name });
      const ext = /\.([^./]+)$/.exec(item.name)?.[1]?.toLowerCase() ?? "";
      if (!LOCAL_TYPES.includes(ext)) {
        out.push({ target: item.name, status: "failed", code: null,
          message: `Orvanta imports ${LOCAL_TYPES.slice(0, -1).join(", ")} and ${LOCAL_TYPES[LOCAL_TYPES.length - 1]} files; this one was left alone.` });
      } else {
        out.push(await this.one(item.name, async () => this.d.api.manualImportLocalPdf(await localPathOf(this.d.api, item), root, extras)));
      }
      const done = i + 1;
      this.progress({ completed: done, etaMs: Math.round(((this.now() - started) / done) * (items.length - done)) });
    }
    this.progress({ current: null, etaMs: 0 });
    return out;
  }

  private async resolveDois(root: string, tokens: ImportToken[]): Promise<ImportToken[]> {
    const dois = tokens.filter((t) => t.kind === "doi").map((t) => t.text);
    this.progress({ stage: "resolving", completed: 0, total: dois.length, current: null });
    const channel = this.d.channel<{ completed: number; total: number; current: string | null }>((m) =>
      this.progress({ stage: "resolving", completed: m.completed, total: m.total, current: m.current }));
    let answers: { doi: string; arxivId: string | null; error: string | null }[] = [];
    try {
      answers = await this.d.api.resolveDois(root, dois, channel);
    } catch {
      // Without the look-up each DOI is imported as a DOI.
    }
    const arxiv = new Map(answers.filter((a) => a.arxivId).map((a) => [a.doi, a.arxivId!]));
    return tokens.map((t) => (t.kind === "doi" && arxiv.has(t.text) ? { text: arxiv.get(t.text)!, kind: "arxiv" } : t));
  }

  private async one(target: string, call: () => Promise<ManualImportAnswer | Omit<ManualImportAnswer, "mode" | "snapshotStatus" | "snapshotDetail">>): Promise<Outcome> {
    try {
      const a = await call();
      if (!a.ok && (a.code === "already-imported" || a.code === "duplicate-title")) return { target, status: "skipped" };
      if (!a.ok) return { target, status: "failed", message: a.error ? importFailureText(a.error) : "The import failed.", code: a.code };
      const snap = "snapshotStatus" in a ? a.snapshotStatus : null;
      return { target, status: "imported", folderPath: a.folderPath, hasPdf: Boolean(a.pdfPath), title: null, snapshot: snap, snapshotDetail: "snapshotDetail" in a ? a.snapshotDetail : null };
    } catch (err) {
      return { target, status: "failed", message: importFailureText(errorText(err)), code: null };
    }
  }

  private async batch(root: string, tokens: ImportToken[], extras: ImportExtras): Promise<Outcome[]> {
    const rows = this.d.rows();
    const haveArxiv = new Set<string>();
    const haveOpenreview = new Set<string>();
    for (const r of rows) {
      haveArxiv.add(r.id.toLowerCase());
      if (r.arxivId) haveArxiv.add(bareArxiv(r.arxivId));
      if (r.openreviewId) haveOpenreview.add(r.openreviewId);
    }
    const out: Outcome[] = [];
    const lastStart: Partial<Record<"arxiv" | "openreview", number>> = {};
    const started = this.now();
    this.progress({ stage: "fetching", completed: 0, total: tokens.length, current: null });
    for (const [i, t] of tokens.entries()) {
      if (t.kind === "arxiv" && haveArxiv.has(bareArxiv(t.text))) { out.push({ target: t.text, status: "skipped" }); continue; }
      const orId = t.kind === "openreview" ? openreviewId(t.text) : null;
      if (orId && haveOpenreview.has(orId)) { out.push({ target: t.text, status: "skipped" }); continue; }
      const paced = tokens.length > 1 && (t.kind === "arxiv" || t.kind === "openreview") ? t.kind : null;
      if (paced) {
        const gap = paced === "arxiv" ? ARXIV_GAP_MS : OPENREVIEW_GAP_MS;
        const last = lastStart[paced];
        let left = last === undefined ? 0 : last + gap - this.now();
        while (left > 0) {
          this.progress({ wait: Math.ceil(left / 1000), current: t.text });
          await this.sleep(Math.min(left, 1000));
          left = last! + gap - this.now();
        }
        this.progress({ wait: null });
        lastStart[paced] = this.now();
      }
      this.progress({ current: t.text });
      const result = t.kind === "arxiv" && tokens.length > 1 ? await this.one(t.text, () => this.d.api.arxivImport(t.text, root))
        : t.kind === "openreview" && tokens.length > 1 ? await this.one(t.text, () => this.d.api.openreviewImport(t.text, root))
          : await this.one(t.text, () => this.d.api.manualImport(t.text, root, extras.title || extras.authors?.length || extras.abstract
            ? { title: extras.title, authors: extras.authors, abstract: extras.abstract } : undefined, extras.snapshotPdf));
      out.push(result);
      const done = i + 1;
      const elapsed = this.now() - started;
      this.progress({ completed: done, etaMs: Math.round((elapsed / done) * (tokens.length - done)) });
    }
    this.progress({ completed: tokens.length, current: null, wait: null, etaMs: 0 });
    return out;
  }

  private async finish(root: string, outcomes: Outcome[]): Promise<void> {
    const imported = outcomes.filter((o): o is Extract<Outcome, { status: "imported" }> => o.status === "imported");
    let extraction: string | null = null;
    const ids = (list: typeof imported) => list.map((o) => o.folderPath?.split("/").filter(Boolean).pop()).filter((x): x is string => !!x);
    if (imported.length > 0) {
      this.progress({ stage: "extracting", current: null });
      for (const hasPdf of [true, false]) {
        const batch = ids(imported.filter((o) => o.hasPdf === hasPdf));
        if (batch.length === 0) continue;
        try {
          await this.d.api.reprocess(root, batch, importOptions(hasPdf), this.d.concurrency());
        } catch (err) {
          extraction = errorText(err);
        }
      }
      this.progress({ stage: "updating" });
      await this.d.reload(root).catch(() => {});
      // The titles, for the notice of a single document.
      const rows = this.d.rows();
      for (const o of imported) {
        const id = o.folderPath?.split("/").filter(Boolean).pop();
        o.title = rows.find((r) => r.id === id)?.title ?? null;
      }
    }
    // The outcomes first: the line under the field says "Done" only when none failed.
    this.store.set((s) => ({ ...s, results: outcomes.map((o) => ({ ...o })) }));
    this.progress({ stage: "done", current: null, wait: null, etaMs: 0 });
    const total = outcomes.length;
    const failed = outcomes.filter((o): o is Extract<Outcome, { status: "failed" }> => o.status === "failed");
    const skipped = outcomes.filter((o) => o.status === "skipped").length;
    const push = (n: NoticeInput) => this.d.notices.push(n);
    if (failed.length > 0) {
      const signIn = failed.some((f) => f.code === "signin-required" || /sign[ -]?in|log ?in/i.test(f.message));
      push({
        level: "error", source: "Import",
        title: `${failed.length} of ${total} import${total === 1 ? "" : "s"} failed`,
        body: failed.map(failureLine).join("\n"),
        ...(signIn ? { action: { type: "open-settings", category: "openreview" } } : {}),
      });
    }
    if (imported.length > 0) {
      const snapshotOk = imported.length === 1 && imported[0].snapshot === "captured";
      const body = snapshotOk ? SNAPSHOT_SAVED
        : imported.length === 1 && imported[0].title ? imported[0].title
          : skipped > 0 ? `${skipped} already in your library` : undefined;
      push({ level: "success", source: "Import", title: `Imported ${plural(imported.length, "document")}`, ...(body ? { body } : {}) });
      for (const o of imported) {
        if (o.snapshot && o.snapshot !== "captured") {
          push({ level: "warning", source: "Import", title: "Saved as a web link (couldn't snapshot to PDF)",
            ...(o.snapshotDetail ? { body: o.snapshotDetail } : {}), action: { type: "open-url", url: o.target } });
        }
      }
    } else if (failed.length === 0 && skipped > 0) {
      push({ level: "info", source: "Import", title: "Already in your library", system: true,
        body: skipped === 1 ? `${outcomes[0].target} is already in this library.` : `All ${skipped} are already in this library.` });
    }
    if (extraction) push({ level: "warning", source: "Import", title: "Post-import extraction failed", body: extraction });
  }
}

export const typedFileRefusalText = (path: string) =>
  `Orvanta can't read ${path.split("/").pop() || path} from a typed address: use Browse file… or drop the file here.`;

// A failed item's line in the notice: its message alone when that names it already.
function failureLine(f: { target: string; message: string }): string {
  const id = bareArxiv(f.target);
  return f.message.includes(f.target) || (id && f.message.includes(id)) ? f.message : `${f.target}: ${f.message}`;
}

// The line of a finished run: "Done" only when nothing failed.
export function finishedText(results: readonly ImportOutcome[] | null): string {
  const all = results?.length ?? 0;
  const failed = results?.filter((o) => o.status === "failed").length ?? 0;
  if (failed === 0) return STAGES.done;
  if (all === 1) return "The import failed";
  return failed === all ? `All ${all} imports failed` : `${failed} of ${all} imports failed`;
}

const STAGES: Record<ImportStage, string> = {
  resolving: "Resolving DOIs", fetching: "Fetching", extracting: "Extracting", updating: "Updating the library", done: "Done",
};

export function stageText(p: ImportProgress): string {
  if (p.stage === "fetching") return p.total > 0 ? `Fetched ${p.completed} of ${p.total}` : "Fetching";
  if (p.stage === "resolving" && p.total > 0) return `Resolving DOIs ${p.completed} of ${p.total}`;
  return STAGES[p.stage];
}

const stores = new WeakMap<object, LinkImportStore>();

// One store per window, so that a batch outlives the page that started it, and
// the Import page and the Library page share it.
export function linkImports(s: Pick<Services, "api" | "notices" | "host" | "papers" | "kv">): LinkImportStore {
  let store = stores.get(s.api);
  if (!store) {
    store = new LinkImportStore({
      api: s.api, notices: s.notices,
      channel: (on) => s.host.bridge.channel(on),
      rows: () => s.papers.store.get().rows,
      reload: (root) => s.papers.load(root, true),
      concurrency: () => readPref(s.kv, "reprocessSettings").concurrency,
    });
    stores.set(s.api, store);
  }
  return store;
}
