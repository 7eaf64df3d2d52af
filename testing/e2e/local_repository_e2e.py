"""End-to-end checks of a repository on this computer as a library's source: in
a home folder of its own, a bare repository typed into the clone form is
refused in the program's words, naming "Choose folder…"; picked with that
button in the desktop's own folder dialog it is cloned and the clone opens,
while the repository itself becomes neither a recent library nor a chosen
one. In the library's sync pane a typed repository is refused the same way and
one picked with the pane's "Choose folder…" becomes the remote, which the
library then pulls from.

Called from app_e2e.main() once the main run's program has ended; runs on its
own too:
    xvfb-run -a dbus-run-session -- python3 testing/e2e/local_repository_e2e.py build/asan/app/paperloom
"""
import json
import os
import subprocess

from app_e2e import check, shot, signed_in_app, wait_for

GIT_ID = ["-c", "user.name=Ana", "-c", "user.email=ana@example.org"]
BUTTON = "\u201cChoose folder\u2026\u201d"


def git(*args, cwd=None):
    return subprocess.run(["git", *GIT_ID, *args], cwd=cwd, check=True, capture_output=True, text=True)


def bare_with_a_note(home):
    """Two bare repositories outside every library, with one note: the clone's
    source and a second copy for the remote."""
    work = os.path.join(home, "work-copy")
    git("init", "-q", "-b", "main", work)
    os.makedirs(os.path.join(work, "notes"))
    with open(os.path.join(work, "notes", "Reading.md"), "w") as f:
        f.write("# Reading\n\n- the numbat paper\n")
    git("add", "-A", cwd=work)
    git("commit", "-q", "-m", "first note", cwd=work)
    shared = os.path.join(home, "Shared")
    bares = []
    for name in ("papers.git", "backup.git"):
        bare = os.path.join(shared, name)
        git("init", "-q", "--bare", "-b", "main", bare)
        git("push", "-q", bare, "main", cwd=work)
        bares.append(bare)
    return bares


def in_words(text):
    return bool(text) and text[:1].isupper() and text.endswith(".") and BUTTON in text


def pick_in_dialog(d, button, path):
    """Clicks `button`, then answers the folder dialog it opens ("Choose
    Repository") as a person would: the path typed into its location field
    with a closing "/", Return to open it, Select. Without the "/" the chooser's
    Return only completes the name and lists the repository's own folders
    (objects/, refs/ …) below the field, and that list takes the Select."""
    from document_e2e import drive_dialog
    wait_for(lambda: d.execute("const b = document.querySelector(arguments[0]); return b && !b.disabled", button), timeout=60)
    q = "'" + path.rstrip("/").replace("'", "'\\''") + "/'"
    press(d, button)
    # A fresh start under the sanitizers may take a while to show the dialog.
    wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Choose Repository$"],
                                    capture_output=True).returncode == 0, timeout=120)
    driver = drive_dialog("Choose Repository", f"xdotool key ctrl+l && sleep 0.2 && xdotool type --delay 10 {q}"
                                               f" && sleep 0.3 && xdotool key Return && sleep 0.6 && xdotool key alt+s")
    try:
        out = driver.communicate(timeout=40)[0].decode(errors="replace")
    except subprocess.TimeoutExpired:
        driver.kill()
        out = "the driver did not finish"
    return driver.returncode, out[-300:]


def press(d, css):
    """Clicks the control itself: the panel's lines above it move as the
    cloud workspaces load, so a click at a place measured before could miss."""
    d.find(css, timeout=30)
    d.execute("document.querySelector(arguments[0]).click()", css)


def value_of(d, css):
    return d.execute("const e = document.querySelector(arguments[0]); return e && e.value", css)


def picker_error(d):
    return d.execute("const e = document.getElementById('picker-error'); return e && e.textContent")


