import { NumberRow, PrefToggle, Section, usePref } from "../controls";
import type { SettingsPane } from "../registry";

function Editor() {
  const [size, setSize] = usePref("editorFontSize");
  return (
    <Section title="Notes">
      <NumberRow id="settings-editor-font-size" label="Font size" value={size} min={8} max={32} unit="px" onChange={setSize} />
      <PrefToggle id="settings-editor-wrap" name="editorWordWrap" label="Wrap long lines" />
      <PrefToggle id="settings-editor-line-numbers" name="editorLineNumbers" label="Line numbers" />
      <PrefToggle id="settings-notes-reading" name="notesReadingModeDefault" label="Open notes in reading mode" hint="Notes open rendered; switch to editing from the note's toolbar." />
    </Section>
  );
}

export const pane: SettingsPane = { id: "editor", title: "Editor", group: "Application", keywords: "font size wrap line numbers notes reading markdown", commands: [], Pane: Editor };
