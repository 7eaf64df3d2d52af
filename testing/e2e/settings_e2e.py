"""End-to-end checks of the Settings dialog and the git sync conflict flow in the
real application: a preference changed in window main is seen in the other
main windows, a git token for a local https remote is kept and tested against
git http-backend, and a conflict between two clones of one bare repository is
resolved through the page.

Called from app_e2e.main() with the driver, the run's home folder and the git
https server, signed in on the main road's library.
"""
import json
import os
import subprocess
import time

from app_e2e import check, choose_library, shot, wait_for, in_workspace
from workspace_e2e import CTRL, ENTER, ESCAPE, SHIFT, keys, other_windows

GIT_ID = ["-c", "user.name=Device B", "-c", "user.email=b@example.org"]


def git(cwd, *args, check_=True):
    return subprocess.run(["git", *GIT_ID, *args], cwd=cwd, capture_output=True, text=True, check=check_)


def open_settings(d, pane):
    d.execute("document.activeElement && document.activeElement.blur && document.activeElement.blur()")
    keys(d, CTRL, SHIFT, "p")
    d.type("#command-palette input", "Open settings")
    d.find("#command-palette [role=option]")
    keys(d, ENTER)
    d.find("#settings-dialog")
    d.click(f"#settings-dialog [data-pane={pane}]")


def choose(d, css, value):
    d.execute("const s = document.querySelector(arguments[0]); s.value = arguments[1];"
              " s.dispatchEvent(new Event('change', {bubbles: true}));", css, value)


def dark_in(d, handle, here):
    d.s("POST", "/window", {"handle": handle})
    try:
        return d.execute("return document.documentElement.classList.contains('dark')")
    finally:
        d.s("POST", "/window", {"handle": here})


def preference_across_windows(d):
    open_settings(d, "appearance")
    here, others = other_windows(d)
    choose(d, "#settings-theme", "dark")
    stored = d.execute("return localStorage.getItem('paperloom.theme.v1')")
    check("the colour scheme chosen in Settings is stored and applied", stored == "dark"
          and d.execute("return document.documentElement.classList.contains('dark')"), repr(stored))
    shot(d, "settings-dark")
    if not others:
        print("# skipped: the driver sees no other main window")
    else:
        seen = wait_for(lambda: all(dark_in(d, h, here) for h in others), timeout=15)
        check("the other main windows follow the change (pl:settings-changed)", bool(seen))
    choose(d, "#settings-theme", "system")
    if others:
        back = wait_for(lambda: not any(dark_in(d, h, here) for h in others), timeout=15)
        check("and follow it back", bool(back))


def git_token(d, server):
    url = server.url_for("lib")
    server.add_bare("lib")
    d.click("#settings-dialog [data-pane=git-accounts]")
    d.type("#git-token-host", url)
    d.type("#git-token-user", "ana")
    d.type("#git-token-value", "wrong-token")
    d.click("#git-token-save")
    saved = wait_for(lambda: d.execute("const l = document.querySelector('#git-accounts [data-host=\"127.0.0.1\"]');"
                                       " return l && l.textContent.includes('token saved') && l.textContent"), timeout=20)
    check("a git token is kept for the https remote's host", bool(saved), repr(saved))
    test = ("const li = arguments[0];"
            " const i = li.querySelector('input'); const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
            " set.call(i, arguments[1]); i.dispatchEvent(new Event('input', {bubbles: true}));"
            " li.querySelector('form button').click();")
    d.on('#git-accounts [data-host="127.0.0.1"]', test, url)
    refused = wait_for(lambda: d.execute("const p = document.querySelector('#git-accounts [role=status]'); return p && p.textContent"), timeout=30)
    check("git_credential_test reports a refused token", bool(refused) and refused.startswith("authentication failed"), repr(refused))
    d.type("#git-token-host", url)
    d.type("#git-token-user", "ana")
    d.type("#git-token-value", "s3cret-token")
    d.click("#git-token-save")
    wait_for(lambda: d.execute("return !document.querySelector('#git-accounts [role=status]')"), timeout=10)
    d.on('#git-accounts [data-host="127.0.0.1"]', test, url)
    ok = wait_for(lambda: d.execute("const p = document.querySelector('#git-accounts [role=status]'); return p && p.textContent"), timeout=30)
    check("git_credential_test gets in with the right token through git http-backend", ok == "authenticated",
          repr((ok, server.seen[-3:])))
    shot(d, "settings-git-accounts")
    d.click("#settings-close")


