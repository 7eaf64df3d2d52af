// This window's side of the quick-entry bar: while the bar targets this window
// it asks for hits as the user types, and this window answers from what it
// holds (papers, the notes tree, spaces, the open boards' cards), then once
// more with the native note search after a short quiet. The bar's chosen
// action comes back through the native side and is carried out here.
import type { PaperRow } from "../bridge/api";
import type { Board } from "../formats/board";
import { boardFormat } from "../formats/board";
import {
  NOTE_SEARCH_LIMIT, NOTE_SEARCH_QUIET_MS, QE_RESULTS, QE_RUN, QE_SEARCH, QE_WINDOW, rankHits, readAction,
  type Candidate, type HitKind, type NoteSearchHit, type QuickEntryAction, type ResultsPayload,
} from "../lib/quickEntry";
import { classifyToken } from "../lib/importClassify";
import { projectSpacePath } from "../formats/latexProject";
import { parseRepoNode, REPO_FILE } from "../formats/repoNode";
import { fileDocumentStore } from "../stores/fileDocuments";
import { displayName, type EntryKind, type NoteEntry } from "../stores/notes";
import type { SpaceFile } from "../stores/spaces";
import type { Services } from "./services";

// The folder of a path below the library root ("notes/Projects"), or the
// path's folder as it stands when it is not under the root.
export function folderBelow(root: string, path: string): string {
  const r = root.replace(/\/+$/, "");
  const folder = path.replace(/\/+$/, "").replace(/\/[^/]*$/, "");
  if (folder === r) return "";
  return folder.startsWith(`${r}/`) ? folder.slice(r.length + 1) : folder;
}

export function paperCandidates(rows: readonly PaperRow[]): Candidate[] {
  return rows.map((r) => {
    const title = r.title || "Untitled document";
    return {
      kind: "paper", title, target: r.id,
      detail: [r.authors.slice(0, 2).join(", "), r.year ?? ""].filter(Boolean).join(" · "),
      search: [title, r.authors.join(" "), r.tags.join(" ")].join(" "),
    };
  });
}

const TREE_KINDS: Partial<Record<EntryKind, HitKind>> = {
  latex: "latex", note: "note", canvas: "canvas", board: "board", graph: "graph", space: "space", paperlink: "paperlink",
};

// A repository's remote as the search knows it: its address, and its short
// name ("owner/project" of "https://host/owner/project.git" or "git@host:owner/project").
export interface RepoRemote {
  url: string;
}

