import { useCallback, useEffect, useState } from "react";
import { errorText, type Api, type UniverseSettingsPatch } from "../../../bridge/api";
import { nativeBuilt } from "../../../bridge/pendingCommands";
import { useStore } from "../../../lib/store";
import { useServices } from "../../services";
import { ErrorLine, NumberRow, Row, Section, Toggle } from "../controls";
import type { SettingsPane } from "../registry";

type Settings = Awaited<ReturnType<Api["universeSettingsGet"]>>;
type Status = Awaited<ReturnType<Api["syncStatus"]>>;
type GitInfo = Awaited<ReturnType<Api["gitDetect"]>>;

const STATE_TEXT: Record<Status["state"], string> = {
  inSync: "In step with the remote", ahead: "Has changes to send", behind: "Has changes to fetch",
  diverged: "This device and the remote both changed", noUpstream: "No remote branch yet", notGit: "Not a git repository",
};

// "On branch main, sends to origin" and the other remotes the repository knows.
// Whether the two are in step is the state line's to say: a branch that has an
// upstream may still hold commits the remote refused.
export function branchLine(info: GitInfo): string {
  const head = info.branch ? `On branch ${info.branch}` : "No branch checked out";
  const to = info.hasRemote ? `, ${info.hasUpstream ? "sends to" : "not yet sent to"} ${info.remoteName}` : "";
  const others = info.remotes.filter((r) => r.name !== info.remoteName).map((r) => r.name);
  return `${head}${to}${others.length ? ` · other remotes: ${others.join(", ")}` : ""}`;
}

// A refusal said in the program's own words (a sentence of its own) is shown
// as it is; anything else is told as the remote not saved.
function remoteProblem(err: unknown): string {
  const text = errorText(err);
  return /^[A-Z]/.test(text) && text.endsWith(".") ? text : `Couldn't save the remote: ${text}`;
}

const when = (ms: number | null) => (ms ? new Date(ms).toLocaleString() : "never");

