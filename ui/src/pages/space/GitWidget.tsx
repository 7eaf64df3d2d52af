// The git widget: the working tree of a folder with a repository (the library
// itself unless the widget names another), its changes staged or not, a commit,
// pull and push, and the latest commits.
import { useEffect, useMemo, useState } from "react";
import { errorText } from "../../bridge/api";
import { useServices } from "../../app/services";
import { changeWord, parsePorcelain, type GitChange, type GitStatus } from "../../features/git/porcelain";
import { useStore } from "../../lib/store";

interface Snapshot { ok: boolean; raw: string; stderr: string; notRepo: boolean; gitMissing: boolean }
interface Output { stdout: string; stderr: string; exitCode: number; gitMissing: boolean; dubiousOwnership?: string }

const firstLine = (o: Output) => (o.stderr || o.stdout).trim().split("\n").filter(Boolean).slice(-1)[0] ?? `git ended with ${o.exitCode}`;

// The folder git refuses because another user owns it, as git's message names it
// between apostrophes.
export function dubiousPath(stderr: string): string | null {
  if (!stderr.toLowerCase().includes("dubious ownership")) return null;
  const parts = stderr.split("'");
  const path = parts.length >= 3 ? parts[1]!.trim() : "";
  return path || null;
}

export function GitWidget({ rootPath, pushAfterCommit, onConfig }: { rootPath: string | null; pushAfterCommit: boolean; onConfig?: (patch: Record<string, unknown>) => void }) {
  const s = useServices();
  const libraryRoot = useStore(s.library.store).root;
  const cwd = rootPath && rootPath !== "." ? rootPath : libraryRoot;
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [message, setMessage] = useState("");
  const [busy, setBusy] = useState<string | null>(null);
  const [note, setNote] = useState<{ ok: boolean; text: string } | null>(null);
  const [log, setLog] = useState<string[]>([]);
  // A folder git will not work in until the user trusts it, and git's words for why.
  const [untrusted, setUntrusted] = useState<{ path: string; said: string } | null>(null);
  const [reload, setReload] = useState(0);
  // A changed file as the last commit holds it, shown beside the changes.
  const [committed, setCommitted] = useState<{ path: string; text: string | null; problem: string | null } | null>(null);
  const showCommitted = async (path: string) => {
    setCommitted({ path, text: null, problem: null });
    try {
      const o = await s.api.gitShowHead(cwd!, path);
      setCommitted(o.exitCode === 0 ? { path, text: o.stdout, problem: null } : { path, text: null, problem: o.stderr.trim() || "git could not show the committed version." });
    } catch (err) {
      setCommitted({ path, text: null, problem: errorText(err) });
    }
  };

  const loadLog = async (dir: string) => {
    try {
      const o = await s.api.gitExec(dir, ["log", "--pretty=format:%h %s", "-n", "8"]);
      setLog(o.exitCode === 0 ? o.stdout.split("\n").filter(Boolean) : []);
    } catch {
      setLog([]);
    }
  };

  useEffect(() => {
    if (!cwd) return;
    let live = true;
    let subId: number | null = null;
    setStatus(null);
    setProblem(null);
    const channel = s.host.bridge.channel<Snapshot>((snap) => {
      if (!live) return;
      if (snap.gitMissing) setProblem("git isn't installed on this computer.");
      else if (snap.notRepo) setProblem("This folder isn't a git repository.");
      else if (!snap.ok) {
        setProblem(snap.stderr.trim() || "git status failed.");
        const path = dubiousPath(snap.stderr);
        if (path) setUntrusted({ path, said: snap.stderr.trim() });
      }
      else { setProblem(null); setStatus(parsePorcelain(snap.raw)); }
    });
    void (async () => {
      try {
        const found = await s.api.gitRepoDiscover(cwd);
        if (!live) return;
        if (found.gitMissing) { setProblem("git isn't installed on this computer."); return; }
        if (!found.isRepo) { setProblem("This folder isn't a git repository."); return; }
        subId = await s.api.gitStatusSubscribe(cwd, channel as never);
        if (!live) void s.api.gitStatusUnsubscribe(subId).catch(() => {});
        void loadLog(cwd);
      } catch (err) {
        if (live) setProblem(errorText(err));
      }
    })();
    return () => { live = false; if (subId !== null) void s.api.gitStatusUnsubscribe(subId).catch(() => {}); };
  }, [s, cwd, reload]); // eslint-disable-line react-hooks/exhaustive-deps

  const run = async (label: string, step: () => Promise<Output>, after?: () => Promise<void>) => {
    if (!cwd) return false;
    setBusy(label);
    setNote(null);
    try {
      const o = await step();
      if (o.exitCode !== 0) {
        setNote({ ok: false, text: `${label} failed: ${firstLine(o)}` });
        const path = o.dubiousOwnership ?? dubiousPath(o.stderr);
        if (path) setUntrusted({ path, said: o.stderr.trim() });
        return false;
      }
      if (after) await after();
      return true;
    } catch (err) {
      setNote({ ok: false, text: `${label} failed: ${errorText(err)}` });
      return false;
    } finally {
      setBusy(null);
      void s.api.gitStatusRefresh(cwd).catch(() => {});
      void loadLog(cwd);
    }
  };
  const stage = (c: GitChange) => void run("Stage", () => s.api.gitExec(cwd!, ["add", "--", c.path]));
  const unstage = (c: GitChange) => void run("Unstage", () => s.api.gitExec(cwd!, ["reset", "-q", "--", c.path]));
  const stageAll = () => void run("Stage", () => s.api.gitExec(cwd!, ["add", "-A"]));
  const commit = async () => {
    const text = message.trim();
    if (!text || !status) return;
    const ok = await run("Commit", () => (status.staged.length ? s.api.gitExec(cwd!, ["commit", "-m", text]) : s.api.gitCommitAll(cwd!, text)));
    if (!ok) return;
    setMessage("");
    setNote({ ok: true, text: "Committed." });
    if (pushAfterCommit && status.upstream) {
      if (await run("Push", () => s.api.gitPush(cwd!))) setNote({ ok: true, text: "Committed and pushed." });
    }
  };
  const pull = async () => { if (await run("Pull", () => s.api.gitPull(cwd!))) setNote({ ok: true, text: "Pulled." }); };
  const push = async () => { if (await run("Push", () => s.api.gitPush(cwd!))) setNote({ ok: true, text: "Pushed." }); };

  // Trusting is the user's call: git's check guards against a folder another
  // user planted, so it is never waived on the program's own.
  const trust = async () => {
    if (!untrusted) return;
    try {
      await s.api.gitSafeDirectoryAdd(untrusted.path);
      setUntrusted(null);
      setNote(null);
      setReload((n) => n + 1);
    } catch (err) {
      setNote({ ok: false, text: `The folder could not be trusted: ${errorText(err)}` });
    }
  };
  const trustOffer = untrusted && (
    <div className="banner warning small" role="alert" id="git-untrusted">
      <p>Git will not work in {untrusted.path}: the folder belongs to another user. Git says:</p>
      <pre className="small">{untrusted.said}</pre>
      <button id="git-trust-folder" className="btn small" onClick={() => void trust()}>Trust this folder</button>
    </div>
  );

  const changes = useMemo(() => (status ? status.staged.length + status.unstaged.length + status.conflicted.length : 0), [status]);
  if (!cwd) return <div className="empty"><p className="muted">Open a library to use git here.</p></div>;
  if (problem) return <div className="empty">{trustOffer ?? <p className="muted">{problem}</p>}{note && !note.ok && <p className="small error-text" role="alert">{note.text}</p>}<p className="muted small">{cwd}</p></div>;
  if (!status) return <div className="empty"><span className="spinner" /></div>;
  const File = ({ c, staged }: { c: GitChange; staged: boolean }) => (
    <li className="git-file">
      <span className="ellipsis" title={c.from ? `${c.from} → ${c.path}` : c.path}>{c.path}</span>
      <span className={`git-word muted small ${changeWord(c, staged)}`}>{changeWord(c, staged)}</span>
      {c.index !== "?" && c.index !== "A" && <button className="btn small ghost" title="The file as the last commit holds it" onClick={() => void showCommitted(c.from ?? c.path)}>Committed</button>}
      <button className="btn small" disabled={!!busy} onClick={() => (staged ? unstage(c) : stage(c))}>{staged ? "Unstage" : "Stage"}</button>
    </li>
  );
  return (
    <div className="git-widget" data-testid="git-widget">
      <div className="git-head row">
        <b className="ellipsis">{status.branch ?? "detached HEAD"}</b>
        {status.upstream ? <span className="muted small">{status.ahead ? `${status.ahead} to push` : ""}{status.ahead && status.behind ? " · " : ""}{status.behind ? `${status.behind} to pull` : ""}{!status.ahead && !status.behind ? `up to date with ${status.upstream}` : ""}</span>
          : <span className="muted small">no upstream</span>}
        <span className="spacer" />
        <button className="btn small" disabled={!!busy || !status.upstream} onClick={() => void pull()}>{busy === "Pull" ? "Pulling…" : "Pull"}</button>
        <button className="btn small" disabled={!!busy || !status.upstream} onClick={() => void push()}>{busy === "Push" ? "Pushing…" : "Push"}</button>
      </div>
      {note && <p className={`small ${note.ok ? "muted" : "error-text"}`} role={note.ok ? "status" : "alert"}>{note.text}</p>}
      {trustOffer}
      {status.conflicted.length > 0 && (
        <section><h4>Conflicts</h4><ul className="git-files">{status.conflicted.map((c) => <li key={c.path} className="git-file"><span className="ellipsis">{c.path}</span><span className="git-word small">conflict</span></li>)}</ul></section>
      )}
      <section aria-label="Staged changes">
        <h4>Staged <span className="muted">{status.staged.length}</span></h4>
        {status.staged.length ? <ul className="git-files">{status.staged.map((c) => <File key={`s:${c.path}`} c={c} staged />)}</ul> : <p className="muted small">Nothing staged; a commit takes every change.</p>}
      </section>
      <section aria-label="Changes">
        <h4 className="row">Changes <span className="muted">{status.unstaged.length}</span><span className="spacer" />
          {status.unstaged.length > 0 && <button className="btn link small" disabled={!!busy} onClick={stageAll}>Stage all</button>}</h4>
        {status.unstaged.length ? <ul className="git-files">{status.unstaged.map((c) => <File key={`u:${c.path}`} c={c} staged={false} />)}</ul> : <p className="muted small">No other changes.</p>}
      </section>
      {committed && (
        <section aria-label="Committed version" className="git-committed">
          <h4 className="row"><span className="ellipsis">{committed.path} <span className="muted small">as committed</span></span><span className="spacer" />
            <button className="icon-btn" aria-label="Close the committed version" onClick={() => setCommitted(null)}>×</button></h4>
          {committed.problem ? <p className="small error-text" role="alert">{committed.problem}</p>
            : committed.text === null ? <span className="spinner" /> : <pre className="git-committed-text mono small">{committed.text}</pre>}
        </section>
      )}
      <form className="git-commit" onSubmit={(e) => { e.preventDefault(); void commit(); }}>
        <textarea className="input" rows={2} placeholder="Commit message" aria-label="Commit message" value={message} onChange={(e) => setMessage(e.target.value)} />
        <div className="row">
          <label className="row small"><input type="checkbox" checked={pushAfterCommit} disabled={!onConfig} onChange={(e) => onConfig?.({ pushAfterCommit: e.target.checked })} /> Push after committing</label>
          <span className="spacer" />
          <button className="btn primary small" disabled={!!busy || !message.trim() || changes === 0}>{busy === "Commit" ? "Committing…" : "Commit"}</button>
        </div>
      </form>
      {log.length > 0 && (
        <section aria-label="Recent commits"><h4>Recent commits</h4>
          <ul className="git-log">{log.map((l) => <li key={l} className="small"><code>{l.slice(0, l.indexOf(" "))}</code> {l.slice(l.indexOf(" ") + 1)}</li>)}</ul>
        </section>
      )}
    </div>
  );
}
