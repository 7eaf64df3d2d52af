// Choosing what goes on a hand-made graph: documents of the library, files of the
// notes tree, the workspace's lists, or a web page by its address.
import { useEffect, useMemo, useRef, useState } from "react";
import type { DocumentList, PaperRow } from "../../bridge/api";
import { errorText } from "../../bridge/api";
import { nodeIdOf, type ItemRef } from "../../formats/graph";
import type { ResearchGraphStore } from "../../stores/researchGraph";
import { fileRef, itemLabel, KIND_LABELS, titlesOf, urlRef } from "./items";

type Source = "papers" | "files" | "lists" | "url";
const SOURCES: [Source, string][] = [["papers", "Documents"], ["files", "Notes and files"], ["lists", "Lists"], ["url", "Web page"]];
const SHOWN = 200;

interface Props {
  root: string;
  graphs: ResearchGraphStore;
  rows: PaperRow[];
  lists: DocumentList[];
  // Node ids already in the graph.
  present: Set<string>;
  // The graph's own file, which is not offered.
  exclude: string;
  onAdd(refs: ItemRef[]): void;
  onClose(): void;
}

export function ItemPicker({ root, graphs, rows, lists, present, exclude, onAdd, onClose }: Props) {
  const [source, setSource] = useState<Source>("papers");
  const [q, setQ] = useState("");
  const [hi, setHi] = useState(0);
  const [files, setFiles] = useState<string[] | null>(null);
  const [filesError, setFilesError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    input.current?.focus();
  }, [source]);
  useEffect(() => {
    if (source !== "files" || files) return;
    graphs.noteFiles(root).then(setFiles, (err) => setFilesError(errorText(err)));
  }, [source, files, graphs, root]);

  const titles = useMemo(() => titlesOf(rows, lists), [rows, lists]);
  const candidates = useMemo<{ ref: ItemRef; label: string; sub: string }[]>(() => {
    const query = q.trim().toLowerCase();
    const hit = (...texts: (string | null | undefined)[]) => !query || texts.some((t) => t?.toLowerCase().includes(query));
    if (source === "papers") {
      return rows.filter((r) => hit(r.title, r.authors.join(" "), r.arxivId, r.doi)).slice(0, SHOWN)
        .map((r) => ({ ref: { kind: "paper", paperId: r.id }, label: r.title || "Untitled document", sub: [r.authors.slice(0, 2).join(", "), r.year].filter(Boolean).join(" · ") }));
    }
    if (source === "lists") {
      return lists.filter((l) => hit(l.name)).slice(0, SHOWN).map((l) => ({ ref: { kind: "list", listId: l.id }, label: l.name, sub: `${l.items.length} documents` }));
    }
    if (source === "files") {
      const notes = `${root.replace(/\/+$/, "")}/notes/`;
      const out: { ref: ItemRef; label: string; sub: string }[] = [];
      for (const path of files ?? []) {
        if (path === exclude) continue;
        const ref = fileRef(path);
        if (!ref || !hit(path.slice(notes.length))) continue;
        out.push({ ref, label: itemLabel(ref, titles), sub: `${KIND_LABELS[ref.kind]} · ${path.startsWith(notes) ? path.slice(notes.length) : path}` });
        if (out.length >= SHOWN) break;
      }
      return out;
    }
    const ref = urlRef(q);
    return ref ? [{ ref, label: itemLabel(ref, titles), sub: ref.kind === "url" ? ref.url : "" }] : [];
  }, [source, q, rows, lists, files, root, exclude, titles]);

  const choose = (ref: ItemRef | undefined) => {
    if (!ref || present.has(nodeIdOf(ref))) return;
    onAdd([ref]);
    if (source === "url") setQ("");
  };

  return (
    <div className="map-picker" role="dialog" aria-label="Add items to the graph" id="graph-picker"
      onKeyDown={(e) => { if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); onClose(); } }}>
      <div className="picker-tabs" role="tablist">
        {SOURCES.map(([s, label]) => (
          <button key={s} role="tab" aria-selected={source === s} className={`chip ${source === s ? "on" : ""}`} data-source={s}
            onClick={() => { setSource(s); setHi(0); }}>{label}</button>
        ))}
      </div>
      <div className="picker-search">
        <input ref={input} id="graph-picker-input" className="input small" value={q} aria-label={source === "url" ? "Address of the web page" : "Filter"}
          placeholder={source === "url" ? "https://…" : "Filter…"}
          onChange={(e) => { setQ(e.target.value); setHi(0); }}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") { e.preventDefault(); setHi((h) => Math.min(candidates.length - 1, h + 1)); }
            else if (e.key === "ArrowUp") { e.preventDefault(); setHi((h) => Math.max(0, h - 1)); }
            else if (e.key === "Enter") { e.preventDefault(); choose(candidates[hi]?.ref); }
          }} />
      </div>
      <ul role="listbox" aria-label="Items">
        {source === "files" && !files && !filesError && <li className="muted small" style={{ padding: 8 }}><span className="spinner" /> Reading the notes…</li>}
        {source === "files" && filesError && <li className="error-text small" style={{ padding: 8 }}>{filesError}</li>}
        {candidates.length === 0 && (source !== "files" || files) && (
          <li className="muted small" style={{ padding: 8 }}>{source === "url" ? "Type the address of a web page." : "Nothing matches."}</li>
        )}
        {candidates.map((c, i) => {
          const there = present.has(nodeIdOf(c.ref));
          return (
            <li key={nodeIdOf(c.ref)} role="presentation">
              <button role="option" aria-selected={i === hi} className={i === hi ? "hi" : ""} disabled={there} data-item={nodeIdOf(c.ref)}
                onMouseMove={() => setHi(i)} onClick={() => choose(c.ref)}>
                <span className="ellipsis" style={{ flex: 1 }}>{c.label}</span>
                <span className="muted small ellipsis" style={{ maxWidth: "45%" }}>{there ? "in the graph" : c.sub}</span>
              </button>
            </li>
          );
        })}
      </ul>
      <div className="picker-foot"><button className="btn small" onClick={onClose}>Done</button></div>
    </div>
  );
}
