import { useEffect, useState } from "react";
import { errorText } from "../../../bridge/api";
import type { BrowserExtensionStatusAnswer } from "../../../bridge/generated/nativeCommands";
import { useServices } from "../../services";
import { ErrorLine, Section } from "../controls";
import type { SettingsSection } from "../registry";

// The browser extension Orvanta keeps in a folder of its own, which the browser
// loads unpacked and which start-up keeps current.
export function BrowserExtensionSection() {
  const s = useServices();
  const [status, setStatus] = useState<BrowserExtensionStatusAnswer | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    s.host.commands.browserExtensionStatus().then(setStatus, (err: unknown) => setProblem(errorText(err)));
    // The extension itself can ask for the set-up; the folder then shows here.
    return s.host.listen("browser-extension:setup", () => void s.host.commands.browserExtensionStatus().then(setStatus, () => {}));
  }, [s]);
  const setUp = async () => {
    setBusy(true);
    setProblem(null);
    try {
      setStatus(await s.host.commands.browserExtensionSetUp());
    } catch (err) {
      setProblem(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  const installed = status?.folderVersion != null;
  return (
    <Section title="Browser extension" description="Send arXiv, OpenReview and PMLR pages to this library from Chrome or Chromium.">
      {status && (
        <>
          <p className="small" id="extension-versions">
            Version {status.bundledVersion} comes with Orvanta{installed ? `; the folder holds ${status.folderVersion}.` : "."}
          </p>
          {installed && status.folder && (
            <p className="small">
              In Chrome, open chrome://extensions, switch on Developer mode, choose Load unpacked and pick{" "}
              <code id="extension-folder">{status.folder}</code>
              <button className="btn small link" onClick={() => void s.host.commands.shellOpenPath({ path: status.folder! }).catch((err: unknown) => setProblem(errorText(err)))}>Show folder</button>
            </p>
          )}
          {status.seen.length > 0 && (
            <ul className="settings-list" aria-label="Extensions seen">
              {status.seen.map((e) => (
                <li key={`${e.browser}-${e.managed}`} className="muted small">
                  {e.browser} {e.version} ({e.managed ? "the folder Orvanta keeps" : e.installType}), seen {new Date(e.seenAtSecs * 1000).toLocaleString()}
                </li>
              ))}
            </ul>
          )}
          <div className="row">
            <button className="btn small" id="extension-set-up" disabled={busy} onClick={() => void setUp()}>
              {busy ? "Writing…" : installed ? "Set up again" : "Set up"}
            </button>
          </div>
        </>
      )}
      {!status && !problem && <div className="spinner" aria-label="Loading" />}
      <ErrorLine text={problem} />
    </Section>
  );
}

export const section: SettingsSection = {
  id: "browser-extension", pane: "integrations", title: "Browser extension", keywords: "chrome chromium extension import arxiv openreview",
  commands: ["browser_extension_status", "browser_extension_set_up", "shell_open_path"],
  Section: BrowserExtensionSection,
};
