// The open library: choosing, opening, creating and cloning one, and its shared
// workspace state (folders, lists, shortcuts).
import { errorText, isMissingCommand, type Api, type LockAnswer, type WorkspaceAction, type WorkspaceState } from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";
import type { NoticeCentre } from "./notices";
import { migrateAnalyses } from "./analysesMigration";

export type LibraryStatus = "none" | "opening" | "open";

export interface LibraryState {
  root: string | null;
  status: LibraryStatus;
  opening: string | null;
  error: string | null;
  // Set when another running program holds the library.
  heldBy: LockAnswer["holder"] | null;
  // The library that is held, and how long ago its holder was last seen.
  held: { root: string; ageMs: number | null } | null;
  pickerOpen: boolean;
  // The picker was opened by the user from the workspace: it does not load the last library itself.
  pickerByUser: boolean;
  recent: string[];
  workspace: WorkspaceState | null;
  readOnly: boolean;
  cloneProgress: string | null;
  // A library made just now opens with the first-run questions.
  onboarding: boolean;
}

export const libraryName = (root: string) => root.replace(/\/+$/, "").split("/").pop() || root;

const ROOT_REFUSAL = " can't be a library: ";

// A folder the native side will not take as a library, said in the picker's
// words: why, and what to choose instead (the folder the picker offers among
// them). Any other failure keeps its own text.
export function libraryPlaceError(err: unknown, folder: string, offered: string | null): string {
  const text = errorText(err);
  const at = text.indexOf(ROOT_REFUSAL);
  let place = folder;
  let why: string;
  if (at > 0) {
    place = text.slice(0, at);
    why = text.slice(at + ROOT_REFUSAL.length).split(". Choose ")[0].replace(/\.$/, "");
  } else if (text.startsWith("access denied: path is a start-up, configuration or program file")) {
    why = "your programs keep their settings, start-up or program files there";
  } else if (text.startsWith("access denied: path is a protected credential location")) {
    why = "your keys and passwords are kept there";
  } else if (text.startsWith("access denied: path is a folder where your own tools look")) {
    why = "your own tools look for programs or TeX files there";
  } else if (text.startsWith("access denied: path lies in another account's home folder")) {
    why = "it lies in another account's home folder";
  } else {
    return text;
  }
  const instead = offered ? `, or a new folder in ${offered} (the one offered here)` : "";
  return `A library can't be kept in ${place}: ${why}. Choose a folder of your own, such as a Papers folder in your home folder${instead}.`;
}

export class LibraryStore {
  readonly store = new Store<LibraryState>({
    root: null, status: "none", opening: null, error: null, heldBy: null, held: null, pickerOpen: false, pickerByUser: false,
    recent: [], workspace: null, readOnly: false, cloneProgress: null, onboarding: false,
  });
  private offState: (() => void) | undefined;
  private watchId: number | null = null;
  // The root the native side reported read-only, kept apart from the store because
  // the report can come while the library is still opening.
  private readOnlyRoot: string | null = null;

  // Told as soon as a library is sure to open, so that its documents start loading.
  onOpening: ((root: string) => void) | null = null;
  // Told once a library is open, with the workspace state it opened with.
  onOpened: ((root: string, workspace: WorkspaceState) => void) | null = null;
  // Told when the index caught up with the paper folders and its documents changed.
  onIndexChanged: ((root: string) => void) | null = null;
  // Waited for before the folder watch and the index catch-up start: each walks
  // every folder of the library, and on two cores they would hold back the first
  // rows that the index as it stands can already give.
  firstRowsShown: ((root: string) => Promise<void>) | null = null;
  // Counts openings, so that an upkeep still waiting for an opening that another
  // one replaced never starts.
  private openings = 0;

  constructor(private readonly host: Host, private readonly api: Api, private readonly notices: NoticeCentre) {}

  async loadRecent(): Promise<void> {
    try {
      const listed = await this.api.recentRoots();
      let recent = Array.isArray(listed) ? listed : [];
      // The program makes the default library on its first start; until another
      // library has been opened it is the one the picker offers.
      const fallback = this.host.meta.defaultLibrary;
      if (recent.length === 0 && fallback && (await this.api.exists(fallback).catch(() => false))) recent = [fallback];
      this.store.set((s) => ({ ...s, recent }));
    } catch {
      // An unreadable settings file leaves the list empty.
    }
  }

