"""End-to-end checks of notes: the notes tree, the Markdown editor, a paper's own
notes and a canvas, in the real application (called from app_e2e.main)."""
import base64
import json
import os
import time

from app_e2e import check, shot, tiny_pdf, wait_for, in_workspace


def snap(d, name):
    """The window through the driver, which is slow to answer under a sanitiser build; else shot()'s way."""
    folder = os.environ.get("PAPERLOOM_E2E_SHOTS")
    if not folder:
        return
    time.sleep(0.6)
    try:  # a picture is a help for looking, never a check
        import base64
        data = base64.b64decode(d.s("GET", "/screenshot", timeout=90))
        with open(os.path.join(folder, f"{name}.png"), "wb") as f:
            f.write(data)
    except Exception:
        shot(d, name)

CONTEXT_MENU = (
    "const [css, label] = arguments;"
    " const t = document.querySelector(css);"
    " if (!t) return 'no element ' + css;"
    " t.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 300, clientY: 200}));"
    " const item = [...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent.startsWith(label));"
    " if (!item) return 'no item ' + label; item.click(); return 'ok';")


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError:
        return None


def editor_text(d, path):
    return d.execute(
        "const p = document.querySelector(`.note-page[data-note-path=\"${arguments[0]}\"] .cm-content`);"
        " return p && p.textContent", path)


def type_into_editor(d, path, text):
    css = f'.note-page[data-note-path="{path}"] .cm-content'
    d.find(css, timeout=30)
    d.click(css)
    # The end of the text, so that typing appends.
    d.execute("const v = document.querySelector(arguments[0]);"
              " const r = document.createRange(); r.selectNodeContents(v); r.collapse(false);"
              " const s = getSelection(); s.removeAllRanges(); s.addRange(r);", css)
    d.type(css, text, clear=False)


