// The Document page's OCR control: recognises the text of a scanned paper.
import { useState } from "react";
import type { DocumentStore } from "../../stores/document";

export function OcrButton({ doc }: { doc: DocumentStore }) {
  const [running, setRunning] = useState(false);
  const run = async () => {
    setRunning(true);
    try {
      await doc.recognizeText();
    } finally {
      setRunning(false);
    }
  };
  return (
    <button className="btn small" id="doc-ocr" disabled={running} aria-busy={running}
      title="Recognise the text of a scanned document (OCR), so that search and the assistant can read it"
      onClick={() => void run()}>{running ? "Recognising…" : "OCR"}</button>
  );
}