def kept(home, name):
    try:
        with open(os.path.join(home, ".local", "share", "paperloom", name)) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def clone_from_a_picked_repository(d, home, bare):
    d.click("#picker-clone")
    into = wait_for(lambda: value_of(d, "#clone-parent"), timeout=30)
    d.type("#clone-url", bare)
    press(d, "#clone-submit")
    refused = wait_for(lambda: picker_error(d), timeout=150)
    check("a repository typed into the clone form is refused in the program's words, naming Choose folder…",
          in_words(refused) and bare in refused, repr(refused))
    check("the refused clone makes nothing", not os.path.exists(os.path.join(into or "-", "papers")), repr(into))

    result = pick_in_dialog(d, "#clone-choose-repository", bare)
    picked = wait_for(lambda: value_of(d, "#clone-url") == bare and not picker_error(d), timeout=60)
    check("the clone form's Choose folder… picks the repository in the desktop's folder dialog", bool(picked),
          repr((result, value_of(d, "#clone-url"), picker_error(d))))
    grants = kept(home, "granted-places.json")
    check("the pick is kept as a source of history only, not as a place of the page's files",
          bare in grants.get("sources", []) and bare not in grants.get("places", []), repr(grants))
    chosen = json.dumps(kept(home, "chosen-roots.json"))
    check("the picked repository is no chosen library", bare not in chosen, chosen[:300])
    if not picked:
        return None
    press(d, "#clone-submit")
    root = os.path.join(into, "papers")
    mode = wait_for(lambda: (lambda m: m if m == "workspace" else None)(d.mode()), timeout=60)
    check("the picked repository is cloned and the clone opens as the library",
          mode == "workspace" and os.path.isfile(os.path.join(root, "notes", "Reading.md")),
          repr((mode, picker_error(d), os.listdir(into) if into and os.path.isdir(into) else None)))
    recent = d.invoke("app_get_recent_roots")
    check("the picked repository is not among the recent libraries",
          recent.get("ok") and bare not in (recent.get("value") or []) and not any(
              r.startswith(os.path.dirname(bare)) for r in recent.get("value") or []), repr(recent))
    shot(d, "local-repository-cloned")
    return root if mode == "workspace" else None


def remote_from_a_picked_repository(d, root, backup):
    from settings_e2e import open_settings
    open_settings(d, "universe")
    d.find("#settings-remote", timeout=30)
    d.type("#settings-remote", backup)
    press(d, "#settings-remote-save")
    refused = wait_for(lambda: d.execute(
        "const a = document.querySelector('#settings-dialog [role=alert]'); return a && a.textContent"), timeout=120)
    check("a repository typed as the library's remote is refused in the program's words, naming Choose folder…",
          in_words(refused) and backup in refused, repr(refused))

    result = pick_in_dialog(d, "#settings-remote-choose", backup)
    detect = lambda: d.invoke("universe_git_detect", {"args": {"rootPath": root}})
    saved = wait_for(lambda: (lambda r: r if r.get("ok") and r["value"].get("remoteUrl") == backup else None)(detect()),
                     timeout=60)
    check("the sync pane's Choose folder… picks the repository in the folder dialog and makes it the remote",
          bool(saved) and value_of(d, "#settings-remote") == backup,
          repr((result, detect(), value_of(d, "#settings-remote"), d.execute(
              "const a = document.querySelector('#settings-dialog [role=alert]'); return a && a.textContent"))))
    pulled = d.invoke("git_pull", {"cwd": root})
    check("the library pulls from the picked remote", pulled.get("ok") and pulled["value"]["exitCode"] == 0, repr(pulled))
    d.click("#settings-close")


def local_repository(binary):
    # A keyring of its own, unlocked: a keyring left on the shared bus asks for
    # a new keyring's password when the sign-in is saved, and its prompt holds
    # the focus over the window, beside the dialogs these steps answer by keys,
    # for the two minutes the program waits for it.
    with signed_in_app(binary, "pl-local-repository-", keyring=True, own_bus=True) as (d, home):
        bare, backup = bare_with_a_note(home)
        root = clone_from_a_picked_repository(d, home, bare)
        if root:
            remote_from_a_picked_repository(d, root, backup)


if __name__ == "__main__":
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import app_e2e
    local_repository(os.path.abspath(sys.argv[1]))
    print(f"{app_e2e.PASSED} passed, {app_e2e.FAILED} failed")
    sys.exit(1 if app_e2e.FAILED else 0)
