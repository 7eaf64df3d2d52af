// What reaches the app from other programs on this computer: paper links from the
// browser extension or an import link (a confirm card before anything is
// imported), a Word add-in asking to connect (a prompt), and Word asking to open
// a paper.
import { useEffect, useState } from "react";
import { errorText } from "../bridge/api";
import { Modal } from "../components/Modal";
import { useStore } from "../lib/store";
import { useServices } from "./services";
import { WORD_PAIR_ANSWERED } from "./settings/sections/WordAddin";

export interface BridgeRequest {
  url: string;
  kind: string;
  parentDir: string;
}
export interface PairRequest {
  id: string;
  code: string;
  label: string;
}

// The import route of a bridge request: arXiv links go through the arXiv import.
export function importRoute(kind: string): "arxiv" | "manual" {
  return kind === "arxiv" ? "arxiv" : "manual";
}

export function LocalDoors() {
  const s = useServices();
  const lib = useStore(s.library.store);
  const [queue, setQueue] = useState<BridgeRequest[]>([]);
  const [pair, setPair] = useState<PairRequest | null>(null);
  const [pairError, setPairError] = useState<string | null>(null);

  useEffect(() => {
    const offs = [
      s.host.listen<BridgeRequest>("import-bridge:request", (e) => setQueue((q) => [...q, e])),
      s.host.listen<PairRequest>("word-addin:pair-request", (p) => { setPairError(null); setPair(p); }),
      s.host.listen<string>("word-addin:pair-closed", (id) => setPair((p) => (p && p.id === id ? null : p))),
      s.host.listen<{ id: string }>("word-addin:open-paper", (e) => s.tabs.open("paper", e.id)),
    ];
    // Import links that came before this page listened wait in the app.
    s.host.commands.importBridgeTakePending().then((pending) => setQueue((q) => [...pending, ...q]), (err: unknown) => {
      s.notices.push({ level: "error", source: "Import", title: "Couldn't read the waiting imports", body: errorText(err) });
    });
    return () => offs.forEach((off) => off());
  }, [s]);

  const answer = (allow: boolean) => {
    if (!pair) return;
    const id = pair.id;
    s.host.commands.wordAddinPairRespond({ id, allow }).then((reached) => {
      if (!reached) s.notices.push({ level: "warning", source: "Microsoft Word", title: "That request has ended", body: "Word stopped waiting. Connect again from the add-in." });
      setPair(null);
      window.dispatchEvent(new Event(WORD_PAIR_ANSWERED));
    }, (err: unknown) => setPairError(errorText(err)));
  };

  const head = queue[0];
  const skip = () => setQueue((q) => q.slice(1));
  const confirm = () => {
    if (!head) return;
    skip();
    void s.papers.import(head.parentDir, head.url, importRoute(head.kind)).then(() => {
      if (lib.root === head.parentDir) void s.papers.load(head.parentDir, true);
    });
  };

  return (
    <>
      {pair && (
        <Modal title="Connect Microsoft Word?" onClose={() => answer(false)}
          actions={<>
            <button className="btn" onClick={() => answer(false)}>Decline</button>
            <button className="btn primary" autoFocus onClick={() => answer(true)}>Connect</button>
          </>}>
          <p><strong className="pair-label">{pair.label}</strong> asks to cite from your library.</p>
          <p>Connect only if Word shows the code <code className="pair-code">{pair.code}</code>.</p>
          {pairError && <p className="error-line" role="alert">{pairError}</p>}
        </Modal>
      )}
      {!pair && head && (
        <Modal title="Import this paper?" onClose={skip}
          actions={<>
            <button className="btn" onClick={skip}>Cancel</button>
            <button className="btn primary" autoFocus onClick={confirm}>Import</button>
          </>}>
          <p className="import-confirm-url">{head.url}</p>
          <p className="muted">Into the library <strong>{head.parentDir}</strong>{queue.length > 1 ? ` (${queue.length - 1} more waiting)` : ""}.</p>
        </Modal>
      )}
    </>
  );
}
