import { Component, type ErrorInfo, type ReactNode } from "react";
import { useStore } from "../lib/store";
import type { ErrorCapture } from "../stores/errors";
import type { UpdatesState, UpdatesStore } from "../stores/updates";

interface Props {
  errors: ErrorCapture;
  children: ReactNode;
  // A page's own boundary shows a small notice instead of the whole-window screen.
  inline?: string;
  // The window-wide screen offers the update check when the shell has an updater:
  // a fault mended in a newer version is one install away.
  updates?: UpdatesStore;
}

export class ErrorBoundary extends Component<Props, { error: Error | null }> {
  state = { error: null as Error | null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    this.props.errors.capture({ kind: "render", error, componentStack: info.componentStack ?? "", component: this.props.inline ?? "root" });
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    if (this.props.inline) {
      return (
        <div className="page-error" role="alert">
          <h2>This {this.props.inline} could not be shown</h2>
          <p className="mono">{error.name}: {error.message}</p>
          <button className="btn" onClick={() => this.setState({ error: null })}>Try again</button>
        </div>
      );
    }
    return (
      <div className="crash-screen" role="alert">
        <div className="crash-card">
          <h1>Something went wrong</h1>
          <p>The app hit an unexpected error and can't continue. It has been reported. Reload to try again.</p>
          <pre>{error.name}: {error.message}</pre>
          <div className="row">
            <button className="btn primary" onClick={() => location.reload()}>Reload app</button>
            {this.props.updates && <CrashUpdate updates={this.props.updates} />}
          </div>
        </div>
      </div>
    );
  }
}

// A reason that stands alone starts with a capital; after "…failed:" it goes on
// the sentence (a word in capitals, "HTTP", stays as it is).
const continued = (reason: string): string =>
  /^[A-Z][a-z]/.test(reason) ? reason[0].toLowerCase() + reason.slice(1) : reason;

// What the update steps say on the crash screen.
export function crashUpdateLine(s: UpdatesState): string | null {
  const version = s.info?.version ?? "";
  switch (s.status) {
    case "checking": return "Checking…";
    case "none": return "No update is available.";
    case "downloading": {
      const p = s.progress;
      const pct = p && p.total ? Math.min(100, Math.round((p.downloaded / p.total) * 100)) : 0;
      return `Downloading version ${version}: ${pct}%`;
    }
    case "failed": return `The update failed: ${continued(s.error ?? "")}`;
    case "available":
    case "ready":
      if (s.error) return `The update failed: ${continued(s.error)}`;
      return `Version ${version} is available. Installing it restarts the app.`;
    case "installing": return `Version ${version} is available. Installing it restarts the app.`;
    default: return null;
  }
}

function CrashUpdate({ updates }: { updates: UpdatesStore }) {
  const s = useStore(updates.store);
  if (s.status === "unavailable") return null;
  const line = crashUpdateLine(s);
  const canInstall = (s.status === "available" || s.status === "ready") && !!s.info;
  const install = async () => {
    if (!updates.store.get().info?.downloaded && !(await updates.download())) return;
    await updates.install();
  };
  return (
    <>
      {canInstall
        ? <button className="btn" data-action="crash-install-update" onClick={() => void install()}>Install update</button>
        : <button className="btn" data-action="crash-check-updates" disabled={s.status === "checking" || s.status === "downloading" || s.status === "installing"}
          onClick={() => void updates.run(false)}>Check for updates</button>}
      {line && <p className="muted small" role="status" data-testid="crash-update-status">{line}</p>}
    </>
  );
}
