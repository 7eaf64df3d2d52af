"""A space's knowledge-base widget in the real application: the library's
documents beside the space's other widgets, filtered by the widget's own tags,
which the space file keeps."""
import json
import os
import time

from app_e2e import check, shot, wait_for, in_workspace
from document_e2e import import_pdf

PANE = ".page-slot:not([hidden]) [data-pane-kind='knowledge-base']"


def knowledge_base(d, home):
    if not in_workspace(d, "spaces"):
        return
    root = (d.invoke("app_get_last_root") or {}).get("value")
    papers = []
    try:
        _knowledge_base(d, home, root, papers)
    finally:
        d.execute("for (const t of document.querySelectorAll('[role=tab]')) {"
                  " if (t.textContent.includes('Wombat shelf')) { const b = t.querySelector('.tab-close'); if (b) b.click(); } }")
        time.sleep(0.3)
        for paper_id in papers:
            d.invoke("paper_delete", {"args": {"rootPath": root, "paperId": paper_id}}, retry=False)
        # The library is left as the checks before found it.
        space = os.path.join(root or "", "notes", "Wombat shelf.space")
        if root and os.path.exists(space):
            os.remove(space)


def _knowledge_base(d, home, root, papers):
    # Two documents with a tag each, given as the library's own tag files.
    for title, tag in (("Wombat Burrows", "burrows"), ("Numbat Diets", "diets")):
        paper_id, folder, answer = import_pdf(d, root, pages=1, title=title)
        check(f"a document to show is imported ({title})", bool(paper_id), repr(answer))
        if not paper_id:
            return
        papers.append(paper_id)
        with open(os.path.join(folder, "tags.yaml"), "w") as f:
            f.write(f"tags:\n  - {tag}\n")
    steps = dict.fromkeys(("text", "figures", "references", "crossref", "openalex", "autoTag", "downloadSource", "compress"), False)
    steps["text"] = True
    d.invoke("pipeline_reprocess_batch", {"args": {"rootPath": root, "paperIds": papers, "options": steps}}, retry=False)

    def tagged():
        listing = d.invoke("papers_list", {"args": {"rootPath": root, "page": 0, "pageSize": 50}})
        rows = {p["id"]: p.get("tags") for p in listing.get("value") or []}
        return rows.get(papers[0]) == ["burrows"] and rows.get(papers[1]) == ["diets"]
    check("the documents carry their tags in the index", bool(wait_for(tagged, timeout=60)))

    path = os.path.join(root, "notes", "Wombat shelf.space")
    with open(path, "w") as f:
        json.dump({"type": "paperloom/space", "version": 1, "id": "e2e-kb", "name": "Wombat shelf",
                   "widgets": [{"id": "kb", "type": "knowledge-base", "title": "Knowledge base",
                                "config": {"tagFilters": ["burrows"]}, "createdAt": 1}],
                   "layout": None, "createdAt": 1}, f)
    opened = d.execute("const b = [...document.querySelectorAll('.sidebar .nav-item')].find(x => x.textContent.trim() === 'Notes');"
                       " if (!b) return false; b.click(); return true;")
    entry = opened and wait_for(lambda: d.execute(
        "const e = [...document.querySelectorAll('.page-slot:not([hidden]) .folder-entry')].find(x => x.textContent.includes('Wombat shelf.space'));"
        " if (!e) return false; e.click(); return true;"), timeout=20)
    rows_js = f"return [...document.querySelectorAll(\"{PANE} .paper-row\")].map(r => r.dataset.paperId).sort().join(',')"
    only = entry and wait_for(lambda: d.execute(rows_js) == papers[0], timeout=30)
    check("the knowledge-base widget lists the documents of its tag only", bool(only), repr((entry, d.execute(rows_js))))
    if not only:
        return
    # The Library tab keeps its own controls' ids.
    own = d.execute(f"return !!document.querySelector(\"{PANE} #library-search, {PANE} #import-input\")")
    check("the widget's controls do not take the Library tab's ids", own is False, repr(own))
    d.click(f"{PANE} .facet .chip")
    d.act(f"const i = [...document.querySelectorAll(\"{PANE} .facet-item\")].find(x => x.textContent.includes('diets'));"
          " if (!i) return false; i.querySelector('input').click(); return true;", what="the diets tag in the facet")
    both = wait_for(lambda: d.execute(rows_js) == ",".join(sorted(papers)), timeout=15)
    kept = wait_for(lambda: json.load(open(path))["widgets"][0]["config"] == {"tagFilters": ["burrows", "diets"]}, timeout=10)
    check("a tag chosen in the widget widens its list and is kept in the space file", bool(both) and bool(kept),
          repr((d.execute(rows_js), open(path).read()[:300])))
    shot(d, "space-knowledge-base")
