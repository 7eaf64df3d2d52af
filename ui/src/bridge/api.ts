// Typed calls of the native commands that the pages use, with their answer
// shapes. Stores are the only callers.
import type { Host } from "../host";
import type {
  SubmitFeedbackArgs,
  AccountBrowserSignInAnswer,
  AttachmentsAddAnswer,
  AuthorsListAnswer,
  FsListDirTreeAnswer,
  PaperGetAnswer,
  PaperGetConnectionsAnswer,
  MigrateSidecarsToIndexAnswer,
  NotesSearchAnswer,
  NotionImportArgs,
  NotionImportAnswer,
  ObsidianImportArgs,
  ObsidianImportAnswer,
  PaperDeletePreviewAnswer,
  ReconcileIndexAnswer,
  DbMigrationStatusAnswer,
  PapersListAnswer,
  PapersSearchFtsAnswer,
  PipelineReprocessBatchArgs,
  TaskListAnswer,
  UniverseLockAcquireAnswer,
  WorkspaceMutateArgs,
  WorkspaceSubscribeAnswer,
  UniverseSettingsGetAnswer,
  ZoteroImportAnswer,
  ZoteroImportArgs,
  ZoteroPushWebAnswer,
  ZoteroPushWebArgs,
  ZoteroSyncAnswer,
  ZoteroSyncArgs,
  ZoteroSyncStatusAnswer,
  ZoteroTestWebAnswer,
} from "./generated/nativeCommands";
import type {
  UniverseGitMergeResolvedArgs,
  UniverseSettingsSetArgs,
} from "./generated/nativeCommands";
import type { Channel } from "./transport";

export type CatalogueSource = "arxiv" | "openalex" | "crossref" | "semantic_scholar";
export type CatalogueHit = import("./generated/nativeCommands").ArxivSearchAnswer[number];

export type UniverseSettingsPatch = UniverseSettingsSetArgs["args"]["settings"];
export type FileResolution = UniverseGitMergeResolvedArgs["args"]["resolutions"][number];

export type PaperRow = PapersListAnswer[number];

// What a catalogue or feed row showed of a paper: a paper added from the row by
// its DOI alone keeps it when no catalogue can be asked for more.
export interface RowMetadata {
  title?: string | null;
  authors?: readonly string[];
  abstract?: string | null;
  year?: number | null;
  // An ISO date (YYYY-MM-DD), or its year or month alone.
  published?: string | null;
  venue?: string | null;
}

export function rowArgs(row?: RowMetadata): { title?: string; authors?: string[]; abstract?: string; published?: string; venue?: string } {
  if (!row) return {};
  const out: { title?: string; authors?: string[]; abstract?: string; published?: string; venue?: string } = {};
  if (row.title?.trim()) out.title = row.title.trim();
  const authors = (row.authors ?? []).map((a) => a.trim()).filter(Boolean);
  if (authors.length) out.authors = authors;
  if (row.abstract?.trim()) out.abstract = row.abstract.trim();
  const date = row.published?.trim().match(/^\d{4}(-\d{2}(-\d{2})?)?/)?.[0];
  if (date) out.published = date;
  else if (row.year && Number.isInteger(row.year) && row.year >= 1000 && row.year <= 9999) out.published = String(row.year);
  if (row.venue?.trim()) out.venue = row.venue.trim();
  return out;
}

// The window's report for the shared menu bar, keyed by menu item ids.
export interface MenuWindowState {
  shortcuts?: Record<string, string>;
  available?: Record<string, boolean>;
  checked?: Record<string, boolean>;
  export?: { id: string; label: string }[];
}

// One node of the native menu as the snapshot gives it.
export type MenuNode =
  | { kind: "item"; id: string; label: string; enabled: boolean; accelerator: string | null; shortcut: string | null }
  | { kind: "check"; id: string; label: string; enabled: boolean; checked: boolean; accelerator: string | null; shortcut: string | null }
  | { kind: "submenu"; id: string; label: string; enabled: boolean; items: MenuNode[] }
  | { kind: "separator" }
  | { kind: "native"; label: string };