def token_sync(d, home, server):
    """A library cloned over https with the saved token syncs its commits back to
    the server with the same token; a refused token is reported in the program's words."""
    bare = server.add_bare("synced")
    url = server.url_for("synced")
    dest = os.path.join(home, "clones")
    os.makedirs(dest, exist_ok=True)
    # A typed place: the window asks first, and Clone answers it.
    app_e2e = __import__("app_e2e")
    driver = app_e2e.answer_question("Clone from git", "xdotool key alt+l")
    cloned = d.invoke("git_clone", {"destDir": dest, "repoUrl": url, "folderName": "Synced library",
                                    "shallow": False, "progress": "__CHANNEL__:4242"}, retry=False)
    asked = app_e2e.settle(driver)
    check("the window asks before a clone goes into a typed place, naming it whole, and Clone answers it",
          asked[0] == 0, repr(asked))
    root = os.path.join(dest, "Synced library")
    check("an https library clones with the saved token", cloned.get("ok") and cloned["value"]["exitCode"] == 0,
          repr((cloned, server.seen[-3:])))
    config = open(os.path.join(root, ".git", "config")).read()
    check("the token stays out of the clone's remote address", "s3cret-token" not in config, config)
    # A clone becomes a library when it is opened, as the picker does after cloning.
    opened = d.invoke("universe_lock_acquire", {"rootPath": root, "force": True}, retry=False)
    check("the clone opens as a library", opened.get("ok") and (opened.get("value") or {}).get("acquired"), repr(opened))
    os.makedirs(os.path.join(root, "notes"), exist_ok=True)
    with open(os.path.join(root, "notes", "Synced.md"), "w") as f:
        f.write("# Sent over https\n")
    enabled = d.invoke("universe_settings_set", {"args": {"rootPath": root, "settings": {"git_autocommit": {"enabled": True, "pull": True, "push": True}}}})
    now = d.invoke("universe_git_autocommit_now", {"args": {"rootPath": root}}, retry=False)
    sent = wait_for(lambda: (lambda r: r.stdout if r.returncode == 0 else None)(
        subprocess.run(["git", "--git-dir", bare, "show", "main:notes/Synced.md"], capture_output=True, text=True)), timeout=30)
    status = d.invoke("universe_git_sync_status", {"args": {"rootPath": root, "peerHeads": []}})
    check("Sync now sends the library's commit to the https server with the saved token",
          sent == "# Sent over https\n" and now == {"ok": True, "value": None},
          repr((enabled, now, sent, status, server.seen[-4:])))
    check("the sync status has a last fetch and no error",
          status.get("ok") and status["value"].get("lastPullAt") and not status["value"].get("lastError"), repr(status))
    # A token the server refuses: the sync says so in the program's words, and nothing leaves.
    d.invoke("git_credential_set", {"host": "127.0.0.1", "username": "ana", "token": "revoked-token"})
    with open(os.path.join(root, "notes", "Synced.md"), "a") as f:
        f.write("- a later line\n")
    d.invoke("universe_git_autocommit_now", {"args": {"rootPath": root}}, retry=False)
    status = d.invoke("universe_git_sync_status", {"args": {"rootPath": root, "peerHeads": []}})
    said = status.get("value", {}).get("lastError") or ""
    check("a refused token is the sync's error, in the program's words",
          said == "The remote at 127.0.0.1 refused the token saved for it: check it in Settings \u25b8 Git accounts.", repr(status))
    d.invoke("git_credential_set", {"host": "127.0.0.1", "username": "ana", "token": "s3cret-token"})
    d.invoke("universe_settings_set", {"args": {"rootPath": root, "settings": {"git_autocommit": {"enabled": False}}}})
    d.invoke("universe_lock_release", {"rootPath": root}, retry=False)


