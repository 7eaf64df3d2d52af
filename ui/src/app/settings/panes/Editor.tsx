import { useEffect, useState } from "react";
import { EDITOR_THEMES } from "../../../features/editor/MarkdownEditor";
import { applyVimrc, problemText, type VimrcProblem } from "../../../features/editor/vimrc";
import { Choice, NumberRow, PrefToggle, Section, usePref } from "../controls";
import type { SettingsPane } from "../registry";

// The vim configuration: kept as typed, applied when the field is left, and
// every line that could not be applied said under it.
function Vimrc() {
  const [stored, setStored] = usePref("editorVimrc");
  const [text, setText] = useState<string | null>(null);
  const [problems, setProblems] = useState<VimrcProblem[]>([]);
  useEffect(() => { setProblems(applyVimrc(stored)); }, [stored]);
  const commit = () => {
    if (text === null) return;
    setStored(text);
    setProblems(applyVimrc(text));
    setText(null);
  };
  return (
    <>
      <div className="settings-row settings-row-block">
        <div className="settings-label">
          <label htmlFor="settings-editor-vimrc">Vim configuration</label>
          <span className="muted small">One command a line, as in a .vimrc: <code>map</code>, <code>noremap</code>, <code>nmap</code>, <code>imap</code>, <code>unmap</code> and their kin, and <code>set</code>. Lines starting with " are comments. Applied when you leave the field.</span>
        </div>
        <textarea id="settings-editor-vimrc" className="input mono small settings-vimrc" rows={6} spellCheck={false} placeholder={'imap jk <Esc>\nnnoremap j gj'}
          value={text ?? stored} onChange={(e) => setText(e.target.value)} onBlur={commit} />
      </div>
      {problems.length > 0 && (
        <ul className="form-error small settings-vimrc-problems" role="alert" aria-label="Lines not applied">
          {problems.map((p) => <li key={p.line}>{problemText(p)}</li>)}
        </ul>
      )}
    </>
  );
}

function Editor() {
  const [size, setSize] = usePref("editorFontSize");
  const [theme, setTheme] = usePref("editorTheme");
  const [vim] = usePref("editorVimMode");
  const known = EDITOR_THEMES.some(([v]) => v === theme);
  return (
    <>
      <Section title="Notes">
        <Choice id="settings-editor-theme" label="Editor colours" value={known ? theme : "auto"} onChange={setTheme} options={EDITOR_THEMES} />
        <NumberRow id="settings-editor-font-size" label="Font size" value={size} min={8} max={32} unit="px" onChange={setSize} />
        <PrefToggle id="settings-editor-wrap" name="editorWordWrap" label="Wrap long lines" />
        <PrefToggle id="settings-editor-line-numbers" name="editorLineNumbers" label="Line numbers" />
        <PrefToggle id="settings-editor-relative-line-numbers" name="editorRelativeLineNumbers" label="Relative line numbers"
          hint="Each line shows how far it is from the caret's line." />
        <PrefToggle id="settings-editor-minimap" name="editorMinimap" label="Minimap" hint="An outline of the whole note beside the text, with the part in view marked." />
        <PrefToggle id="settings-notes-reading" name="notesReadingModeDefault" label="Open notes in reading mode" hint="Notes open rendered; switch to editing from the note's toolbar." />
      </Section>
      <Section title="Vim keys">
        <PrefToggle id="settings-editor-vim" name="editorVimMode" label="Edit with vim keys" hint="Normal, insert and visual modes in the note editor; Esc returns to normal mode." />
        {vim && <Vimrc />}
      </Section>
      <Section title="LaTeX">
        <PrefToggle id="settings-latex-sync-follow" name="latexSyncFollow" label="PDF follows the caret"
          hint="After a build, moving the caret in the source shows its place in the PDF." />
        <PrefToggle id="settings-latex-ai" name="latexAiSuggestions" label="Assistant suggestions while writing"
          hint="After a pause in typing, the assistant suggests how to go on; Tab takes it, Esc or typing on drops it." />
      </Section>
    </>
  );
}

export const pane: SettingsPane = {
  id: "editor", title: "Editor", group: "Application",
  keywords: "font size wrap line numbers relative minimap vim vimrc theme colours notes reading markdown latex sync follow pdf suggestions",
  commands: [], Pane: Editor,
};
