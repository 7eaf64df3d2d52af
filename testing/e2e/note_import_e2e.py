"""End-to-end check of the note import: an Obsidian vault imported through the
Import page, its notes found in the notes tree and a note about a library paper
merged into that paper's notes.md (called from app_e2e.main)."""
import os
import shutil
import time

from app_e2e import check, wait_for, in_workspace


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def note_import(d, home):
    if not in_workspace(d, "the import"):
        return
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    if not root:
        check("the open library is known", False, repr(last))
        return

    # A paper of the library, indexed as every library open would do it.
    paper = os.path.join(root, "e2e-quokka-paper")
    write(os.path.join(paper, "metadata.yaml"),
          'title: "Burrowing Habits of the Quokka"\ndoi: "10.5555/quokka.2024"\n')
    caught_up = d.invoke("reconcile_index", {"rootPath": root})
    check("the catch-up indexes a paper folder that appeared on disk",
          caught_up.get("ok") and caught_up["value"]["reindexed"] >= 1, repr(caught_up))

    vault = os.path.join(home, "Quokka Vault")
    write(os.path.join(vault, "Reading notes.md"),
          "---\ntitle: Burrowing Habits of the Quokka\ndoi: 10.5555/QUOKKA.2024\n---\nThey dig at dusk.\n")
    write(os.path.join(vault, "Topics", "Burrows.md"),
          "See [[Index]] and ![[burrow.png]].\n> [!note] Depth\n> About a metre.\n\n"
          "Also [[Nowhere Note]] and ![[lost-burrow.png]].\n")
    write(os.path.join(vault, "Index.md"), "# Index\n[[Burrows]]\n")
    write(os.path.join(vault, "Topics", "burrow.png"), "PNG")
    write(os.path.join(vault, ".obsidian", "app.md"), "settings")

    d.click_found("[...document.querySelectorAll('.nav-item')].find(b => b.textContent.trim() === 'Import')")
    d.find("#obsidian-vault", timeout=30)
    # A typed vault outside every library and pick is refused, saying to choose it.
    d.type("#obsidian-vault", vault)
    d.click("#obsidian-start")
    refused = wait_for(lambda: d.execute(
        "const a = document.querySelector('[data-section=obsidian] [role=alert]'); return a && a.textContent"), timeout=30)
    check("a typed vault outside the allowed places is refused with what to do",
          bool(refused) and "Choose\u2026" in refused and vault in refused, repr(refused))
    # Kept in the open library, an allowed place, the same vault is read.
    inside = os.path.join(root, "Quokka Vault")
    shutil.move(vault, inside)
    vault = inside
    d.type("#obsidian-vault", vault)
    d.type("#obsidian-sub", "Imported")
    d.execute("const c = document.querySelector('input[name=mergeIntoPapers]'); if (!c.checked) c.click();")
    d.click("#obsidian-start")
    counts = wait_for(lambda: d.execute(
        "const r = document.querySelector('[data-section=obsidian] .import-result');"
        " return r && [...r.querySelectorAll('.count')].map(c => c.textContent)"), timeout=60)
    check("the Import page imports the vault and shows its counts",
          counts is not None and "2 imported" in counts and "1 merged into papers" in counts,
          repr((counts, d.execute("const a = document.querySelector('[data-section=obsidian] [role=alert]'); return a && a.textContent"))))

    # The import's problems, opened as a person would, read on screen: each
    # group's rows take room and say which note and which link.
    d.execute("document.querySelectorAll('[data-section=obsidian] .import-issues summary').forEach(s => s.click())")
    shown = wait_for(lambda: d.execute(
        "const out = {};"
        "for (const g of document.querySelectorAll('[data-section=obsidian] .import-issues details[open]')) {"
        "  const rows = [...g.querySelectorAll('li')].filter(li => { li.scrollIntoView({block: 'nearest'});"
        "    const r = li.getBoundingClientRect();"
        "    if (r.height <= 0 || r.width <= 0) return false;"
        "    const at = document.elementFromPoint(r.left + Math.min(8, r.width / 2), r.top + r.height / 2);"
        "    return at && li.contains(at); });"
        "  const all = [...g.querySelectorAll('li')].map(li => { const r = li.getBoundingClientRect(); return [li.textContent, r.top, r.height]; });"
        "  out[g.dataset.kind] = [g.querySelector('summary').textContent, rows.map(li => li.textContent), all]; }"
        "return Object.keys(out).length >= 2 ? out : null;"), timeout=20) or {}
    link_rows = (shown.get("unresolved_wikilink") or ["", [], []])
    file_rows = (shown.get("missing_attachment") or ["", [], []])
    # Each group's heading counts the rows that are shown under it.
    check("the import's problem list shows each problem on screen, naming the note and the link",
          link_rows[0].strip() == f"unresolved wikilink {len(link_rows[2])}" and len(link_rows[1]) == len(link_rows[2])
          and file_rows[0].strip() == "missing attachment 1" and len(file_rows[1]) == 1
          and any("Burrows.md" in r and "Nowhere Note" in r for r in link_rows[1])
          and any("Burrows.md" in r and "lost-burrow.png" in r for r in file_rows[1]), repr(shown))
    __import__("notes_e2e").snap(d, "import-page")
    dest = os.path.join(root, "notes", "Imported", "Quokka Vault")
    burrows = read(os.path.join(dest, "Topics", "Burrows.md")) or ""
    check("the vault's notes are written as Markdown under notes",
          "[Index](../Index.md)" in burrows and "![](./_assets/Burrows/burrow.png)" in burrows
          and "> **Depth**" in burrows, repr(burrows))
    check("the picture is copied beside its note", read(os.path.join(dest, "Topics", "_assets", "Burrows", "burrow.png")) == "PNG")
    check("hidden vault folders stay out", not os.path.exists(os.path.join(dest, ".obsidian")))
    merged = read(os.path.join(paper, "notes.md")) or ""
    check("a note naming the paper's DOI is merged into the paper's notes.md",
          "They dig at dusk." in merged and not os.path.exists(os.path.join(dest, "Reading notes.md")), repr(merged))

    notion_folder(d, home, root)

    d.click_found("[...document.querySelectorAll('[data-section=obsidian] button')].find(b => b.textContent === 'Show in notes')")
    row = wait_for(lambda: d.execute(
        "const r = document.querySelector(`.tree-row[data-path=\"${arguments[0]}\"]`); return r && r.textContent",
        os.path.join(root, "notes", "Imported")), timeout=20)
    check("the import folder is in the notes tree", row == "Imported", repr(row))
    shown = wait_for(lambda: d.execute(
        "return [...document.querySelectorAll('.tab')].some(t => /Quokka Vault/.test(t.textContent))"), timeout=20)
    check("the import folder opens as a tab", bool(shown))

    # Leave the library as the later checks expect it.
    d.execute("[...document.querySelectorAll('.tab')].forEach(t => { if (/Quokka Vault|Import/.test(t.textContent)) t.querySelector('.tab-close')?.click(); })")
    time.sleep(0.3)
    shutil.rmtree(vault, ignore_errors=True)


