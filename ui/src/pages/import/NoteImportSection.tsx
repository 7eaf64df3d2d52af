// One note import's section of the Import page: the folder to read, the folder
// under notes to put it in, the importer's options, and its run. The Obsidian
// and Notion sections are two configurations of it.
import { useState } from "react";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import { destSubpathProblem, type NoteImportKind, type NoteImportStore } from "../../stores/noteImport";
import { RunStatus } from "./RunStatus";
import { noteImports } from "./runs";
import type { ImportSectionProps } from "./sections";

type Option = readonly [string, string, boolean];

interface Chooser {
  id: string;
  label: string;
  dialog: "folder" | { name: string; extensions: string[] };
}

interface NoteImportConfig {
  kind: NoteImportKind;
  form: string;  // the form's accessible name
  source: { id: string; label: string; placeholder: string };
  // The dialogs that ask for the source, one button each: a folder dialog for a
  // vault, and for an export the folder Notion wrote or its archive. What is
  // picked there the program may read.
  choose: readonly Chooser[];
  options: readonly Option[];
  startLabel: string;
  start: (imports: NoteImportStore, path: string, rootPath: string, destSubpath: string | null, options: Record<string, boolean>) => unknown;
}

function NoteImportSection({ root, config }: ImportSectionProps & { config: NoteImportConfig }) {
  const { kind } = config;
  const services = useServices();
  const imports = noteImports(services);
  const run = useStore(imports.runs[kind]);
  const [path, setPath] = useState("");
  const [sub, setSub] = useState("");
  const [opts, setOpts] = useState<Record<string, boolean>>(() => Object.fromEntries(config.options.map(([k, , d]) => [k, d])));
  const problem = destSubpathProblem(sub);
  const changed = () => imports.dismissError(kind);
  const [choosing, setChoosing] = useState(false);
  const [chooseError, setChooseError] = useState<string | null>(null);
  const choose = async (dialog: Chooser["dialog"]) => {
    setChoosing(true);
    setChooseError(null);
    try {
      const picked = dialog === "folder" ? await services.api.selectFolder() : await services.api.selectFile([dialog]);
      if (picked) { setPath(picked); changed(); }
    } catch (e) {
      setChooseError(`Could not open the file dialog: ${e instanceof Error ? e.message : String(e)}`);
    } finally {
      setChoosing(false);
    }
  };
  const start = () => {
    if (!path.trim() || problem) return;
    void config.start(imports, path.trim(), root, sub.trim() || null, opts);
  };
  return (
    <form className="panel-form" onSubmit={(e) => { e.preventDefault(); start(); }} aria-label={config.form}>
      <div className="row import-source">
        <label className="field"><span>{config.source.label}</span>
          <input id={config.source.id} className="input mono" placeholder={config.source.placeholder} value={path} onChange={(e) => { setPath(e.target.value); changed(); }} />
        </label>
        {config.choose.map((c) => (
          <button key={c.id} type="button" id={c.id} className="btn" disabled={choosing} onClick={() => void choose(c.dialog)}>{c.label}</button>
        ))}
      </div>
      {chooseError && <span className="form-error" role="alert">{chooseError}</span>}
      <label className="field"><span>Into notes/ …</span>
        <input id={`${kind}-sub`} className="input mono" placeholder="(directly under notes)" value={sub} onChange={(e) => { setSub(e.target.value); changed(); }} />
        {problem && <span className="form-error">{problem}</span>}
      </label>
      <fieldset className="import-options">
        {config.options.map(([k, label]) => (
          <label key={k} className="check small"><input type="checkbox" name={k} checked={opts[k]} onChange={(e) => { const on = e.target.checked; setOpts((o) => ({ ...o, [k]: on })); changed(); }} /> {label}</label>
        ))}
      </fieldset>
      <button type="submit" id={`${kind}-start`} className="btn primary" disabled={run.running || !path.trim() || !!problem}>{config.startLabel}</button>
      <RunStatus kind={kind} />
    </form>
  );
}

// Each importer's options: key, label, whether it starts on.
const OPTIONS: Record<NoteImportKind, readonly Option[]> = {
  obsidian: [
    ["convertWikilinks", "Turn wiki links into Markdown links", true],
    ["copyAttachments", "Copy embedded pictures and files", true],
    ["convertCalloutsAndMath", "Convert callouts and $$ math $$", true],
    ["stripComments", "Drop %% comments %%", true],
    ["mergeIntoPapers", "Merge a note whose front matter names a library paper into that paper's notes", false],
    ["keepObsidianSyntax", "Keep the notes as written (only copy their attachments)", false],
  ],
  notion: [
    ["stripTitleH1", "Drop the title heading at the top of each page", true],
    ["parseProperties", "Put the property lines under the title into a YAML block", true],
    ["copyAttachments", "Copy pictures and files the pages link to", true],
    ["mergeIntoPapers", "Merge a page whose properties name a library paper into that paper's notes", false],
  ],
};

type ObsidianOptions = Parameters<NoteImportStore["importObsidian"]>[0]["options"];
type NotionOptions = Parameters<NoteImportStore["importNotion"]>[0]["options"];

const CONFIGS: Record<NoteImportKind, NoteImportConfig> = {
  obsidian: {
    kind: "obsidian", form: "Import an Obsidian vault", startLabel: "Import vault", options: OPTIONS.obsidian,
    source: { id: "obsidian-vault", label: "Vault folder", placeholder: "/home/you/Obsidian/Research" },
    choose: [{ id: "obsidian-choose", label: "Choose…", dialog: "folder" }],
    start: (imports, vaultPath, rootPath, destSubpath, options) => imports.importObsidian({ vaultPath, rootPath, destSubpath, options: options as ObsidianOptions }),
  },
  notion: {
    kind: "notion", form: "Import a Notion export", startLabel: "Import export", options: OPTIONS.notion,
    source: { id: "notion-export", label: "Export folder or .zip", placeholder: "/home/you/Downloads/Export-….zip" },
    // Notion writes a folder (or a .zip of it); a file dialog cannot pick a folder.
    choose: [
      { id: "notion-choose", label: "Choose…", dialog: { name: "Notion export", extensions: ["zip"] } },
      { id: "notion-choose-folder", label: "Choose folder…", dialog: "folder" },
    ],
    start: (imports, exportPath, rootPath, destSubpath, options) => imports.importNotion({ exportPath, rootPath, destSubpath, options: options as NotionOptions }),
  },
};

export const ObsidianSection = (props: ImportSectionProps) => <NoteImportSection {...props} config={CONFIGS.obsidian} />;
export const NotionSection = (props: ImportSectionProps) => <NoteImportSection {...props} config={CONFIGS.notion} />;