  // The picker opens the last library by itself unless the user asked for the picker.
  async autoOpen(): Promise<void> {
    const s = this.store.get();
    if (s.pickerByUser || s.root || s.opening) return;
    // A window the user opened as a new one starts on the picker.
    if (await this.api.windowTakeFresh().catch(() => false)) return;
    if (this.store.get().root || this.store.get().opening) return;
    const seeded = this.seededRoot();
    const last = seeded ?? (await this.api.lastRoot().catch(() => null));
    if (last) await this.open(last);
  }

  private seededRoot(): string | null {
    try {
      const k = `pl:window-root::${this.host.meta.label}`;
      const v = localStorage.getItem(k);
      if (v) localStorage.removeItem(k);
      return v;
    } catch {
      return null;
    }
  }

  async open(root: string, force = false): Promise<boolean> {
    const path = root.trim().replace(/\/+$/, "") || root;
    if (!path) return false;
    this.store.set((s) => ({ ...s, opening: path, status: s.root ? s.status : "opening", error: null, heldBy: null, held: null }));
    void this.api.menuSetUniverseState("loading", path).catch(() => {});
    // Set once this window holds the library's lock: an opening that fails after
    // that lets go of it, or the library would look open elsewhere until the
    // program quits.
    let locked = false;
    try {
      if (!(await this.api.exists(path).catch(() => true))) throw `${path} does not exist (any more). Choose another folder.`;
      try {
        const lock = await this.api.lockAcquire(path, force);
        locked = lock.acquired;
        if (!lock.acquired) {
          this.store.set((s) => ({ ...s, opening: null, status: s.root ? "open" : "none", heldBy: lock.holder ?? { pid: 0, hostname: "", appVersion: "", acquiredAtMs: 0, heartbeatAtMs: 0 }, held: { root: path, ageMs: lock.heartbeatAgeMs }, error: null }));
          return false;
        }
      } catch (err) {
        if (!isMissingCommand(err)) throw err;
      }
      const previous = this.store.get().root;
      if (previous && previous !== path) await this.release(previous);
      this.onOpening?.(path);
      // Listening first: the root's owner tells a read-only root to a new subscriber
      // at once, and that notice may arrive before the subscription's answer.
      this.listenState(path);
      const workspace = await this.api.workspaceSubscribe(path);
      await this.api.setLastRoot(path).catch(() => {});
      const opening = ++this.openings;
      this.store.set((s) => ({
        ...s, root: path, status: "open", opening: null, workspace, readOnly: this.readOnlyRoot === path, pickerOpen: false, pickerByUser: false,
        error: null, heldBy: null, held: null,
      }));
      void this.api.menuSetUniverseState("open", path).catch(() => {});
      try {
        this.onOpened?.(path, workspace);
      } catch {
        // A listener's fault never stops the opening.
      }
      void this.api.menuRefreshRecent().catch(() => {});
      void this.loadRecent();
      void this.startUpkeep(path, opening);
      return true;
    } catch (err) {
      const message = libraryPlaceError(err, path, this.offeredFolder());
      if (locked && this.store.get().root !== path) await this.api.lockRelease(path).catch(() => {});
      this.store.set((s) => ({ ...s, opening: null, status: s.root ? "open" : "none", error: message }));
      void this.api.menuSetUniverseState(this.store.get().root ? "open" : "none", this.store.get().root).catch(() => {});
      return false;
    }
  }

  // After the first rows: the folder watch tells the notes tree about the notes it writes.
  private async moveOldAnalyses(root: string): Promise<void> {
    try {
      const moved = await migrateAnalyses(this.api, root);
      if (moved && moved.notes > 0) {
        this.notices.push({ level: "info", source: "Library", title: "Earlier analyses are now notes",
          body: `${moved.notes === 1 ? "One note" : `${moved.notes} notes`} in notes/migrated; the old folder was kept as analyses.bak.` });
      }
    } catch (err) {
      if (isMissingCommand(err)) return;
      this.notices.push({ level: "warning", source: "Library", key: `analyses:${root}`, title: "Earlier analyses could not be moved into notes",
        body: `They stay where they were and are moved the next time the library opens (${errorText(err)}).` });
    }
  }

