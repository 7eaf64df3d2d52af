// The assistant's tools in Settings: which of them the assistant (and outside
// assistants through the local MCP server) may use, and its memory note.
import { useMemo } from "react";
import { useServices } from "../../services";
import { PrefToggle, Row, Section, usePref } from "../controls";

export function AssistantTools() {
  const s = useServices();
  const [disabled, setDisabled] = usePref("disabledToolIds");
  const tools = useMemo(() => {
    const seen = new Set<string>();
    return [...s.mcp.registry(), ...s.assistant.ownTools()].filter((t) => !seen.has(t.name) && seen.add(t.name));
  }, [s]);
  const off = new Set(disabled);
  const set = (name: string, on: boolean) => {
    setDisabled(on ? disabled.filter((x) => x !== name) : [...disabled, name]);
    // The local server's catalog follows at once.
    void s.mcp.republish();
  };
  return (
    <Section title="Assistant tools" description="What the assistant may do. A tool turned off here is offered neither in chats nor to outside assistants. Tools that change something ask you first.">
      <PrefToggle id="ai-memory-enabled" name="aiMemoryEnabled" label="Keep a memory note"
        hint="After each exchange the assistant updates notes/AI/Memory.md with lasting facts about you, and reads it at the start of a chat." />
      <Row label="Tools" hint={`${tools.length - tools.filter((t) => off.has(t.name)).length} of ${tools.length} on`} htmlFor="ai-tools-list">
        <ul id="ai-tools-list" className="ai-tools-list small">
          {tools.map((t) => (
            <li key={t.name}>
              <label title={t.description}>
                <input type="checkbox" data-tool-toggle={t.name} checked={!off.has(t.name)} onChange={(e) => set(t.name, e.target.checked)} />{" "}
                {t.title ?? t.name}{t.write && t.requiresApproval !== false ? <span className="muted"> · asks first</span> : null}
              </label>
            </li>
          ))}
        </ul>
      </Row>
    </Section>
  );
}