def sync_conflict(d, home):
    root = os.path.join(home, "Main Road")
    plan = os.path.join(root, "notes", "Plan.md")
    # The remote lies in a second library: the program's git takes history only
    # from the network, a library or a picked folder.
    shelf = os.path.join(home, "Shelf")
    os.makedirs(os.path.join(shelf, ".paperloom"), exist_ok=True)
    choose_library(home, shelf)
    bare = os.path.join(shelf, "remote.git")
    os.makedirs(os.path.dirname(plan), exist_ok=True)
    with open(plan, "w") as f:
        f.write("# Plan\n\n- read\n")
    git(root, "add", "-A")
    git(root, "commit", "-q", "-m", "before the remote", check_=False)
    branch = git(root, "branch", "--show-current").stdout.strip() or "main"
    subprocess.run(["git", "init", "--bare", "-q", "-b", branch, bare], check=True)
    git(root, "remote", "add", "origin", bare, check_=False)
    pushed = git(root, "push", "-q", "-u", "origin", branch, check_=False)
    # The other device: a clone of the same remote whose edit lands first.
    other = os.path.join(home, "device-b")
    git(home, "clone", "-q", bare, other)
    with open(os.path.join(other, "notes", "Plan.md"), "w") as f:
        f.write("# Plan\n\n- read\n- run the experiments\n")
    git(other, "commit", "-q", "-am", "plan on device B")
    git(other, "push", "-q")
    # This device edits the same line.
    with open(plan, "w") as f:
        f.write("# Plan\n\n- read\n- write the survey\n")
    enabled = d.invoke("universe_settings_set", {"args": {"rootPath": root, "settings": {"git_autocommit": {"enabled": True, "pull": True, "push": True}}}})
    now = d.invoke("universe_git_autocommit_now", {"args": {"rootPath": root}}, retry=False)
    shown = wait_for(lambda: d.execute("const l = document.getElementById('sync-conflict-files'); return l && l.textContent"), timeout=30)
    check("a conflict of two devices opens the conflict flow with both versions",
          bool(shown) and "write the survey" in shown and "run the experiments" in shown, repr((pushed.stderr, enabled, now, shown)))
    shot(d, "sync-conflict")
    d.click_found("[...document.querySelectorAll('[data-path=\"notes/Plan.md\"] [role=radio]')].find(b => b.textContent === 'Remote')")
    d.click("#sync-merge")
    merged = wait_for(lambda: (lambda t: t if "run the experiments" in t else None)(open(plan).read()), timeout=30)
    closed = wait_for(lambda: d.execute("return !document.getElementById('sync-conflict-files')"), timeout=10)
    merges = git(root, "log", "--merges", "--oneline").stdout.strip().splitlines()
    check("choosing the remote's version settles the merge in the library", bool(merged) and bool(closed) and len(merges) >= 1,
          repr((open(plan).read(), merges)))
    # The merged file has no edits of this device left uncommitted (the sync pass
    # committed them before it met the conflict), so the merge is settled at once:
    # "The merge waits for your open edits" would be the unresolved outcome.
    said = lambda: d.execute("return (JSON.parse(localStorage.getItem('paperloom.notifications.v1') || '{}').items || [])"
                             ".filter(n => n.source === 'Sync').map(n => n.title)")
    notice = wait_for(lambda: any(t in ("Conflict resolved", "The merge waits for your open edits") for t in said()), timeout=10)
    check("the page says the conflict is resolved", bool(notice) and "Conflict resolved" in said()
          and "The merge waits for your open edits" not in said(), repr(said()))
    d.invoke("universe_settings_set", {"args": {"rootPath": root, "settings": {"git_autocommit": {"enabled": False}}}})