export type ObsidianImportRequest = ObsidianImportArgs["args"];
export type NotionImportRequest = NotionImportArgs["args"];
export type NoteImportResult = ObsidianImportAnswer | NotionImportAnswer;
export type ImportIssue = ObsidianImportAnswer["issues"][number];
export type ReconcileReport = ReconcileIndexAnswer;
export type MigrationProgress = MigrateSidecarsToIndexAnswer;
export type MigrationStatusRow = DbMigrationStatusAnswer[number];
// A note import's progress message on its channel.
export interface NoteImportProgress {
  jobId: number;
  phase: "scan" | "transform" | "done";
  completed: number;
  total: number;
  currentPath: string | null;
}

export interface PaperFilter {
  tag?: string | null;
  author?: string | null;
  year?: number | null;
}

export type PaperHit = PapersSearchFtsAnswer[number];

export type NoteHit = NotesSearchAnswer["hits"][number];

// What deleting a paper touches: its folder, the citations to and from it, and
// the other papers whose manual links name it.
export type DeletePreview = PaperDeletePreviewAnswer;

export type AuthorListRow = AuthorsListAnswer[number];

// The steps of the per-paper processing; the native side takes every one as
// given, so each is named.
export interface ReprocessOptions {
  text: boolean;
  figures: boolean;
  references: boolean;
  crossref: boolean;
  openalex: boolean;
  autoTag: boolean;
  downloadSource: boolean;
  compress: boolean;
}

export type LockAnswer = UniverseLockAcquireAnswer;

export type UniverseSettings = UniverseSettingsGetAnswer;
export type ZoteroImportReport = ZoteroImportAnswer;
export type ZoteroPushResult = ZoteroPushWebAnswer;
export type ZoteroSyncRequest = ZoteroSyncArgs["args"];
export type ZoteroSyncResult = ZoteroSyncAnswer;
export type ZoteroSyncStatus = ZoteroSyncStatusAnswer;
export type ZoteroTestResult = ZoteroTestWebAnswer;
// One progress message of a Zotero import.
export interface ZoteroProgress {
  batchId: number;
  phase: "fetch" | "items" | "collections" | "done" | string;
  completed: number;
  total: number;
  currentTitle: string | null;
}

// What the browser sign-in hands back for the token exchange.
export type SignInGrant = AccountBrowserSignInAnswer;

// A library root's workspace state (`paperloom.json`), as subscribing and every
// workspace action answer it.
export type WorkspaceState = WorkspaceSubscribeAnswer;

export type DocumentList = WorkspaceState["lists"][number];

export type SpaceFolder = WorkspaceState["folders"][number];

export type TaskSnapshot = TaskListAnswer[number];

export interface ProgressEvent {
  batchId: number;
  phase: string;
  paperId: string | null;
  completed: number;
  total: number;
}

export type TreeNode = NonNullable<FsListDirTreeAnswer>;

// A document as `paper_get` gives it.
export type PaperFull = NonNullable<PaperGetAnswer>;

// One entry of a paper's attachments.json, as every attachments_* command gives it.
export type Attachment = AttachmentsAddAnswer;
export type AttachmentKind = Attachment["kind"];

// A citation edge leaves out the library paper, the label and the year it lacks.
export type PaperConnections = PaperGetConnectionsAnswer;
export type ConnectionEdge = PaperConnections["outgoing"][number];

// One change of the workspace state, as the native actions module reads it.
export type WorkspaceAction = WorkspaceMutateArgs["action"];

// The native record of the steps; a step added there fails the type check here.
const reprocessOptionsMatchTheNativeRecord = (o: ReprocessOptions): PipelineReprocessBatchArgs["args"]["options"] => o;
void reprocessOptionsMatchTheNativeRecord;

// A command that the native side does not offer (yet) answers this text.
export const isMissingCommand = (err: unknown) => typeof err === "string" && /^Command \S+ not found$/.test(err);

export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

