// The Import page: ways to bring papers into the open library, one section each.
import { useMemo } from "react";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import { ZoteroStore } from "../../stores/zotero";
import type { PageProps } from "../registry";
import { ZoteroImportSection } from "./ZoteroImportSection";
import "./import.css";

export default function ImportPage({ active }: PageProps) {
  void active;
  const { host, api, notices, tasks, library, papers } = useServices();
  const lib = useStore(library.store);
  const zotero = useMemo(() => new ZoteroStore(host, api, notices, tasks), [host, api, notices, tasks]);
  if (lib.status !== "open" || !lib.root) {
    return <div className="page"><div className="empty"><h2>No library is open</h2><p className="muted">Open a library to import into it.</p></div></div>;
  }
  const root = lib.root;
  return (
    <div className="page import-page">
      <header className="page-header"><h1>Import</h1></header>
      <div className="import-sections">
        <ZoteroImportSection key={root} zotero={zotero} root={root} onImported={() => void papers.load(root, true)} />
      </div>
    </div>
  );
}
