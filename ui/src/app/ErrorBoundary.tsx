import { Component, type ErrorInfo, type ReactNode } from "react";
import type { ErrorCapture } from "../stores/errors";

interface Props {
  errors: ErrorCapture;
  children: ReactNode;
  // A page's own boundary shows a small notice instead of the whole-window screen.
  inline?: string;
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
          <button className="btn primary" onClick={() => location.reload()}>Reload app</button>
        </div>
      </div>
    );
  }
}
