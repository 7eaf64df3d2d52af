// The two programs document export runs, Pandoc and Typst: where each was found,
// and the program's own pinned copy, downloaded with progress, cancelled or removed.
import { errorText } from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";

export type ExportToolName = "pandoc" | "typst";

export interface ToolStatus {
  tool: ExportToolName;
  source: "downloaded" | "installed" | "missing";
  path: string | null;
  version: string | null;
  outdated: string | null;
  // Offered only where it can succeed: a checked release, and no usable copy installed.
  download: { version: string; sizeBytes: number | null } | null;
  downloaded: boolean;
  // The oldest usable version ("3.2"), and how to install one by hand.
  needed: string;
  install: string;
}

export type ToolDownloadEvent =
  | { type: "progress"; received: number; total: number }
  | { type: "done"; file: string; sizeBytes: number }
  | { type: "error"; message: string };

export interface ToolRun {
  action: "download" | "remove";
  id: string;
  received: number;
  total: number;
}

export interface ExportToolsState {
  tools: ToolStatus[];
  loading: boolean;
  runs: Partial<Record<ExportToolName, ToolRun>>;
  error: string | null;
}

export const TOOL_LABELS: Record<ExportToolName, string> = { pandoc: "Pandoc", typst: "Typst" };

let nextId = 1;

export class ExportToolsStore {
  readonly store = new Store<ExportToolsState>({ tools: [], loading: false, runs: {}, error: null });

  constructor(private readonly host: Host) {}

  async load(refresh = false): Promise<void> {
    this.store.set((s) => ({ ...s, loading: true }));
    try {
      const tools = await this.host.commands.exportToolsStatus<ToolStatus[]>({ refresh });
      this.store.set((s) => ({ ...s, tools, loading: false, error: null }));
    } catch (err) {
      this.store.set((s) => ({ ...s, loading: false, error: errorText(err) }));
    }
  }

  status(tool: ExportToolName): ToolStatus | undefined {
    return this.store.get().tools.find((t) => t.tool === tool);
  }

  // Downloads the pinned release; the answer is the tool's new status, or null after a failure (shown as the error).
  async download(tool: ExportToolName): Promise<ToolStatus | null> {
    if (this.store.get().runs[tool]) return null;
    const id = `export-tool-${tool}-${nextId++}`;
    const total = this.status(tool)?.download?.sizeBytes ?? 0;
    this.setRun(tool, { action: "download", id, received: 0, total });
    const channel = this.host.bridge.channel<ToolDownloadEvent>((e) => {
      if (e?.type === "progress") this.setRun(tool, { action: "download", id, received: e.received, total: e.total });
    });
    try {
      const status = await this.host.commands.exportToolDownload<ToolStatus>({ tool, id, channel: channel as never });
      this.replace(status);
      this.setRun(tool, undefined);
      return status;
    } catch (err) {
      this.setRun(tool, undefined);
      this.store.set((s) => ({ ...s, error: errorText(err) }));
      return null;
    }
  }

  async cancel(tool: ExportToolName): Promise<void> {
    const run = this.store.get().runs[tool];
    if (run?.action === "download") await this.host.commands.exportToolDownloadCancel({ id: run.id });
  }

  async remove(tool: ExportToolName): Promise<void> {
    if (this.store.get().runs[tool]) return;
    this.setRun(tool, { action: "remove", id: "", received: 0, total: 0 });
    try {
      this.replace(await this.host.commands.exportToolRemove<ToolStatus>({ tool }));
    } catch (err) {
      this.store.set((s) => ({ ...s, error: errorText(err) }));
    } finally {
      this.setRun(tool, undefined);
    }
  }

  dismissError(): void {
    this.store.set((s) => ({ ...s, error: null }));
  }

  private replace(status: ToolStatus): void {
    this.store.set((s) => ({ ...s, error: null, tools: s.tools.some((t) => t.tool === status.tool) ? s.tools.map((t) => (t.tool === status.tool ? status : t)) : [...s.tools, status] }));
  }

  private setRun(tool: ExportToolName, run: ToolRun | undefined): void {
    this.store.set((s) => {
      const runs = { ...s.runs };
      if (run) runs[tool] = run;
      else delete runs[tool];
      return { ...s, runs };
    });
  }
}

export function formatBytes(n: number): string {
  if (n >= 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(1)} MB`;
  if (n >= 1024) return `${Math.round(n / 1024)} KB`;
  return `${n} B`;
}
