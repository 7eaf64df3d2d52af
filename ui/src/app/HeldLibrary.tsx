// Opening a library that another running Orvanta holds asks first; cancelling
// leaves the picker as it was.
import { Modal } from "../components/Modal";
import type { LockAnswer } from "../bridge/api";
import { useStore } from "../lib/store";
import { useServices } from "./services";

export function holderText(holder: LockAnswer["holder"] | null): string {
  if (!holder || !holder.hostname) return "another instance";
  return `"${holder.hostname}" (pid ${holder.pid})`;
}

export function seenText(ageMs: number | null): string {
  if (ageMs === null || ageMs < 0) return "";
  const s = Math.round(ageMs / 1000);
  return ` It was last seen ${s} second${s === 1 ? "" : "s"} ago.`;
}

export function HeldLibraryDialog() {
  const { library } = useServices();
  const s = useStore(library.store);
  if (!s.held) return null;
  const { root, ageMs } = s.held;
  const cancel = () => library.store.set((x) => ({ ...x, held: null, heldBy: null }));
  return (
    <Modal title="This universe looks open elsewhere" onClose={cancel} actions={<>
      <button className="btn" id="held-cancel" onClick={cancel}>Cancel</button>
      <button className="btn danger" id="held-open-anyway" onClick={() => { cancel(); void library.open(root, true); }}>Open anyway</button>
    </>}>
      <p id="held-text">
        {root.split("/").pop()} is open in {holderText(s.heldBy)}.{seenText(ageMs)}{" "}
        Opening it in two places at once can silently lose workspace changes and corrupt the search index. Open here anyway?
      </p>
    </Modal>
  );
}
