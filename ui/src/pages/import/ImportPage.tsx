// The Import page: ways to bring papers into the open library, one section each.
import { Suspense, useMemo } from "react";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import { ZoteroStore } from "../../stores/zotero";
import type { PageProps } from "../registry";
import { IMPORT_SECTIONS } from "./sections";
import { ZoteroImportSection } from "./ZoteroImportSection";
import { LinkSection } from "./LinkSection";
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
        <section className="import-section" aria-labelledby="import-links" data-section="links">
          <h2 id="import-links">Links, identifiers and files</h2>
          <p className="muted small">arXiv, OpenReview, NeurIPS and PMLR papers, DOIs (one or a list), PDF links and web pages, or a document on this computer.</p>
          <LinkSection key={root} root={root} />
        </section>
        <ZoteroImportSection key={root} zotero={zotero} root={root} onImported={() => void papers.load(root, true)} />
        {IMPORT_SECTIONS.map((s) => (
          <section key={s.id} className="import-section" aria-labelledby={`import-${s.id}`} data-section={s.id}>
            <h2 id={`import-${s.id}`}>{s.title}</h2>
            <p className="muted small">{s.blurb}</p>
            <Suspense fallback={<div className="spinner" />}>
              <s.component root={root} />
            </Suspense>
          </section>
        ))}
      </div>
    </div>
  );
}
