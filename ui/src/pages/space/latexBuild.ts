// The LaTeX side of the documents widget: builds with latexmk through
// latex_compile, the error lines of the log, and SyncTeX both ways.
import { errorText } from "../../bridge/api";
import type { Host } from "../../host";
import { Store } from "../../lib/store";

export interface LatexCompileResult {
  ok: boolean;
  exitCode: number;
  pdfPath: string | null;
  pdfFresh: boolean;
  log: string;
  durationMs: number;
  command: string;
}

export interface LogError {
  file: string;
  line: number;
  message: string;
}

export interface BibEntry {
  citeKey: string;
  title?: string;
  authors?: string[];
  year?: number;
}

export interface LatexState {
  building: boolean;
  result: LatexCompileResult | null;
  // Bumped when a build wrote a fresh PDF, so the viewer reads it again.
  pdfVersion: number;
  error: string | null;
  references: BibEntry[];
}

// "./main.tex:12: Undefined control sequence." lines (latexmk's -file-line-error form), each once.
export function errorLines(log: string): LogError[] {
  const out: LogError[] = [];
  const seen = new Set<string>();
  for (const raw of log.split("\n")) {
    const m = /^(.+?\.(?:tex|sty|cls|bib|ltx)):(\d+): (.+)$/.exec(raw.trim());
    if (!m) continue;
    const key = `${m[1]}:${m[2]}:${m[3]}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ file: m[1].replace(/^\.\//, ""), line: Number(m[2]), message: m[3] });
  }
  return out;
}

export function mainFileOf(config: Record<string, unknown>, activeFile: string): string {
  return typeof config.mainTexFile === "string" && config.mainTexFile ? config.mainTexFile : activeFile;
}

export function engineOf(config: Record<string, unknown>): "pdflatex" | "xelatex" | "lualatex" {
  return config.engine === "xelatex" || config.engine === "lualatex" ? config.engine : "pdflatex";
}

export class LatexBuild {
  readonly store = new Store<LatexState>({ building: false, result: null, pdfVersion: 0, error: null, references: [] });

  constructor(private readonly host: Host, readonly projectDir: string) {}

  async build(mainFile: string, engine: string): Promise<LatexCompileResult | null> {
    if (this.store.get().building) return null;
    this.store.set((s) => ({ ...s, building: true, error: null }));
    try {
      const result = await this.host.commands.latexCompile<LatexCompileResult>({ opts: { projectDir: this.projectDir, mainFile, engine } } as never);
      this.store.set((s) => ({ ...s, building: false, result, pdfVersion: result.pdfFresh ? s.pdfVersion + 1 : s.pdfVersion }));
      return result;
    } catch (err) {
      this.store.set((s) => ({ ...s, building: false, error: errorText(err) }));
      return null;
    }
  }

  // Source line to PDF page (from 0), or null with the reason shown.
  async forward(texFile: string, line: number): Promise<number | null> {
    const pdfPath = this.store.get().result?.pdfPath;
    if (!pdfPath) return null;
    try {
      const r = await this.host.commands.latexSynctexView<{ ok: boolean; page: number | null; log: string }>({ opts: { pdfPath, texFile, line } } as never);
      if (!r.ok || r.page == null) {
        this.store.set((s) => ({ ...s, error: `No place in the PDF was found for line ${line}.` }));
        return null;
      }
      return r.page - 1;
    } catch (err) {
      this.store.set((s) => ({ ...s, error: errorText(err) }));
      return null;
    }
  }

  // A point on a PDF page (page from 0, PDF points from the top left) to its source file and line.
  async back(page: number, x: number, y: number): Promise<{ file: string; line: number } | null> {
    const pdfPath = this.store.get().result?.pdfPath;
    if (!pdfPath) return null;
    try {
      const r = await this.host.commands.latexSynctexEdit<{ ok: boolean; file: string | null; line: number | null }>({
        opts: { pdfPath, page: page + 1, x, y, projectDir: this.projectDir },
      } as never);
      if (!r.ok || !r.file || r.line == null) {
        this.store.set((s) => ({ ...s, error: "No source line was found for that place in the PDF." }));
        return null;
      }
      return { file: r.file, line: r.line };
    } catch (err) {
      this.store.set((s) => ({ ...s, error: errorText(err) }));
      return null;
    }
  }

  async loadReferences(): Promise<void> {
    try {
      const references = await this.host.commands.latexCollectReferences<BibEntry[]>({ projectDir: this.projectDir } as never);
      this.store.set((s) => ({ ...s, references }));
    } catch {
      this.store.set((s) => ({ ...s, references: [] }));
    }
  }
}