  // The folder watch and the index catch-up, once the first rows are up.
  private async startUpkeep(root: string, opening: number): Promise<void> {
    await this.firstRowsShown?.(root).catch(() => {});
    if (opening !== this.openings || this.store.get().root !== root) return;
    // The folder watcher tells the pages about changes on disk ("workspace:changed").
    // It starts first: what changes while the catch-up reads the folders is told too.
    void this.host.watchWorkspace(root).then((id) => {
      if (opening === this.openings && this.store.get().root === root) this.watchId = id;
      else void this.host.unwatchWorkspace(id).catch(() => {});
    }).catch(() => {});
    await this.moveOldAnalyses(root);
    if (opening !== this.openings || this.store.get().root !== root) return;
    await this.catchUp(root);
  }

  // The index may lag behind the folders (a sync, a copy, another program): brought
  // back in step once the library is open, the documents reloaded when it changed.
  async catchUp(root: string): Promise<void> {
    try {
      const r = await this.api.reconcileIndex(root);
      if (this.store.get().root !== root) return;
      if (r.reindexed > 0 || r.relocated > 0 || r.deleted > 0 || r.backfilled > 0) this.onIndexChanged?.(root);
      if (!r.complete) {
        this.notices.push({
          level: "warning", source: "Library", key: `catch-up:${root}`,
          title: "Part of the library could not be read",
          body: `The index was brought up to date without removing anything. ${r.problem ?? ""}`.trim(),
        });
      }
      const left = r.unindexed ?? [];
      if (left.length > 0) {
        this.notices.push({
          level: "warning", source: "Library", key: `unindexed:${root}`,
          title: left.length === 1 ? "A paper was left out of the index" : `${left.length} papers were left out of the index`,
          body: unindexedText(left),
        });
      }
    } catch (err) {
      // Another window's catch-up of the same library is running: that one will do.
      if (isMissingCommand(err) || this.store.get().root !== root || /already being rebuilt/.test(errorText(err))) return;
      this.notices.push({ level: "warning", source: "Library", key: `catch-up:${root}`, title: "The index could not be brought up to date", body: errorText(err) });
    }
  }

  private listenState(root: string): void {
    this.offState?.();
    this.readOnlyRoot = null;
    const offs = [
      // The payload is [root, state].
      this.host.listen<[string, WorkspaceState]>("workspace:state-changed", (payload) => {
        if (!Array.isArray(payload) || payload[0] !== root || !payload[1] || this.store.get().root !== root) return;
        this.store.set((s) => ({ ...s, workspace: payload[1] }));
      }),
      // The payload is the root, spelled as this window subscribed to it. Every
      // window gets the notices of its own subscriptions only, but a notice of the
      // library this window just left can still be on its way.
      this.host.listen<string>("workspace:read-only", (payload) => {
        if (payload !== root) return;
        this.readOnlyRoot = root;
        if (this.store.get().root === root) this.store.set((s) => ({ ...s, readOnly: true }));
      }),
    ];
    this.offState = () => offs.forEach((off) => off());
  }

  private async release(root: string): Promise<void> {
    this.offState?.();
    if (this.watchId !== null) {
      void this.host.unwatchWorkspace(this.watchId).catch(() => {});
      this.watchId = null;
    }
    await this.api.workspaceUnsubscribe(root).catch(() => {});
    await this.api.universeClose(root).catch(() => {});
  }

  async close(): Promise<void> {
    const root = this.store.get().root;
    if (!root) return;
    await this.api.traySetTabs([]).catch(() => {});
    await this.release(root);
    this.store.set((s) => ({ ...s, root: null, status: "none", workspace: null, pickerOpen: true, pickerByUser: true }));
    void this.api.menuSetUniverseState("none", null).catch(() => {});
  }

  // Where the picker offers to make a library: the folder of the default library.
  offeredFolder(): string | null {
    const fallback = this.host.meta.defaultLibrary;
    return fallback ? fallback.replace(/\/[^/]+\/?$/, "") : null;
  }

  showPicker(open: boolean): void {
    this.store.set((s) => ({ ...s, pickerOpen: open, pickerByUser: open ? true : s.pickerByUser, error: null, heldBy: null, held: null }));
    if (open) void this.loadRecent();
  }