export function remoteShortName(url: string): string {
  const path = url.replace(/[?#].*$/, "").replace(/\/+$/, "").replace(/\.git$/i, "");
  const rest = /^[a-z][a-z0-9+.-]*:\/\/[^/]+\/(.*)$/i.exec(path)?.[1] ?? /^[^@/\s:]+@[^:]+:(.*)$/.exec(path)?.[1] ?? path;
  return rest.split("/").filter(Boolean).slice(-2).join("/");
}

export function treeCandidates(root: string, tree: readonly NoteEntry[] | null, remotes: ReadonlyMap<string, RepoRemote> = new Map()): Candidate[] {
  const out: Candidate[] = [];
  const walk = (entries: readonly NoteEntry[]) => {
    for (const e of entries) {
      if (e.repo) {
        // A repository is one item: the clone inside it is not the library's.
        const folder = folderBelow(root, e.path);
        const remote = remotes.get(e.path);
        const search = [e.name, folder, ...(remote ? [remoteShortName(remote.url), remote.url] : [])].join(" ");
        out.push({ kind: "repo", title: e.name, detail: remote ? remoteShortName(remote.url) || folder : folder, target: e.path, search });
        continue;
      }
      if (e.children) walk(e.children);
      const kind = TREE_KINDS[e.kind];
      if (!kind) continue;
      const title = displayName(e);
      const folder = folderBelow(root, e.path);
      out.push({ kind, title, detail: folder, target: e.path, search: `${title} ${folder}` });
    }
  };
  walk(tree ?? []);
  return out;
}

// Spaces by the name their file gives them, which the tree does not know.
export function spaceCandidates(root: string, files: readonly SpaceFile[]): Candidate[] {
  return files.map((f) => {
    const folder = folderBelow(root, f.path);
    return { kind: "space", title: f.name, detail: folder, target: f.path, search: `${f.name} ${folder}` };
  });
}

// The cards still to do on the boards this window has open.
export function cardCandidates(boards: readonly { path: string; doc: Board | null }[]): Candidate[] {
  const out: Candidate[] = [];
  for (const { path, doc } of boards) {
    for (const column of doc?.columns ?? []) {
      for (const card of column.cards) {
        if (card.done) continue;
        out.push({
          kind: "card", title: card.title, detail: `${doc!.name} · ${column.title}`,
          target: `${path}#${card.id}`, search: `${card.title} ${doc!.name} ${column.title}`,
        });
      }
    }
  }
  return out;
}

// The research assistant's conversations, by their titles.
export function chatCandidates(threads: readonly { id: string; title: string }[]): Candidate[] {
  return threads.map((t) => {
    const title = t.title || "New conversation";
    return { kind: "chat", title, detail: "Conversation", target: t.id, search: title };
  });
}

export interface QuickEntryPort {
  // The open library of this window, or null.
  root(): string | null;
  candidates(root: string): Candidate[];
  notesSearch(root: string, query: string, limit: number): Promise<NoteSearchHit[]>;
  answer(payload: ResultsPayload): Promise<unknown>;
  listen<T>(event: string, handler: (payload: T) => void): () => void;
  run(action: QuickEntryAction, root: string): void;
}

// Answers the bar's searches while this window has a library open. Every
// search answers at once from memory; the note search follows only after
// NOTE_SEARCH_QUIET_MS without a newer one, and its answer is dropped when a
// newer search came meanwhile.
export function installQuickEntryTarget(port: QuickEntryPort): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let latest = -1;
  const send = (payload: ResultsPayload) => {
    port.answer(payload).catch((err: unknown) => console.warn("[quick entry] couldn't answer the bar:", err));
  };
  const offSearch = port.listen<unknown>(QE_SEARCH, (p) => {
    const v = p as { query?: unknown; seq?: unknown } | null;
    if (!v || typeof v.query !== "string" || typeof v.seq !== "number") return;
    const root = port.root();
    if (!root) return;
    const { query, seq } = v;
    latest = seq;
    clearTimeout(timer);
    const candidates = port.candidates(root);
    send({ seq, hits: rankHits(query, candidates) });
    if (!query.trim()) return;
    timer = setTimeout(() => {
      void port.notesSearch(root, query.trim(), NOTE_SEARCH_LIMIT).then((notes) => {
        if (seq !== latest || port.root() !== root) return;
        send({ seq, hits: rankHits(query, port.candidates(root), notes) });
      }, (err: unknown) => console.warn("[quick entry] note search failed:", err));
    }, NOTE_SEARCH_QUIET_MS);
  });
  const offRun = port.listen<unknown>(QE_RUN, (p) => {
    const action = readAction(p);
    const root = port.root();
    if (action && root) port.run(action, root);
  });
  return () => {
    clearTimeout(timer);
    offSearch();
    offRun();
  };
}

const ENTRY_KINDS: Partial<Record<HitKind, EntryKind>> = {
  latex: "latex", note: "note", canvas: "canvas", board: "board", graph: "graph", space: "space", paperlink: "paperlink",
};

// Carries out the bar's action in this window.
export function runQuickEntryAction(s: Services, action: QuickEntryAction): void {
  switch (action.kind) {
    case "search":
      s.tabs.open("home", "papers");
      s.ui.set((u) => ({ ...u, librarySearchSeed: action.query, focusSearch: u.focusSearch + 1 }));
      return;
    case "import": {
      // Submitted without the user seeing the import bar, so only what the
      // import recognises goes in; anything else is named, not fetched.
      const all = action.text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
      const lines = all.filter((l) => classifyToken(l) !== "unknown");
      const skipped = all.filter((l) => classifyToken(l) === "unknown");
      if (skipped.length) {
        s.notices.push({ level: "warning", source: "Import", title: skipped.length === 1 ? "One line wasn't imported" : `${skipped.length} lines weren't imported`,
          body: `Not an identifier or link the import knows: ${skipped.slice(0, 3).join(", ")}${skipped.length > 3 ? ", …" : ""}` });
      }
      if (!lines.length) return;
      s.tabs.open("home", "papers");
      s.ui.set((u) => ({ ...u, importSeed: { lines, at: Date.now() } }));
      return;
    }
    case "openItem": {
      const kind = action.itemKind;
      if (kind === "paper") return s.tabs.open("paper", action.target);
      // A repository opens its space, a conversation the research assistant.
      if (kind === "repo") return s.tabs.open("space", projectSpacePath(action.target));
      if (kind === "chat") {
        s.tabs.open("research-assistant", "main");
        s.assistant.selectThread(action.target);
        return;
      }
      // A card opens its board.
      if (kind === "card") return s.tabs.open("kanban", action.target.replace(/#[^#/]*$/, ""));
      const entry = ENTRY_KINDS[kind as HitKind];
      if (entry) {
        void s.notes.openEntry({ path: action.target, kind: entry });
        return;
      }
      s.notices.push({ level: "warning", source: "Quick entry", title: "That item can't be opened here", body: `Items of the kind "${kind}" have no page in this window.` });
      return;
    }
    case "ask": {
      // The question goes to the research assistant as a conversation of its
      // own; one already being answered is not cut short.
      const question = action.text.trim();
      if (!question) return;
      s.tabs.open("research-assistant", "main");
      if (s.assistant.busy()) {
        s.notices.push({ level: "warning", source: "Quick entry", title: "The assistant is still answering",
          body: "Your question wasn't sent. Ask it again when the current answer is done." });
        return;
      }
      s.assistant.newThread();
      void s.assistant.send(question);
      return;
    }
  }
}

// The remotes of the tree's repositories, read from their files once each and
// kept: a search finds a repository by its remote from the answer after the read.
function repoRemotes(s: Services): (tree: readonly NoteEntry[] | null) => ReadonlyMap<string, RepoRemote> {
  const known = new Map<string, RepoRemote>();
  const asked = new Set<string>();
  const walk = (entries: readonly NoteEntry[], out: string[]) => {
    for (const e of entries) {
      if (e.repo) out.push(e.path);
      else if (e.children) walk(e.children, out);
    }
    return out;
  };
  return (tree) => {
    for (const folder of walk(tree ?? [], [])) {
      if (asked.has(folder)) continue;
      asked.add(folder);
      const file = `${folder}/${REPO_FILE}`;
      void s.api.readText(file).then((text) => { known.set(folder, { url: parseRepoNode(text, file).url }); })
        .catch((err: unknown) => console.warn("[quick entry] couldn't read a repository's remote:", err));
    }
    return known;
  };
}

export function quickEntryPort(s: Services): QuickEntryPort {
  const remotes = repoRemotes(s);
  return {
    root: () => {
      const l = s.library.store.get();
      return l.status === "open" ? l.root : null;
    },
    candidates: (root) => {
      const boards = fileDocumentStore(s, boardFormat);
      return [
        ...paperCandidates(s.papers.store.get().rows),
        ...treeCandidates(root, s.notes.store.get().tree, remotes(s.notes.store.get().tree)),
        ...spaceCandidates(root, s.spaces.store.get().files),
        ...cardCandidates(boards.paths().map((path) => ({ path, doc: boards.state(path).get().doc }))),
        ...chatCandidates(s.assistant.store.get().threads),
      ];
    },
    notesSearch: async (root, query, limit) => (await s.host.commands.notesSearch({ args: { rootPath: root, query, limit } })).hits,
    answer: (payload) => s.host.bridge.emitTo(QE_WINDOW, QE_RESULTS, payload),
    listen: (event, handler) => s.host.listen(event, handler),
    run: (action) => runQuickEntryAction(s, action),
  };
}
