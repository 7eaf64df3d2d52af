import { useState } from "react";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import { destSubpathProblem } from "../../stores/noteImport";
import { RunStatus } from "./RunStatus";
import { noteImports } from "./runs";
import type { ImportSectionProps } from "./sections";

const OPTIONS = [
  ["stripTitleH1", "Drop the title heading at the top of each page", true],
  ["parseProperties", "Put the property lines under the title into a YAML block", true],
  ["copyAttachments", "Copy pictures and files the pages link to", true],
  ["mergeIntoPapers", "Merge a page whose properties name a library paper into that paper's notes", false],
] as const;
type Key = (typeof OPTIONS)[number][0];

export default function NotionSection({ root }: ImportSectionProps) {
  const services = useServices();
  const imports = noteImports(services);
  const run = useStore(imports.runs.notion);
  const [path, setPath] = useState("");
  const [sub, setSub] = useState("");
  const [opts, setOpts] = useState<Record<Key, boolean>>(() => Object.fromEntries(OPTIONS.map(([k, , d]) => [k, d])) as Record<Key, boolean>);
  const problem = destSubpathProblem(sub);
  const start = () => {
    if (!path.trim() || problem) return;
    void imports.importNotion({ exportPath: path.trim(), rootPath: root, destSubpath: sub.trim() || null, options: opts });
  };
  return (
    <form className="panel-form" onSubmit={(e) => { e.preventDefault(); start(); }} aria-label="Import a Notion export">
      <label className="field"><span>Export folder or .zip</span>
        <input id="notion-export" className="input mono" placeholder="/home/you/Downloads/Export-….zip" value={path} onChange={(e) => { setPath(e.target.value); imports.dismissError("notion"); }} />
      </label>
      <label className="field"><span>Into notes/ …</span>
        <input id="notion-sub" className="input mono" placeholder="(directly under notes)" value={sub} onChange={(e) => { setSub(e.target.value); imports.dismissError("notion"); }} />
        {problem && <span className="form-error">{problem}</span>}
      </label>
      <fieldset className="import-options">
        {OPTIONS.map(([k, label]) => (
          <label key={k} className="check small"><input type="checkbox" name={k} checked={opts[k]} onChange={(e) => { setOpts((o) => ({ ...o, [k]: e.target.checked })); imports.dismissError("notion"); }} /> {label}</label>
        ))}
      </fieldset>
      <button type="submit" id="notion-start" className="btn primary" disabled={run.running || !path.trim() || !!problem}>Import export</button>
      <RunStatus kind="notion" />
    </form>
  );
}
