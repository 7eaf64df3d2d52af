import { Suspense } from "react";
import { useServices } from "../../app/services";
import { useStore } from "../../lib/store";
import type { PageProps } from "../registry";
import { IMPORT_SECTIONS } from "./sections";

// Bringing notes and papers from other tools into the open library.
export default function ImportPage(_: PageProps) {
  const { library } = useServices();
  const { root } = useStore(library.store);
  return (
    <div className="page page-import">
      <div className="page-header"><div className="title-row"><h2>Import</h2></div></div>
      <div className="import-body">
        {!root && <div className="empty"><p className="muted">Open a library to import into it.</p></div>}
        {root && IMPORT_SECTIONS.map((s) => (
          <section key={s.id} className="import-section" aria-labelledby={`import-${s.id}`} data-section={s.id}>
            <h3 id={`import-${s.id}`}>{s.title}</h3>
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
