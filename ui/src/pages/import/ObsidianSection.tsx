import { useState } from "react";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import { destSubpathProblem } from "../../stores/noteImport";
import { RunStatus } from "./RunStatus";
import { noteImports } from "./runs";
import type { ImportSectionProps } from "./sections";

const OPTIONS = [
  ["convertWikilinks", "Turn wiki links into Markdown links", true],
  ["copyAttachments", "Copy embedded pictures and files", true],
  ["convertCalloutsAndMath", "Convert callouts and $$ math $$", true],
  ["stripComments", "Drop %% comments %%", true],
  ["mergeIntoPapers", "Merge a note whose front matter names a library paper into that paper's notes", false],
  ["keepObsidianSyntax", "Keep the notes as written (only copy their attachments)", false],
] as const;
type Key = (typeof OPTIONS)[number][0];

export default function ObsidianSection({ root }: ImportSectionProps) {
  const services = useServices();
  const imports = noteImports(services);
  const run = useStore(imports.runs.obsidian);
  const [vault, setVault] = useState("");
  const [sub, setSub] = useState("");
  const [opts, setOpts] = useState<Record<Key, boolean>>(() => Object.fromEntries(OPTIONS.map(([k, , d]) => [k, d])) as Record<Key, boolean>);
  const problem = destSubpathProblem(sub);
  const start = () => {
    if (!vault.trim() || problem) return;
    void imports.importObsidian({ vaultPath: vault.trim(), rootPath: root, destSubpath: sub.trim() || null, options: opts });
  };
  return (
    <form className="panel-form" onSubmit={(e) => { e.preventDefault(); start(); }} aria-label="Import an Obsidian vault">
      <label className="field"><span>Vault folder</span>
        <input id="obsidian-vault" className="input mono" placeholder="/home/you/Obsidian/Research" value={vault} onChange={(e) => { setVault(e.target.value); imports.dismissError("obsidian"); }} />
      </label>
      <label className="field"><span>Into notes/ …</span>
        <input id="obsidian-sub" className="input mono" placeholder="(directly under notes)" value={sub} onChange={(e) => { setSub(e.target.value); imports.dismissError("obsidian"); }} />
        {problem && <span className="form-error">{problem}</span>}
      </label>
      <fieldset className="import-options">
        {OPTIONS.map(([k, label]) => (
          <label key={k} className="check small"><input type="checkbox" name={k} checked={opts[k]} onChange={(e) => { setOpts((o) => ({ ...o, [k]: e.target.checked })); imports.dismissError("obsidian"); }} /> {label}</label>
        ))}
      </fieldset>
      <button type="submit" id="obsidian-start" className="btn primary" disabled={run.running || !vault.trim() || !!problem}>Import vault</button>
      <RunStatus kind="obsidian" />
    </form>
  );
}