def notion_folder(d, home, root):
    """A Notion export as Notion writes it, a folder outside the library: typed,
    it is refused; picked in the desktop's folder dialog, it is imported."""
    from document_e2e import drive_dialog
    page_id = "0123456789abcdef0123456789abcdef"
    export = os.path.join(home, f"Wombat Export {page_id}")
    write(os.path.join(export, f"Wombat burrows {page_id}.md"), "# Wombat burrows\n\nThey dig at night.\n")
    write(os.path.join(export, "Sightings 11111111111111111111111111111111.csv"), "Name\n")
    try:
        d.type("#notion-export", export)
        d.click("#notion-start")
        refused = wait_for(lambda: d.execute(
            "const a = document.querySelector('[data-section=notion] [role=alert]'); return a && a.textContent"), timeout=30)
        check("a typed Notion export folder outside the allowed places is refused with what to do",
              bool(refused) and "\"Choose folder\u2026\"" in refused and export in refused, repr(refused))
        q = "'" + export.replace("'", "'\\''") + "'"
        # The folder chooser: the path typed into its location field opens the
        # folder, and Select takes it.
        driver = drive_dialog("Choose Folder", f"xdotool key ctrl+l && sleep 0.2 && xdotool type --delay 10 {q}"
                                               f" && sleep 0.3 && xdotool key Return && sleep 0.6 && xdotool key alt+s")
        d.click("#notion-choose-folder")
        try:
            out = driver.communicate(timeout=40)[0].decode(errors="replace")
        except Exception:
            driver.kill()
            out = "the driver did not finish"
        picked = wait_for(lambda: d.execute("return document.querySelector('#notion-export').value") == export, timeout=15)
        check("the folder dialog beside the .zip picks the Notion export's folder", bool(picked),
              repr((driver.returncode, out[-300:], d.execute("return document.querySelector('#notion-export').value"))))
        if not picked:
            return
        d.type("#notion-sub", "From Notion")
        d.click("#notion-start")
        counts = wait_for(lambda: d.execute(
            "const r = document.querySelector('[data-section=notion] .import-result');"
            " return r && [...r.querySelectorAll('.count')].map(c => c.textContent)"), timeout=60)
        note = read(os.path.join(root, "notes", "From Notion", "Wombat Export", "Wombat burrows.md")) or ""
        check("the picked export folder is imported as notes, its page id taken out of the names",
              counts is not None and "1 imported" in counts and "They dig at night." in note,
              repr((counts, note, d.execute("const a = document.querySelector('[data-section=notion] [role=alert]'); return a && a.textContent"))))
    finally:
        shutil.rmtree(export, ignore_errors=True)


if __name__ == "__main__":
    # On its own: xvfb-run -a dbus-run-session -- python3 testing/e2e/note_import_e2e.py build/asan/app/paperloom
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import app_e2e
    with app_e2e.signed_in_app(os.path.abspath(sys.argv[1]), "pl-note-import-") as (d, home):
        library = os.path.join(home, "Quokka Library")
        os.makedirs(library)
        app_e2e.open_from_picker(d, library)
        wait_for(lambda: d.mode() == "workspace", timeout=60)
        note_import(d, home)
    print(f"{app_e2e.PASSED} passed, {app_e2e.FAILED} failed")
    sys.exit(1 if app_e2e.FAILED else 0)