def space_widgets(d, home):
    """A space with the git widget commits a new note of the library, and the files widget lists it."""
    root = os.path.join(home, "Main Road")
    d.click("#new-space")
    d.script_click(".space-page #space-add-git", timeout=15)
    branch = git(root, "branch", "--show-current").stdout.strip()
    head = wait_for(lambda: d.execute("const b = document.querySelector('[data-testid=git-widget] .git-head b'); return b && b.textContent"), timeout=20)
    check("the git widget shows the library's branch", head == branch, repr((head, branch)))
    # The widget commits as the library's git identity, as any git does.
    git(root, "config", "user.name", "Ana Lima")
    git(root, "config", "user.email", "ana@example.org")
    with open(os.path.join(root, "notes", "Widget note.md"), "w") as f:
        f.write("# From the widget\n")
    listed = wait_for(lambda: d.execute("return [...document.querySelectorAll('[data-testid=git-widget] .git-file')].some(e => e.textContent.includes('Widget note.md'))"), timeout=20)
    check("a new file of the library shows among the widget's changes", bool(listed))
    d.type("[data-testid=git-widget] textarea", "Note from the git widget")
    d.act("const b = [...document.querySelectorAll('[data-testid=git-widget] button')].find(b => b.textContent === 'Commit');"
          " if (!b || b.disabled) return false; b.click(); return true;", what="the git widget's Commit button")
    logged = wait_for(lambda: (lambda t: t if "Note from the git widget" in t else None)(git(root, "log", "-n", "3", "--pretty=%s").stdout), timeout=20)
    check("committing in the widget makes the commit in the library", bool(logged), repr(git(root, "log", "-n", "3", "--pretty=%s").stdout))
    d.script_click(".space-page #space-add-documents")
    files = wait_for(lambda: d.execute("const t = [...document.querySelectorAll('[data-testid=documents-widget] [role=treeitem]')].map(e => e.textContent); return t.length ? t : null"), timeout=20)
    check("the files widget lists the library's folders", bool(files) and any(t.startswith("notes") for t in files), repr(files))
    shot(d, "space-widgets")


def search_field_whole(d):
    """The settings' search field keeps its height beside the long list of panes, so its placeholder shows whole."""
    open_settings(d, "general")
    got = d.execute("const i = document.getElementById('settings-search'); const s = getComputedStyle(i);"
                    " return [i.getBoundingClientRect().height, parseFloat(s.height)]")
    check("the settings' search field is as tall as its style asks, not squeezed by the list beside it",
          bool(got) and abs(got[0] - 28) < 0.5, repr(got))
    d.click("#settings-close")
    wait_for(lambda: d.execute("return !document.getElementById('settings-dialog')"), timeout=10)

EDITOR_KEYS = ["editor-theme.v1", "editor-minimap.v1", "editor-relative-line-numbers.v1", "editor-vim-mode.v1", "editor-vimrc.v1"]
EDITOR_STORED = ["dark", "1", "1", "1", "nnoremap Q dd"]
KEPT = {}


def editor_shown(d):
    """What Settings ▸ Editor shows of the editor's settings."""
    open_settings(d, "editor")
    d.find("#settings-editor-theme")
    return d.execute("const v = (id) => document.getElementById(id);"
                     " return [v('settings-editor-theme').value, v('settings-editor-minimap').checked,"
                     " v('settings-editor-relative-line-numbers').checked, v('settings-editor-vim').checked, v('settings-editor-vimrc') && v('settings-editor-vimrc').value]")


def note_editor(d, path):
    """What the note's editor holds of those settings."""
    css = f'.note-page[data-note-path="{path}"]'
    d.find(f"{css} .cm-content", timeout=30)
    return d.execute("const p = document.querySelector(arguments[0]); const e = p && p.querySelector('.md-editor');"
                     " return e && [e.getAttribute('data-editor-theme'), !!e.querySelector('.cm-minimap-gutter'),"
                     " !!e.querySelector('.cm-relative-line-numbers'), !!e.querySelector('.cm-vimMode')]", css)


def vim_keys_on(d):
    return d.execute("return localStorage.getItem(arguments[0])", "paperloom." + EDITOR_KEYS[3]) is not None


def vim_keys_off(d):
    """Turns the vim keys off in Settings ▸ Editor; the dialog stays open."""
    open_settings(d, "editor")
    d.click("#settings-editor-vim")


def editor_settings_kept(d, home):
    """The editor's settings: chosen in Settings ▸ Editor, stored, copied to the
    native settings, and in force in a note after the page starts again."""
    try:
        editor_settings_chosen(d, home)
    except Exception:
        # The later files type into notes as a text editor takes keys: left on,
        # the vim keys would take their text as commands, and those files would
        # fail for this one. They go off before this failure is told.
        try:
            if vim_keys_on(d):
                vim_keys_off(d)
                d.click("#settings-close")
        except Exception as e:
            print(f"# the vim keys could not be turned off again: {e}")
        raise


