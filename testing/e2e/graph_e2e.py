"""The Network graph of a library whose papers cite one another, and a hand-made graph file."""
import json
import os

from app_e2e import check, shot, wait_for, in_workspace

PAPERS = [
    # id, title, DOI, the DOI it cites
    ("kangaroo-citations", "Kangaroo Citations", "10.5555/kangaroo", "10.5555/platypus"),
    ("platypus-networks", "Platypus Networks", "10.5555/platypus", None),
]

NO_STEPS = {k: False for k in ("text", "figures", "references", "crossref", "openalex", "autoTag", "downloadSource", "compress")}


def write_papers(root):
    """Two paper folders as the library keeps them: metadata and the references read from the paper."""
    for pid, title, doi, cites in PAPERS:
        folder = os.path.join(root, pid)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "metadata.yaml"), "w") as f:
            f.write(f"id: {pid}\ntitle: {title}\nauthors:\n  - Ada Lovelace\ndoi: {doi}\npublished: '2021-05-01'\n")
        refs = [{"doi": cites, "title": "a cited paper", "year": 2020}] if cites else []
        with open(os.path.join(folder, "references.json"), "w") as f:
            json.dump({"version": 2, "references": refs}, f)


def network_and_maps(d, home):
    if not in_workspace(d, "the graphs"):
        return
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    check("the open library is known", bool(root) and os.path.isdir(root), repr(last))
    if not root:
        return

    write_papers(root)
    # The per-paper processing with no step of its own still indexes each folder
    # (and gives the paper its own id, so the ids are read back from the index).
    done = d.invoke("pipeline_reprocess_batch", {"args": {"rootPath": root, "paperIds": [p[0] for p in PAPERS], "options": NO_STEPS, "concurrency": 2}})
    rebuilt = d.invoke("pipeline_rebuild_connections", {"args": {"rootPath": root}})
    check("the two papers are indexed and their citation is a connection",
          done.get("ok") and rebuilt.get("ok") and rebuilt["value"].get("rows", 0) >= 1, repr((done, rebuilt)))
    listing = d.invoke("papers_list", {"args": {"rootPath": root}})
    by_title = {r["title"]: r["id"] for r in listing.get("value", [])} if listing.get("ok") else {}
    ids = [by_title.get(p[1]) for p in PAPERS]
    check("the index lists the two papers", all(ids), repr(listing))
    if not all(ids):
        return

    d.click("#nav-network-graph")
    state = wait_for(lambda: d.execute(
        "const p = document.getElementById('network-graph');"
        " return p && p.dataset.status === 'ready' && p.dataset.nodeCount === '2' && [p.dataset.nodeCount, p.dataset.edgeCount]"), timeout=60)
    shown = d.execute("const p = document.getElementById('network-graph');"
                      " return p && [p.dataset.status, p.dataset.nodeCount, p.dataset.edgeCount, p.textContent.slice(0, 300)]")
    check("the Network graph shows both papers and the citation between them", state == ["2", "1"], repr(shown))
    label = d.execute("const c = document.querySelector('#network-graph canvas'); return c && c.getAttribute('aria-label')")
    check("the canvas tells what it shows", label == "Network graph: 2 documents, 0 notes, 0 cited works, 1 link", repr(label))
    d.type("#network-graph-search", "Platypus")
    found = wait_for(lambda: d.execute(
        "return [...document.querySelectorAll('#network-graph-matches [role=option]')].map(o => o.textContent).join('|') || null"), timeout=10)
    check("searching finds a paper of the graph by its title", found == "Platypus Networks", repr(found))
    d.on("#network-graph-matches [role=option]", "arguments[0].dispatchEvent(new MouseEvent('mousedown', {bubbles: true}))")
    shot(d, "network-graph")
    pixels = d.execute(
        "const c = document.querySelector('#network-graph canvas'); const x = c.getContext('2d');"
        " const data = x.getImageData(0, 0, c.width, c.height).data; let n = 0;"
        " for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++; return n;")
    check("the graph is drawn on the canvas", isinstance(pixels, int) and pixels > 100, repr(pixels))
    listed = d.execute("return [...document.querySelectorAll('#network-graph-list li button')].map(l => l.textContent)")
    check("the list beside the graph names its papers", isinstance(listed, list) and len(listed) == 2 and "Platypus Networks" in listed, repr(listed))
    # The view is kept for the next visit: a kind switched off and the list closed are stored, and undone they go.
    d.click('.graph-filters [data-kind="paper"]')
    d.click("#network-graph-panel-toggle")
    kept = d.execute("return JSON.parse(localStorage.getItem('paperloom.graph-preferences.v1') || 'null')")
    check("the kinds switched off and the closed list are stored",
          isinstance(kept, dict) and kept.get("kindFilter") == {"paper": False} and kept.get("panelCollapsed") is True, repr(kept))
    d.click('.graph-filters [data-kind="paper"]')
    d.click("#network-graph-panel-toggle")
    check("the default view again removes the key", d.execute("return localStorage.getItem('paperloom.graph-preferences.v1')") is None)

    # A hand-made graph: made in the notes folder, an item added through its page.
    notes = os.path.join(root, "notes")
    d.click_found("[...document.querySelectorAll('.sidebar .nav-item')].find(b => b.textContent.trim() === 'Notes')")
    clicked = wait_for(lambda: d.execute(
        "const b = [...document.querySelectorAll('.page-slot:not([hidden]) .folder-page .btn')].find(b => b.textContent === 'New graph');"
        " if (!b) return null; b.click(); return true;"), timeout=15)
    check("the notes folder offers a new graph", bool(clicked))
    d.type(".page-slot:not([hidden]) .inline-form input", "Reading map")
    d.click(".page-slot:not([hidden]) .inline-form button[type=submit]")
    path = os.path.join(notes, "Reading map.graph")
    made = wait_for(lambda: os.path.exists(path), timeout=15)
    check("the graph file is made", bool(made), repr(os.listdir(notes) if os.path.isdir(notes) else None))
    # The library's manual links join the two papers on the map.
    with open(os.path.join(notes, ".universe-links.json"), "w") as f:
        json.dump({"type": "paperloom/links", "links": [
            {"a": {"kind": "paper", "paperId": ids[0]}, "b": {"kind": "paper", "paperId": ids[1]}, "createdAt": 1}]}, f, indent=2)
    # A graph made in the notes folder opens at once; otherwise its entry is clicked.
    opened = wait_for(lambda: d.execute(
        "if (document.querySelector('.page-slot:not([hidden]) #graph-page')) return true;"
        " const e = [...document.querySelectorAll('.page-slot:not([hidden]) .folder-entry')].find(b => b.textContent.includes('Reading map.graph'));"
        " if (!e) return null; e.click(); return true;"), timeout=15)
    page = wait_for(lambda: d.execute(
        "const p = document.getElementById('graph-page'); return p && p.dataset.status"), timeout=15)
    check("the graph file opens in its page", bool(opened) and page == "ready", repr((opened, page)))
    d.click("#graph-add")
    for pid in ids:
        d.click(f"#graph-picker [data-item='paper:{pid}']")
    d.click("#graph-picker .picker-foot button")

    def saved():
        try:
            with open(path) as f:
                v = json.load(f)
        except (OSError, ValueError):
            return None
        return v if [n.get("ref", {}).get("paperId") for n in v.get("nodes", [])] == ids else None

    doc = wait_for(saved, timeout=15)
    check("the items added through the page are in the file, placed",
          bool(doc) and doc["type"] == "paperloom/graph" and doc["version"] == 1 and doc["name"] == "Reading map"
          and all("x" in n and "y" in n for n in doc["nodes"]), repr(doc))
    edges = wait_for(lambda: d.execute(
        "const p = document.getElementById('graph-page'); return p && p.dataset.edgeCount === '1' && p.dataset.edgeCount"), timeout=15)
    check("the map draws the library's link between its items", edges == "1", repr(edges))
    shot(d, "graph-map")
