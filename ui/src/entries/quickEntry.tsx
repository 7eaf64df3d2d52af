import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { createHost } from "../host";
import "../style.css";

const host = createHost();

function QuickEntry() {
  const [text, setText] = useState("");
  useEffect(() => {
    host.commands.quickEntryReady().catch(() => {});
  }, []);
  return (
    <form
      className="quick-entry-bar"
      onSubmit={(e) => {
        e.preventDefault();
        host.commands.quickEntryRun({ action: { kind: "search", query: text } }).catch(() => {});
      }}
    >
      <input autoFocus value={text} placeholder="Search, ask or import" onChange={(e) => setText(e.target.value)} />
    </form>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <QuickEntry />
  </StrictMode>,
);