def editor_settings_chosen(d, home):
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    if not root:
        check("the open library is known", False, repr(last))
        return
    open_settings(d, "editor")
    choose(d, "#settings-editor-theme", "dark")
    for toggle in ("#settings-editor-minimap", "#settings-editor-relative-line-numbers", "#settings-editor-vim"):
        d.click(toggle)
    d.find("#settings-editor-vimrc")
    d.execute("const f = document.getElementById('settings-editor-vimrc');"
              " Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(f, arguments[0]);"
              " f.dispatchEvent(new Event('input', {bubbles: true})); f.dispatchEvent(new Event('focusout', {bubbles: true}));", EDITOR_STORED[4])
    stored = d.execute("return arguments[0].map((k) => localStorage.getItem('paperloom.' + k))", EDITOR_KEYS)
    check("the editor's settings are stored as chosen", stored == EDITOR_STORED, repr(stored))
    mirrored = wait_for(lambda: (lambda p: p if all(p.get(f"paperloom.{k}") == v for k, v in zip(EDITOR_KEYS, EDITOR_STORED)) else None)(
        json.loads((d.invoke("app_get_prefs") or {}).get("value") or "{}")), timeout=15)
    check("and copied into the native settings", bool(mirrored))
    shot(d, "settings-editor")
    keys(d, ESCAPE)

    # The page starts again over the same storage.
    reloaded = d.reload()
    back = reloaded and wait_for(lambda: d.mode() == "workspace", timeout=60)
    check("the page starts again on the workspace", bool(back), repr((reloaded, d.mode())))
    shown = editor_shown(d)
    check("after the start Settings ▸ Editor shows the settings as chosen", shown == ["dark", True, True, True, EDITOR_STORED[4]], repr(shown))
    keys(d, ESCAPE)
    note = os.path.join(root, "notes", "Vim keys.md")
    with open(note, "w", encoding="utf-8") as f:
        f.write("first line\nsecond line\n")
    KEPT["note"] = note
    row = f'.tree-row[data-path="{note}"]'
    wait_for(lambda: d.execute("return !!document.querySelector(arguments[0])", row), timeout=20)
    d.click(row)
    held = note_editor(d, note)
    check("the note's editor is dark, with its minimap, relative line numbers and vim keys", held == ["dark", True, True, True], repr(held))
    # In vim's normal mode Q, mapped by the vim configuration, deletes the caret's line (and the note on disk follows).
    css = f'.note-page[data-note-path="{note}"] .cm-content'
    d.click(css)
    keys(d, "g")
    keys(d, "g")
    keys(d, SHIFT, "q")
    cut = wait_for(lambda: (lambda t: t if t is not None and "first line" not in t and "second line" in t else None)(
        d.execute("const c = document.querySelector(arguments[0]); return c && c.textContent", css)), timeout=10)
    check("the vim configuration's mapping holds in the note", bool(cut), repr(cut))
    shot(d, "note-editor-vim-dark")
    # The later files type into notes as a text editor takes keys: vim goes off, the rest stays for the restart.
    # The dialog stays open for the steps after this one, which go on in it.
    vim_keys_off(d)
    check("vim keys off again", not vim_keys_on(d))


def editor_settings_back(d):
    """After the program's restart the editor's settings still hold; then they go back to their defaults."""
    if "note" not in KEPT:
        return
    shown = editor_shown(d)
    vimrc = d.execute("return localStorage.getItem('paperloom.editor-vimrc.v1')")
    check("after a restart of the program Settings ▸ Editor still shows them, and the vim configuration is kept",
          shown[:4] == ["dark", True, True, False] and vimrc == EDITOR_STORED[4], repr((shown, vimrc)))
    choose(d, "#settings-editor-theme", "auto")
    for toggle in ("#settings-editor-minimap", "#settings-editor-relative-line-numbers"):
        d.click(toggle)
    left = d.execute("return arguments[0].slice(0, 4).map((k) => localStorage.getItem('paperloom.' + k))", EDITOR_KEYS)
    check("set back to their defaults, the editor's keys are removed", left == [None, None, None, None], repr(left))
    keys(d, ESCAPE)


def settings(d, home, server):
    if not in_workspace(d, "the settings checks"):
        return
    search_field_whole(d)
    preference_across_windows(d)
    editor_settings_kept(d, home)
    git_token(d, server)
    token_sync(d, home, server)
    sync_conflict(d, home)
    space_widgets(d, home)


def after_restart(d):
    if not in_workspace(d, "the settings after the restart"):
        return
    editor_settings_back(d)