function Universe() {
  const s = useServices();
  const root = useStore(s.library.store).root!;
  const conflict = useStore(s.sync.store).conflict;
  const [settings, setSettings] = useState<Settings | null>(null);
  const [status, setStatus] = useState<Status | null>(null);
  const [info, setInfo] = useState<GitInfo | null>(null);
  const [remote, setRemote] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [syncProblem, setSyncProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // The state and the branch line are read together, so the two never speak of
  // different moments (a first sync makes the branch and its upstream).
  const refreshStatus = useCallback(() => {
    void s.api.syncStatus(root, []).then(setStatus, () => setStatus(null));
    // The branch and the remotes; without them the banner says only the state.
    void s.api.gitDetect(root).then(setInfo, () => setInfo(null));
  }, [s.api, root]);
  const load = useCallback(() => {
    void s.api.universeSettingsGet(root).then(setSettings, (err: unknown) => setProblem(errorText(err)));
    refreshStatus();
  }, [s.api, root, refreshStatus]);
  useEffect(load, [load]);
  useEffect(() => s.host.listen("universe:autocommit", refreshStatus), [s, refreshStatus]);

  const save = async (patch: UniverseSettingsPatch) => {
    setProblem(null);
    try {
      await s.api.universeSettingsSet(root, patch);
      setSettings(await s.api.universeSettingsGet(root));
    } catch (err) {
      setProblem(`Couldn't save the library's settings: ${errorText(err)}`);
    }
  };
  const git = settings?.git_autocommit;
  const setGit = (patch: Partial<Settings["git_autocommit"]>) => void save({ git_autocommit: patch });
  const syncNow = async () => {
    setBusy(true);
    setSyncProblem(null);
    try {
      await s.api.autocommitNow(root);
    } catch (err) {
      setSyncProblem(`Sync failed: ${errorText(err)}`);
    } finally {
      setBusy(false);
      refreshStatus();
    }
  };
  const saveRemote = async (url = remote) => {
    if (url === null) return;
    setSyncProblem(null);
    if (status && !status.isGit) {
      setSyncProblem("The library is not a git repository yet, so it has no remote to save. Set up git here first.");
      return;
    }
    try {
      await s.api.setRemote(root, url.trim());
      setRemote(null);
      load();
    } catch (err) {
      setSyncProblem(remoteProblem(err));
    }
  };
  // A repository on this computer as the remote: picked in the folder dialog,
  // which grants it as a source of history, then saved at once.
  const chooseRemote = async () => {
    setSyncProblem(null);
    let picked: string | null;
    try {
      picked = await s.api.selectRepository();
    } catch (err) {
      setSyncProblem(errorText(err));
      return;
    }
    if (!picked) return;
    setRemote(picked);
    await saveRemote(picked);
  };
  // Makes the library a git repository with the program's own git, then keeps a remote typed meanwhile.
  const setUpGit = async () => {
    setBusy(true);
    setSyncProblem(null);
    try {
      await s.api.gitInit(root);
      const typed = remote?.trim();
      if (typed) {
        await s.api.setRemote(root, typed);
        setRemote(null);
      }
    } catch (err) {
      setSyncProblem(`Couldn't set up git in the library: ${errorText(err)}`);
    } finally {
      setBusy(false);
      load();
    }
  };
  const paused = !!conflict || !!status?.paused;
  const notGit = !!status && !status.isGit;
  const syncNowWhy = notGit ? "The library is not a git repository yet."
    : git && !git.enabled ? "Switch on \u201cSync in the background\u201d to sync." : null;
  return (
    <>
      <Section title="Sync with git" description={notGit
        ? "Orvanta can keep the library in a git repository: it commits the library's changes, fetches the remote's and sends its own in the background."
        : "The library is a git repository. Orvanta commits its changes, fetches the remote's and sends its own in the background."}>
        {status && notGit && (
          <div className="banner small info" role="status" id="sync-status">
            <span>The library is not a git repository yet: there is nothing to commit or sync.</span>
            <button className="btn small" id="settings-git-init" disabled={busy} onClick={() => void setUpGit()}>Set up git here</button>
          </div>
        )}
        {status && !notGit && (
          <div className={`banner small ${paused ? "warning" : status.lastError ? "warning" : "info"}`} role="status" id="sync-status">
            <span>{paused ? "Sync is paused: this device and the remote changed the same files." : STATE_TEXT[status.state]}
              {status.isGit && <span className="muted"> · last commit {when(status.lastCommitAt)} · last fetch {when(status.lastPullAt)}</span>}
              {info?.isGitRepo && <><br /><span className="muted" id="sync-branch">{branchLine(info)}</span></>}
              {status.lastError && !paused && <><br /><span id="sync-last-error">{status.lastError}</span></>}
            </span>
            {paused && <button className="btn small" id="sync-resolve" onClick={() => s.ui.set((u) => ({ ...u, syncConflict: root }))}>Resolve…</button>}
          </div>
        )}
        <Row label="Remote" hint={status?.remoteUrl ? undefined : notGit ? "Set up git here to give the library a remote." : "No remote: changes are committed here only."} htmlFor="settings-remote">
          <span className="row">
            <input id="settings-remote" className="input small" placeholder="https://git.example.org/you/library.git" value={remote ?? status?.remoteUrl ?? ""}
              onChange={(e) => setRemote(e.target.value)} onKeyDown={(e) => { if (e.key === "Enter") void saveRemote(); }} />
            {remote !== null && <button className="btn small" id="settings-remote-save" onClick={() => void saveRemote()}>Save</button>}
            {nativeBuilt("dialog_select_repository") && (
              <button className="btn small" id="settings-remote-choose" disabled={busy} onClick={() => void chooseRemote()}>Choose folder…</button>
            )}
          </span>
        </Row>
        {git && (
          <>
            <Toggle id="settings-autocommit" label="Sync in the background" checked={git.enabled} onChange={(v) => setGit({ enabled: v })} />
            <Toggle id="settings-autocommit-pull" label="Fetch the remote's changes" checked={git.pull} disabled={!git.enabled} onChange={(v) => setGit({ pull: v })} />
            <Toggle id="settings-autocommit-push" label="Send this device's changes" checked={git.push} disabled={!git.enabled} onChange={(v) => setGit({ push: v })} />
            <NumberRow id="settings-autocommit-interval" label="Every" unit="minutes" value={git.interval_minutes} min={1} max={1440} onChange={(n) => setGit({ interval_minutes: Math.round(n) })} />
            <Row label="Commit message" hint="Empty: the date and time." htmlFor="settings-commit-message">
              <input id="settings-commit-message" className="input small" defaultValue={git.commit_message} key={git.commit_message}
                onBlur={(e) => { if (e.target.value !== git.commit_message) setGit({ commit_message: e.target.value }); }} />
            </Row>
          </>
        )}
        <div className="row">
          <button className="btn small" id="settings-sync-now" disabled={busy || !status?.isGit || !git?.enabled}
            aria-describedby={syncNowWhy ? "settings-sync-now-why" : undefined} onClick={() => void syncNow()}>{busy ? "Syncing…" : "Sync now"}</button>
          {syncNowWhy && <span className="muted small" id="settings-sync-now-why">{syncNowWhy}</span>}
        </div>
        <ErrorLine text={syncProblem} />
      </Section>
      {settings && (
        <Section title="Library">
          <Toggle id="settings-ocr" label="Read scanned PDFs (OCR)" checked={settings.ocr_scanned_pdfs} onChange={(v) => void save({ ocr_scanned_pdfs: v })} />
          <Toggle id="settings-readme-index" label="Keep README indexes up to date" hint="Folders with a README get a generated list of their papers." checked={settings.readme_index} onChange={(v) => void save({ readme_index: v })} />
        </Section>
      )}
      {settings && (
        <Section title="Metadata services" description="Kept in this library's settings file.">
          <Row label="OpenAlex e-mail" hint="Sent with requests, as OpenAlex asks of polite clients." htmlFor="settings-openalex-mailto">
            <input id="settings-openalex-mailto" className="input small" type="email" defaultValue={settings.openalex.polite_mailto} key={settings.openalex.polite_mailto}
              onBlur={(e) => { if (e.target.value !== settings.openalex.polite_mailto) void save({ openalex: { polite_mailto: e.target.value.trim() } }); }} />
          </Row>
          <Row label="OpenAlex key" htmlFor="settings-openalex-key">
            <input id="settings-openalex-key" className="input small" type="password" autoComplete="off" defaultValue={settings.openalex.api_key} key={settings.openalex.api_key}
              onBlur={(e) => { if (e.target.value !== settings.openalex.api_key) void save({ openalex: { api_key: e.target.value.trim() } }); }} />
          </Row>
          <Row label="Semantic Scholar key" htmlFor="settings-s2-key">
            <input id="settings-s2-key" className="input small" type="password" autoComplete="off" defaultValue={settings.semantic_scholar.api_key} key={settings.semantic_scholar.api_key}
              onBlur={(e) => { if (e.target.value !== settings.semantic_scholar.api_key) void save({ semantic_scholar: { api_key: e.target.value.trim() } }); }} />
          </Row>
        </Section>
      )}
      <ErrorLine text={problem} />
    </>
  );
}

export const pane: SettingsPane = {
  id: "universe", title: "Universe", group: "Universe", keywords: "library git sync remote autocommit conflict reset ocr readme openalex semantic scholar",
  needsLibrary: true,
  commands: ["git_init", "universe_git_detect", "universe_settings_get", "universe_settings_set", "universe_git_sync_status", "universe_git_set_remote", "universe_git_autocommit_now",
    "universe_git_merge_preview", "universe_git_merge_resolved", "universe_git_reset_preview", "universe_git_reset_to_remote"],
  Pane: Universe,
};