export function api(host: Host) {
  const c = host.commands;
  return {
    paperGet: (rootPath: string, paperId: string) => c.paperGet({ args: { rootPath, paperId } }),
    paperConnections: (rootPath: string, paperId: string) => c.paperGetConnections({ args: { rootPath, paperId } }),
    attachmentsList: (folderPath: string) => c.attachmentsList({ folderPath }),
    attachmentsAdd: (folderPath: string, kind: AttachmentKind, source: { localPath?: string; url?: string }, title: string | null, makeMain: boolean) =>
      c.attachmentsAdd({ args: { folderPath, kind, localPath: source.localPath ?? null, url: source.url ?? null, title, makeMain } }),
    attachmentsRemove: (folderPath: string, attachmentId: string) => c.attachmentsRemove({ args: { folderPath, attachmentId } }),
    attachmentsSetMain: (folderPath: string, attachmentId: string) => c.attachmentsSetMain({ args: { folderPath, attachmentId } }),
    attachmentsReorder: (folderPath: string, orderedIds: string[]) => c.attachmentsReorder({ args: { folderPath, orderedIds } }),
    attachmentsReplaceFile: (folderPath: string, attachmentId: string, localPath: string) =>
      c.attachmentsReplaceFile({ args: { folderPath, attachmentId, localPath } }),
    paperAttachArxiv: (rootPath: string, paperId: string, urlOrId: string) => c.paperAttachArxiv({ args: { rootPath, paperId, urlOrId } }),
    paperAttachOpenreview: (rootPath: string, paperId: string, urlOrId: string) => c.paperAttachOpenreview({ args: { rootPath, paperId, urlOrId } }),
    attachmentsRename: (folderPath: string, attachmentId: string, title: string | null) =>
      c.attachmentsRename({ args: { folderPath, attachmentId, title } }),
    fsWatch: (filePath: string) => c.fsWatch<number>({ filePath }),
    fsUnwatch: (id: number) => c.fsUnwatch<null>({ id }),
    pdfExtractText: (path: string) => c.pdfExtractText<string>({ path }),
    ocrDocument: (rootPath: string, paperId: string) => c.ocrDocument({ args: { rootPath, paperId } }),
    readBinary: (filePath: string) => host.readBinary(filePath),
    // The page preview cache: a get answers raw bytes (1 and the image, or 0 and
    // the key to store it under); a put takes the image as the raw body.
    previewCacheGet: (sourcePath: string, variant: string) => host.invoke<Uint8Array>("preview_cache_get", { sourcePath, variant }),
    previewCachePut: (key: string, image: Uint8Array) => host.bridge.invokeBytes<null>("preview_cache_put", image, { "x-preview-key": key }),
    emitToWindows: (event: string, payload: unknown) => host.bridge.emit(event, payload),
    papersList: (rootPath: string, page: number, pageSize: number, filter?: PaperFilter, afterId?: string) =>
      c.papersList({ args: { rootPath, page, pageSize, ...(filter ? { filter } : {}), ...(afterId !== undefined ? { afterId } : {}) } }),
    papersSearchFts: (rootPath: string, query: string, limit = 200, tag: string | null = null) =>
      c.papersSearchFts({ args: { rootPath, query, limit, tag, anyWords: false } }),
    papersSearchPage: (rootPath: string, query: string, offset: number, limit: number, tag: string | null = null, searchKey: string | null = null, snippets: number | null = null) =>
      c.papersSearchPage({ args: { rootPath, query, offset, limit, tag, anyWords: false, searchKey, snippets } }),
    notesSearch: (rootPath: string, query: string) => c.notesSearch({ args: { rootPath, query, limit: 50 } }),
    paperDeletePreview: (rootPath: string, paperId: string) => c.paperDeletePreview({ args: { rootPath, paperId } }),
    paperDelete: (rootPath: string, paperId: string) => c.paperDelete({ args: { rootPath, paperId } }),
    arxivImport: (urlOrId: string, parentDir: string) => c.arxivImport({ urlOrId, parentDir }),
    manualImport: (urlOrId: string, parentDir: string, row?: RowMetadata, snapshotPdf?: boolean) =>
      c.manualImport({ args: { urlOrId, parentDir, ...rowArgs(row), ...(snapshotPdf ? { snapshotPdf: true } : {}) } }),
    manualImportLocalPdf: (localPath: string, parentDir: string, extras: { title?: string; authors?: string[]; abstract?: string } = {}) =>
      c.manualImportLocalPdf({ args: { localPath, parentDir, ...rowArgs(extras) } }),
    openreviewImport: (urlOrId: string, parentDir: string) => c.openreviewImport({ urlOrId, parentDir }),
    resolveDois: (rootPath: string, dois: string[], channel: unknown) => c.resolveDoisForImport({ channel: channel as never, args: { rootPath, dois } }),
    // A dropped file's bytes, written to a staging folder of its own: answers its path.
    stageDroppedFile: (name: string, dataBase64: string) => c.fsStageDroppedFile({ name, dataBase64 }),
    selectFile: (filters: { name: string; extensions: string[] }[]) => c.dialogSelectFile({ filters }),
    paperSetAuthors: (rootPath: string, paperId: string, authors: string[]) => c.paperSetAuthors({ args: { rootPath, paperId, authors } }),
    windowTakeFresh: () => c.windowTakeFresh(),
    quickActionTakePending: () => c.quickActionTakePending(),
    incomingShareTakePending: () => c.incomingShareTakePending<({ kind: "text"; text: string } | { kind: "file"; path: string })[]>(),
    reprocess: (rootPath: string, paperIds: string[] | null, options: ReprocessOptions, concurrency?: number) =>
      c.pipelineReprocessBatch({ args: { rootPath, paperIds, options, ...(concurrency === undefined ? {} : { concurrency }) } }),
    authorsList: (rootPath: string) => c.authorsList({ args: { rootPath } }),
    authorGet: (rootPath: string, authorId: string) => c.authorGet({ args: { rootPath, authorId } }),
    authorPapers: (rootPath: string, authorId: string) => c.authorPapers({ args: { rootPath, authorId } }),
    authorAnomalies: (rootPath: string) => c.authorAnomalies({ args: { rootPath } }),
    authorMerge: (rootPath: string, keepId: string, mergeId: string) => c.authorMerge({ args: { rootPath, keepId, mergeId } }),
    authorDelete: (rootPath: string, authorId: string) => c.authorDelete({ args: { rootPath, authorId } }),
    recentRoots: () => c.appGetRecentRoots(),
    lastRoot: () => c.appGetLastRoot(),
    setLastRoot: (rootPath: string) => c.appSetLastRoot({ rootPath }),
    hasWorkspaceState: (rootPath: string) => c.appHasWorkspaceState({ rootPath }),
    documentsDir: () => c.appDocumentsDir(),
    pickFolder: () => c.universePickFolder(),
    selectFolder: () => c.dialogSelectFolder<string | null>(),
    // A repository on this computer, granted as a source of git history only.
    selectRepository: () => c.dialogSelectRepository<string | null>(),
    lockAcquire: (rootPath: string, force: boolean) => c.universeLockAcquire({ rootPath, force }),
    universeClose: (rootPath: string) => c.universeClose({ rootPath }),
    lockRelease: (rootPath: string) => c.universeLockRelease({ rootPath }),
    workspaceSubscribe: (rootPath: string) => c.workspaceSubscribe({ rootPath }),
    workspaceUnsubscribe: (rootPath: string) => c.workspaceUnsubscribe({ rootPath }),
    workspaceMutate: (rootPath: string, action: WorkspaceAction) => c.workspaceMutate({ rootPath, action }),
    ensureDir: (dirPath: string) => c.fsEnsureDir({ dirPath }),
    exists: (filePath: string) => c.fsExists({ filePath }),
    readText: (filePath: string) => c.fsReadText({ filePath }),
    writeText: (filePath: string, contents: string) => c.fsWriteText({ filePath, contents }),
    listTree: (rootPath: string) => c.fsListDirTree({ rootPath, opts: { maxDepth: 1, includeHidden: false } }),
    // A folder's entries with their own entries, hidden ones too: a LaTeX
    // project among them is told by its space file.
    listFolderEntries: (rootPath: string) => c.fsListDirTree({ rootPath, opts: { maxDepth: 2, includeHidden: true } }),
    createFile: (filePath: string) => c.fsCreateFile({ filePath }),
    createDir: (dirPath: string) => c.fsCreateDir({ dirPath }),
    rename: (oldPath: string, newPath: string) => c.fsRename({ oldPath, newPath }),
    trash: (targetPath: string) => c.fsTrash({ targetPath }),
    listTreeDeep: (rootPath: string, maxDepth: number) => c.fsListDirTree({ rootPath, opts: { maxDepth, includeHidden: false } }),
    // The notes tree, hidden files included so that folder orders are seen.
    dirTree: (rootPath: string) => c.fsListDirTree({ rootPath, opts: { maxDepth: 8, maxEntries: 5000, ignoreDirs: [".git", "node_modules", ".paperloom"], includeHidden: false } }),
    notesTree: (rootPath: string) => c.fsListDirTree({ rootPath, opts: { maxDepth: 16, includeHidden: true } }),
    watchFile: (filePath: string) => c.fsWatch({ filePath }),
    unwatchFile: (id: number) => c.fsUnwatch({ id }),
    // Path to data URL, for the images of a note that could be read.
    inlineAssets: (paths: string[]) => c.notesInlineAssets({ paths }),
    gitInit: (cwd: string) => c.gitInit({ cwd }),
    // The git widget: a folder's repository, its status kept current through a channel.
    gitRepoDiscover: (cwd: string) => c.gitRepoDiscover({ cwd }),
    gitStatusSubscribe: (cwd: string, channel: Channel<never>) => c.gitStatusSubscribe({ cwd, channel }),
    gitStatusUnsubscribe: (subId: number) => c.gitStatusUnsubscribe({ subId }),
    gitStatusRefresh: (cwd: string) => c.gitStatusRefresh({ cwd }),
    gitExec: (cwd: string, args: string[]) => c.gitExec({ cwd, args }),
    gitCommitAll: (cwd: string, message: string) => c.gitCommitAll({ cwd, message }),
    gitPush: (cwd: string) => c.gitPush({ cwd }),
    gitSafeDirectoryAdd: (path: string) => c.gitSafeDirectoryAdd({ path }),
    gitPull: (cwd: string) => c.gitPull({ cwd }),
    // A file as the last commit holds it (its path from the repository's top).
    gitShowHead: (cwd: string, path: string) => c.gitShowHead({ cwd, path }),
    // The repository's files alone, without git's history, for example into a paper's folder.
    gitCloneNoHistory: (destDir: string, repoUrl: string, folderName: string) => c.gitCloneNoHistory({ destDir, repoUrl, folderName }),
    gitClone: (destDir: string, repoUrl: string, folderName: string | null, progress: Channel<never>) =>
      c.gitClone({ destDir, repoUrl, folderName, shallow: false, progress }),
    syncStatus: (rootPath: string, peerHeads: string[]) =>
      c.universeGitSyncStatus({ args: { rootPath, peerHeads } }),
    autocommitNow: (rootPath: string) => c.universeGitAutocommitNow({ args: { rootPath } }),
    deviceHostName: () => c.deviceHostName(),
    setRemote: (rootPath: string, url: string, name = "origin") => c.universeGitSetRemote({ args: { rootPath, name, url } }),
    taskList: () => c.taskList(),
    taskCancel: (id: string) => c.taskCancel({ id }),
    getPrefs: () => c.appGetPrefs(),
    setPrefs: (prefsJson: string) => c.appSetPrefs({ prefsJson }),
    secretGet: (key: string) => c.secretStoreGet({ key }),
    secretSet: (key: string, value: string) => c.secretStoreSet({ key, value }),
    secretDelete: (key: string) => c.secretStoreDelete({ key }),
    httpFetch: (url: string, init: { method?: string; headers?: Record<string, string>; body?: string }) =>
      c.httpFetch({ url, init }),
    browserSignIn: (siteUrl: string) => c.accountBrowserSignIn({ site: siteUrl }),
    cancelBrowserSignIn: () => c.accountCancelBrowserSignIn(),
    openExternal: (url: string) => host.invoke<null>("shell_open_external", { url }),
    // A page that belongs with the document (its DOI, arXiv or OpenReview page), in
    // a window of the application where the platform has one, else the browser.
    openInAppWindow: (url: string) => c.shellOpenInAppWindow<null>({ url }),
    // A link of an embedded web page, in the application's own browser where the
    // platform has one, else the system's.
    openInAppBrowser: (url: string) => c.shellOpenInAppBrowser<null>({ url }),
    // Discovery: one fused search of several catalogues, and the research feeds.
    discover: (args: import("./generated/nativeCommands").DiscoverArgs["args"]) => c.discover({ args }),
    feedArxivNew: (args: import("./generated/nativeCommands").FeedArxivNewArgs["args"]) => c.feedArxivNew({ args }),
    feedHackernews: (args: import("./generated/nativeCommands").FeedHackernewsArgs["args"]) => c.feedHackernews({ args }),
    recommendByCocitation: (args: import("./generated/nativeCommands").RecommendByCocitationArgs["args"]) => c.recommendByCocitation({ args }),
    recommendByCitationChasing: (args: import("./generated/nativeCommands").RecommendByCitationChasingArgs["args"]) => c.recommendByCitationChasing({ args }),
    recommendByRelatedWorks: (args: import("./generated/nativeCommands").RecommendByRelatedWorksArgs["args"]) => c.recommendByRelatedWorks({ args }),
    topicSearch: (rootPath: string, query: string) => c.topicSearch({ args: { rootPath, query } }),
    topicDetails: (rootPath: string, topicId: string) => c.topicDetails({ args: { rootPath, topicId } }),
    feedOpenalexRising: (args: import("./generated/nativeCommands").FeedOpenalexRisingArgs["args"]) => c.feedOpenalexRising({ args }),
    epoCheckCredentials: (consumerKey: string, consumerSecret: string) => c.epoCheckCredentials({ args: { consumerKey, consumerSecret } }),
    openalexAuthorWorks: (rootPath: string, name: string, dois: string[], limit: number) =>
      c.openalexAuthorWorks({ args: { rootPath, name, dois, sort: null, limit } }),
    libraryTopics: (rootPath: string) => c.libraryTopics({ args: { rootPath } }),
    feedEuropepmc: (args: import("./generated/nativeCommands").FeedEuropepmcArgs["args"]) => c.feedEuropepmc({ args }),
    feedHuggingface: (args: import("./generated/nativeCommands").FeedHuggingfaceArgs["args"]) => c.feedHuggingface({ args }),
    // alphaXiv: its lists and the account's folders.
    alphaxivFeed: (args: import("./generated/nativeCommands").AlphaxivFeedArgs["args"]) => c.alphaxivFeed({ args }),
    alphaxivFolders: () => c.alphaxivFolders(),
    alphaxivSavePapers: (paperIds: string[], folderId: string | null) => c.alphaxivSavePapers({ change: { paperIds, folderId } }),
    alphaxivRemovePapers: (paperIds: string[], folderId: string) => c.alphaxivRemovePapers({ change: { paperIds, folderId } }),
    alphaxivPaper: (paperId: string) => c.alphaxivPaper({ args: { paperId } }),
    alphaxivSearch: (query: string, limit: number) => c.alphaxivSearch({ args: { query, limit } }),
    zoteroDefaultDataDir: () => c.zoteroDefaultDataDir(),
    zoteroImport: (args: ZoteroImportArgs["args"], progress: Channel<never>) => c.zoteroImport({ channel: progress, args }),
    zoteroSync: (args: ZoteroSyncArgs["args"], progress: Channel<never>, background: boolean) =>
      c.zoteroSync({ channel: progress, args, background }),
    zoteroSyncStatus: (rootPath: string) => c.zoteroSyncStatus({ args: { rootPath } }),
    zoteroSyncSetCollectionFolders: (rootPath: string, folders: Record<string, string>) =>
      c.zoteroSyncSetCollectionFolders({ args: { rootPath, folders } }),
    zoteroTestLocal: (dataDir: string) => c.zoteroTestLocal({ args: { dataDir } }),
    zoteroTestWeb: (userId: string, apiKey: string) => c.zoteroTestWeb({ args: { userId, apiKey } }),
    zoteroConnectorPing: () => c.zoteroLocalConnectorPing(),
    zoteroPush: (target: "web" | "local", args: ZoteroPushWebArgs["args"]) =>
      target === "web" ? c.zoteroPushWeb({ args }) : c.zoteroPushLocal({ args }),
    hasPasscode: () => c.applockHasPasscode(),
    verifyPasscode: (passcode: string) => c.applockVerifyPasscode({ passcode }),
    biometricAuthenticate: (reason: string) => c.applockBiometricAuthenticate({ reason }),
    updaterCheck: (endpoint: string) => c.updaterCheck({ endpoint }),
    menuSetUniverseState: (status: "none" | "loading" | "open", rootPath: string | null) =>
      c.menuSetUniverseState<null>({ status, rootPath }),
    menuSetWindowState: (state: MenuWindowState) => c.menuSetWindowState<null>({ state }),
    menuSnapshot: () => c.menuSnapshot<MenuNode[]>(),
    menuInvoke: (id: string) => c.menuInvoke<null>({ id }),
    laserSetActive: (active: boolean) => c.laserSetActive<boolean>({ active }),
    zoomSetLevel: (level: number) => c.zoomSetLevel<number>({ level }),
    // Where the page draws its maximize caption button, for the window's own
    // hit testing (null: it draws none now).
    windowSetMaximizeButtonRect: (rect: { x: number; y: number; width: number; height: number } | null) =>
      c.windowSetMaximizeButtonRect<null>(rect ? { rect } : {}),
    menuRefreshRecent: () => c.menuRefreshRecent<null>(),
    // The shell brings the calling window forward.
    quickEntryRaise: () => c.quickEntryRaise(),
    traySetTabs: (tabs: { id: string; title: string; active: boolean }[]) => c.traySetTabs<null>({ tabs }),
    crashReportTakePrevious: () => c.crashReportTakePrevious(),
    submitFeedback: (args: SubmitFeedbackArgs["args"]) => c.submitFeedback({ args }),
    // The queue reads the event under `args` as {eventType, props}.
    analyticsEmit: (eventType: string, props: Record<string, unknown>) => c.analyticsEmit({ args: { eventType, props } }),
    analyticsPurge: () => c.analyticsPurge(),
    analyticsFlushNow: () => c.analyticsFlushNow(),
    updaterDownload: () => c.updaterDownload(),
    updaterInstall: () => c.updaterInstall(),
    updaterClearCache: () => c.updaterClearCache(),
    updateServerDefaultUrl: () => c.updateServerDefaultUrl(),
    systemProfile: () => c.systemProfile(),
    appMemoryUsage: () => c.appMemoryUsage(),
    selectFiles: () => c.dialogSelectFiles(),
    setSessionToken: (token: string | null, siteUrl: string | null) => c.setSessionToken({ token, siteUrl }),
    analyticsSetEndpoint: (siteUrl: string | null, apiKey: string | null, appVersion: string, platform: string) =>
      c.analyticsSetEndpoint<null>({ siteUrl, apiKey, appVersion, platform }),
    openSeededWindow: (seeds: { key: string; value: string; appendLabel: boolean }[]) => c.appOpenSeededWindow({ seeds }),
    openNewWindow: () => c.appOpenNewWindow(),
    // Note imports and index upkeep.
    obsidianImport: (args: ObsidianImportArgs["args"], channel: Channel<never>) => c.obsidianImport({ channel, args }),
    notionImport: (args: NotionImportArgs["args"], channel: Channel<never>) => c.notionImport({ channel, args }),
    reconcileIndex: (rootPath: string) => c.reconcileIndex({ rootPath }),
    rebuildIndex: (rootPath: string, clean: boolean) => c.migrateSidecarsToIndex({ args: { rootPath, clean } }),
    migrateMetadataYaml: (rootPath: string) => c.migrateMetadataYamlV1({ rootPath }),
    migrateCommentToNotes: (rootPath: string) => c.migrateCommentToNotesV1({ rootPath }),
    dbMigrationStatus: (rootPath: string) => c.dbMigrationStatus({ rootPath }),
    // Settings: the library's own settings file and its git synchronisation.
    universeSettingsGet: (rootPath: string) => c.universeSettingsGet({ args: { rootPath } }),
    universeSettingsSet: (rootPath: string, settings: UniverseSettingsPatch) => c.universeSettingsSet({ args: { rootPath, settings } }),
    gitDetect: (rootPath: string) => c.universeGitDetect({ args: { rootPath } }),
    mergePreview: (rootPath: string) => c.universeGitMergePreview({ args: { rootPath } }),
    mergeResolved: (rootPath: string, head: string, upstream: string, resolutions: FileResolution[]) =>
      c.universeGitMergeResolved({ args: { rootPath, head, upstream, resolutions } }),
    resetPreview: (rootPath: string, upstream: string) => c.universeGitResetPreview({ args: { rootPath, upstream } }),
    resetToRemote: (rootPath: string, upstream: string, head: string | null) => c.universeGitResetToRemote({ args: { rootPath, upstream, head } }),
    diskUsage: (rootPath: string) => c.universeDiskUsage({ rootPath }),
    // The whole tree below the root, hidden folders and git's own files included.
    universeStats: (rootPath: string) => c.universeStatsGet({ args: { rootPath } }),
    rebuildConnections: (rootPath: string) => c.pipelineRebuildConnections({ args: { rootPath } }),
    findDuplicates: (rootPath: string) => c.libraryFindDuplicates({ args: { rootPath } }),
    // Outside catalogues; the library root carries the services' keys and e-mail.
    catalogueSearch: (source: CatalogueSource, query: string, rootPath: string, limit = 25): Promise<CatalogueHit[]> =>
      source === "arxiv" ? c.arxivSearch({ args: { query, limit } })
        : source === "openalex" ? c.openalexSearch({ args: { query, limit, rootPath } })
          : source === "crossref" ? c.crossrefSearch({ args: { query, limit, rootPath } })
            : c.semanticScholarSearch({ args: { query, limit, rootPath } }),
    // Git accounts: tokens by host, SSH keys by host and pinned host keys.
    credentialSet: (host: string, username: string, token: string) => c.gitCredentialSet({ host, username, token }),
    credentialHas: (host: string) => c.gitCredentialHas({ host }),
    credentialDelete: (host: string) => c.gitCredentialDelete({ host }),
    credentialTest: (host: string, repoUrl: string) => c.gitCredentialTest({ host, repoUrl }),
    sshGenerate: (host: string) => c.gitSshGenerate({ host }),
    sshHas: (host: string) => c.gitSshHas({ host }),
    sshPublic: (host: string) => c.gitSshPublic({ host }),
    sshDelete: (host: string) => c.gitSshDelete({ host }),
    sshHostKeyCheck: (repoUrl: string) => c.gitSshHostKeyCheck({ repoUrl }),
    sshTrustHost: (host: string, keyType: string, fingerprint: string) => c.gitSshTrustHost({ host, keyType, fingerprint }),
    sshForgetHost: (host: string) => c.gitSshForgetHost({ host }),
    sshKnownHosts: () => c.gitSshKnownHosts(),
    // The app lock's passcode lives in the keychain.
    setPasscode: (passcode: string) => c.applockSetPasscode({ passcode }),
    clearPasscode: () => c.applockClearPasscode(),
    setSecureWindow: (secure: boolean) => c.applockSetSecureWindow({ secure }),
  };
}

export type Api = ReturnType<typeof api>;
