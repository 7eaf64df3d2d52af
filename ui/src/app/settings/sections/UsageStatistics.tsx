import { useState } from "react";
import { errorText } from "../../../bridge/api";
import { useServices } from "../../services";
import { ErrorLine, Section, Toggle, usePref } from "../controls";
import type { SettingsSection } from "../registry";

// Consent to usage statistics; withdrawing it also empties the queue of events not sent yet.
function UsageStatistics() {
  const s = useServices();
  const [consent, setConsent] = usePref("analyticsConsent");
  const [problem, setProblem] = useState<string | null>(null);
  const change = (on: boolean) => {
    setProblem(null);
    setConsent(on ? "granted" : "denied");
    if (!on) void s.api.analyticsPurge().catch((err) => setProblem(`Couldn't remove the queued statistics: ${errorText(err)}`));
  };
  return (
    <Section title="Usage statistics" description="Which features are used, how long and on what kind of system: never your papers, notes, names or files.">
      <Toggle id="settings-usage-statistics" label="Share usage statistics" checked={consent === "granted"} onChange={change}
        hint="Sent to the Orvanta site while you are signed in. Turning this off removes what was not sent yet." />
      <ErrorLine text={problem} />
    </Section>
  );
}

export const section: SettingsSection = {
  id: "usage-statistics", pane: "privacy", title: "Usage statistics", keywords: "analytics usage statistics consent telemetry",
  commands: ["analytics_emit", "analytics_purge"], Section: UsageStatistics,
};