def notes_pages(d, home):
    """A note made in the notes tree, typed into and changed on disk; a paper's notes.md; a canvas."""
    if not in_workspace(d, "notes"):
        return
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    if not root:
        check("the open library is known", False, repr(last))
        return
    notes = os.path.join(root, "notes")

    # A note from the tree.
    d.click("#notes-new-note")
    d.type(".notes-tree-section .tree-input", "Field notes\ue007")
    note = os.path.join(notes, "Field notes.md")
    made = wait_for(lambda: os.path.isfile(note), timeout=15)
    row = wait_for(lambda: d.execute(
        "const r = document.querySelector(`.tree-row[data-path=\"${arguments[0]}\"]`); return r && r.textContent", note), timeout=15)
    check("a note made in the notes tree is a file and a row of the tree", bool(made) and row == "Field notes", repr((made, row)))
    type_into_editor(d, note, "Quokkas dig burrows.")
    saved = wait_for(lambda: "Quokkas dig burrows." in (read(note) or ""), timeout=15)
    check("typing into the editor reaches the file on disk", bool(saved), repr(read(note)))
    status = wait_for(lambda: d.execute("const s = document.querySelector('[data-testid=note-status]'); return s && s.textContent === 'Saved' && 'Saved'"), timeout=10)
    check("the note says it is saved", status == "Saved", repr(status))
    snap(d, "note-editor")

    time.sleep(1.0)  # a later change on disk has a later modification time
    with open(note, "w", encoding="utf-8") as f:
        f.write("# Burrows\n\nChanged on disk.\n")
    reloaded = wait_for(lambda: "Changed on disk." in (editor_text(d, note) or ""), timeout=15)
    check("a change on disk reloads the editor", bool(reloaded), repr(editor_text(d, note)))
    check("the reload is not written back", read(note) == "# Burrows\n\nChanged on disk.\n", repr(read(note)))
    # Away from the cursor the heading shows without its marks.
    heading_line = wait_for(lambda: d.execute(
        "const l = document.querySelector(`.note-page[data-note-path=\"${arguments[0]}\"] .cm-line.cm-md-h1`); return l && l.textContent", note), timeout=10)
    check("the editor previews a heading in place", heading_line == "Burrows", repr(heading_line))
    d.execute("document.documentElement.classList.add('dark')")
    snap(d, "note-editor-dark")
    d.execute("document.documentElement.classList.remove('dark')")

    d.on(f'.note-page[data-note-path="{note}"] .cm-content',
         "arguments[0].dispatchEvent(new KeyboardEvent('keydown', {key: 'e', code: 'KeyE', ctrlKey: true, bubbles: true}))")
    heading = wait_for(lambda: d.execute(
        "const h = document.querySelector('[data-testid=note-reading] h1'); return h && h.textContent"), timeout=10)
    check("Ctrl+E shows the note for reading", heading == "Burrows", repr(heading))
    snap(d, "note-reading")
    d.click("#note-toggle-reading")

    # A paper's own notes, from the Library row's menu.
    # Handed over as a drop would hand it: staged by the program, the researcher's pick.
    staged = d.invoke("fs_stage_dropped_file", {"name": "quokka-notes.pdf",
                                                "dataBase64": base64.b64encode(tiny_pdf()).decode("ascii")})
    pdf = staged.get("value") or ""
    imported = d.invoke("manual_import_local_pdf", {"args": {"localPath": pdf, "parentDir": root, "title": "Quokka Field Notes"}})
    folder = imported.get("ok") and (imported["value"] or {}).get("folderPath")
    check("a local PDF is imported for its notes", bool(folder), repr(imported))
    if folder:
        folder = folder if os.path.isabs(folder) else os.path.join(root, folder)
        # Its processing puts it into the index, as the import bar's does.
        steps = {k: False for k in ("text", "figures", "references", "crossref", "openalex", "autoTag", "downloadSource", "compress")}
        d.invoke("pipeline_reprocess_batch", {"args": {"rootPath": root, "paperIds": [os.path.basename(folder)], "options": dict(steps, text=True)}})
        d.script_click("#nav-all-documents")
        listed = wait_for(lambda: d.execute(
            "return [...document.querySelectorAll('.paper-row')].some(r => r.textContent.includes('Quokka Field Notes'))"), timeout=60)
        check("the imported paper is listed", bool(listed))
        menu = d.execute(CONTEXT_MENU, ".paper-row", "Open notes")
        paper_notes = os.path.join(folder, "notes.md")
        type_into_editor(d, paper_notes, "Read section 2 again.")
        written = wait_for(lambda: "Read section 2 again." in (read(paper_notes) or ""), timeout=15)
        title = d.execute("const t = [...document.querySelectorAll('[role=tab]')].find(t => t.getAttribute('aria-selected') === 'true');"
                          " return t && t.textContent")
        check("Open notes opens the paper's notes.md, and writing in it changes the file",
              menu == "ok" and bool(written), repr((menu, read(paper_notes))))
        check("the tab of a paper's notes is named after the paper", "Quokka Field Notes" in (title or ""), repr(title))
        snap(d, "paper-notes")

    # A canvas from the tree's menu: the drawing component renders with its own fonts.
    d.click("#notes-more")
    d.click_found("[...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent === 'New canvas')")
    d.type(".notes-tree-section .tree-input", "Burrow map\ue007")
    canvas = os.path.join(notes, "Burrow map.excalidraw")
    scene = wait_for(lambda: (lambda t: t and json.loads(t))(read(canvas)), timeout=15)
    check("a new canvas is an empty scene of ours", bool(scene) and scene.get("type") == "excalidraw" and scene.get("source") == "paperloom"
          and scene.get("elements") == [], repr(scene))
    drawn = wait_for(lambda: d.execute(
        "const c = document.querySelector('[data-testid=note-canvas] canvas.excalidraw__canvas, [data-testid=note-canvas] canvas');"
        " return !!c && c.width > 0"), timeout=30)
    check("the canvas renders in the web view", bool(drawn))
    # Its overview is on by default; its switch is the setting.
    mini = wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=note-canvas] [data-testid=canvas-minimap] canvas')"), timeout=10)
    check("the canvas shows its overview", bool(mini))
    d.click("#canvas-minimap-toggle")
    gone = wait_for(lambda: d.execute("return !document.querySelector('[data-testid=canvas-minimap]')"), timeout=10)
    check("the overview's switch hides it and is stored", bool(gone) and d.execute("return localStorage.getItem('paperloom.canvas-minimap.v1')") == "0")
    d.click("#canvas-minimap-toggle")
    back = wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=canvas-minimap]')"), timeout=10)
    check("and shows it again, the key removed", bool(back) and d.execute("return localStorage.getItem('paperloom.canvas-minimap.v1')") is None)
    fonts_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "node_modules",
                             "@excalidraw", "excalidraw", "dist", "prod", "fonts", "Excalifont")
    font = sorted(os.listdir(fonts_dir))[0] if os.path.isdir(fonts_dir) else None
    served = font and d.execute_async(
        "const done = arguments[arguments.length - 1];"
        "fetch('/excalidraw-assets/fonts/Excalifont/' + arguments[0]).then(r => r.arrayBuffer().then(b => done([r.status, b.byteLength])),"
        " e => done(String(e)));", font)
    check("the canvas fonts are served by the application itself", isinstance(served, list) and served[0] == 200 and served[1] > 1000,
          repr((font, served)))
    foreign = d.execute("return performance.getEntriesByType('resource').map(e => e.name)"
                        ".filter(n => !/^(paperloom-app:|data:|blob:)/.test(n))")
    check("the canvas reaches no outside server", foreign == [], repr(foreign))
    snap(d, "canvas")
    d.execute("document.documentElement.classList.add('dark')")
    dark = wait_for(lambda: d.execute("return !!document.querySelector('[data-testid=note-canvas] .excalidraw.theme--dark')"), timeout=10)
    check("the canvas follows the app's dark scheme", bool(dark))
    snap(d, "canvas-dark")
    d.execute("document.documentElement.classList.remove('dark')")

    # The tabs of this check close again, their edits written; the library is left as the main road had it.
    d.execute("for (const t of [...document.querySelectorAll('[role=tab]')])"
              " if (/Burrow map|Field notes|Notes ·/.test(t.textContent)) t.querySelector('.tab-close')?.click();")
    closed = wait_for(lambda: d.execute("return !document.querySelector('.note-page')"), timeout=10)
    check("closing the note and canvas tabs unmounts their pages", bool(closed))
