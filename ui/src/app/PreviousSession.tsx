// How the previous run of Orvanta ended, when it ended without a clean exit:
// the verdict, the report's details to read or copy, and feedback with the
// report attached.
import { useState } from "react";
import { Modal } from "../components/Modal";
import { useStore } from "../lib/store";
import { useServices } from "./services";

export interface PreviousCrash {
  cause: string;
  summary: string;
  details: string;
  signal: string | null;
  version: string;
  sessionMinutes: number;
  display: string | null;
}

export function isPreviousCrash(v: unknown): v is PreviousCrash {
  const r = v as PreviousCrash | null;
  return !!r && typeof r === "object" && typeof r.summary === "string" && typeof r.details === "string" && typeof r.cause === "string";
}

const HEADINGS: Record<string, string> = {
  panic: "Orvanta stopped on an internal error",
  oom: "The system stopped Orvanta",
  display: "Orvanta lost its display",
  signal: "Orvanta crashed",
  exit: "Orvanta quit unexpectedly",
  unknown: "Orvanta closed unexpectedly",
};

export function PreviousSession() {
  const { ui, notices } = useServices();
  const shown = useStore(ui).previousCrash;
  const [copied, setCopied] = useState(false);
  if (!shown) return null;
  const { report, errorId } = shown;
  const close = () => ui.set((u) => ({ ...u, previousCrash: null }));
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(report.details);
      setCopied(true);
    } catch {
      notices.push({ level: "error", source: "Crash report", title: "Couldn't copy the report", body: "Select the text and copy it by hand." });
    }
  };
  const sendFeedback = () => ui.set((u) => ({ ...u, previousCrash: null, feedback: { open: true, errorId } }));
  return (
    <Modal title={HEADINGS[report.cause] ?? HEADINGS.unknown} onClose={close} wide className="previous-session" actions={<>
      <button className="btn" onClick={close}>Close</button>
      <button className="btn" id="previous-session-copy" onClick={() => void copy()}>{copied ? "Copied" : "Copy report"}</button>
      <button className="btn primary" id="previous-session-feedback" onClick={sendFeedback}>Send report…</button>
    </>}>
      <p id="previous-session-summary">{report.summary}</p>
      <p className="muted small">Version {report.version} · ran for {report.sessionMinutes} min{report.display ? ` · ${report.display}` : ""}</p>
      <details>
        <summary>Details</summary>
        <pre className="diag" id="previous-session-details">{report.details}</pre>
      </details>
    </Modal>
  );
}