  // A new, empty library: the folder, a git repository in it, and the library opened.
  async create(parent: string, name: string): Promise<boolean> {
    const clean = name.trim();
    if (!clean || /[/\\]/.test(clean) || clean.startsWith(".")) {
      this.store.set((s) => ({ ...s, error: "Give the library a folder name without slashes." }));
      return false;
    }
    const root = `${parent.replace(/\/+$/, "")}/${clean}`;
    try {
      if (await this.api.exists(root).catch(() => false)) {
        // A library already lives there (its workspace state is kept): it simply opens.
        if (await this.api.hasWorkspaceState(root).catch(() => false)) return await this.open(root);
        throw `${root} already exists. Open it instead, or choose another name.`;
      }
      await this.api.ensureDir(root);
    } catch (err) {
      this.store.set((s) => ({ ...s, error: libraryPlaceError(err, root, this.offeredFolder()) }));
      return false;
    }
    const opened = await this.open(root);
    if (!opened) return false;
    // Its git repository is made once it is a library: the program's git works
    // only in libraries, never in a folder a page merely names.
    await this.api.gitInit(root).catch((err) => {
      this.notices.push({ level: "warning", source: "Library", title: "No git history for the new library", body: errorText(err) });
    });
    this.store.set((s) => ({ ...s, onboarding: true }));
    return true;
  }

  finishOnboarding(): void {
    this.store.set((s) => ({ ...s, onboarding: false }));
  }

  async clone(parent: string, url: string, folderName: string | null): Promise<boolean> {
    const repo = url.trim();
    if (!repo || /\s/.test(repo) || repo.startsWith("-")) {
      this.store.set((s) => ({ ...s, error: "Enter the address of a git repository." }));
      return false;
    }
    this.store.set((s) => ({ ...s, cloneProgress: "Starting…", error: null }));
    const channel = this.host.bridge.channel<{ phase?: string; percent?: number; message?: string; [k: string]: unknown }>((m) => {
      const text = typeof m === "string" ? m : m?.message ?? (m?.phase ? `${m.phase}${m.percent !== undefined ? ` ${m.percent}%` : ""}` : JSON.stringify(m));
      this.store.set((s) => ({ ...s, cloneProgress: String(text) }));
    });
    try {
      // A clone that git refused answers its exit code and output, not an error.
      const done = await this.api.gitClone(parent, repo, folderName?.trim() || null, channel);
      if (done.exitCode !== 0) {
        const why = done.stderr.trim().split("\n").filter(Boolean).pop() ?? `git clone exited with code ${done.exitCode}`;
        this.store.set((s) => ({ ...s, cloneProgress: null, error: `The repository could not be cloned: ${why}` }));
        return false;
      }
      this.store.set((s) => ({ ...s, cloneProgress: null }));
      return this.open(done.targetPath);
    } catch (err) {
      this.store.set((s) => ({ ...s, cloneProgress: null, error: libraryPlaceError(err, parent, this.offeredFolder()) }));
      return false;
    }
  }

  // Applies a workspace action to the local copy at once, then natively; a
  // failure fetches the native state again.
  async mutate(action: WorkspaceAction, local?: (w: WorkspaceState) => WorkspaceState): Promise<void> {
    const root = this.store.get().root;
    if (!root) return;
    if (this.store.get().readOnly) {
      this.notices.push({ level: "warning", source: "Library", title: "This library is read-only here", key: "read-only" });
      return;
    }
    if (local) this.store.set((s) => (s.workspace ? { ...s, workspace: local(s.workspace) } : s));
    try {
      const next = await this.api.workspaceMutate(root, action);
      this.store.set((s) => (s.root === root ? { ...s, workspace: next } : s));
    } catch (err) {
      console.warn("workspace mutate failed", err);
      this.notices.push({ level: "error", source: "Library", title: "The change was not saved", body: errorText(err) });
      const fresh = await this.api.workspaceSubscribe(root).catch(() => null);
      if (fresh) this.store.set((s) => ({ ...s, workspace: fresh }));
    }
  }
}

// What a catch-up could not index, one line per paper (the first few), each
// with the file and the reason the native side gave.
export function unindexedText(left: readonly { folder: string; reason: string }[], shown = 5): string {
  const lines = left.slice(0, shown).map((u) => u.reason);
  if (left.length > shown) lines.push(`… and ${left.length - shown} more.`);
  return `${lines.join("\n")}\nMend or remove the file; the next catch-up tries again.`;
}
