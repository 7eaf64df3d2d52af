"""End-to-end checks of a researcher's first library on a fresh machine: in a
home folder of its own, signed in and on the picker, New library with the folder
and name the form offers makes and opens the library, and Clone from git with
the form's offered Into folder clones a repository of a local https remote
there and opens it. New library inside a folder picked in the real folder
dialog is made and opens; one in a typed place is made only after the
researcher answers the window's own question, which Cancel answers no.

Called from app_e2e.main() once the main run's program has ended; runs on its
own too:
    xvfb-run -a dbus-run-session -- python3 testing/e2e/first_library_e2e.py build/asan/app/paperloom
"""
import os
import shutil
import subprocess
import tempfile

from app_e2e import check, shot, signed_in_app, wait_for

GIT_ID = ["-c", "user.name=Ana", "-c", "user.email=ana@example.org"]


def value_of(d, css):
    return d.execute("const e = document.querySelector(arguments[0]); return e && e.value", css)


def picker_error(d):
    return d.execute("const e = document.getElementById('picker-error'); return e && e.textContent")


def remote_with_a_note(server, work):
    """A bare repository on the https remote holding one note, pushed from a work copy."""
    bare = server.add_bare("shared-papers")
    copy = os.path.join(work, "copy")
    subprocess.run(["git", "init", "-q", "-b", "main", copy], check=True)
    os.makedirs(os.path.join(copy, "notes"))
    with open(os.path.join(copy, "notes", "Reading.md"), "w") as f:
        f.write("# Reading\n\n- the quokka paper\n")
    subprocess.run(["git", *GIT_ID, "add", "-A"], cwd=copy, check=True)
    subprocess.run(["git", *GIT_ID, "commit", "-q", "-m", "first note"], cwd=copy, check=True)
    subprocess.run(["git", "push", "-q", bare, "main"], cwd=copy, check=True)
    return server.url_for("shared-papers")


def new_library_with_the_offered_folder(d, home):
    offered = os.path.join(home, ".local", "share", "com.paperloom")
    d.click("#picker-create")
    parent, name = value_of(d, "#create-parent"), value_of(d, "#create-name")
    check("New library offers the program's data folder and a name", parent == offered and bool(name), repr((parent, name)))
    d.click("#create-submit")
    mode = wait_for(lambda: (lambda m: m if m == "onboarding" else None)(d.mode()), timeout=30)
    root = os.path.join(offered, name or "-")
    check("the offered folder and name make the library and open it",
          mode == "onboarding" and os.path.isdir(os.path.join(root, ".paperloom")) and os.path.isdir(os.path.join(root, ".git")),
          repr((mode, picker_error(d), os.listdir(offered) if os.path.isdir(offered) else None)))
    shot(d, "first-library-made")
    d.click("#onboarding-next")
    d.click("#onboarding-finish")
    mode = wait_for(lambda: (lambda m: m if m == "workspace" else None)(d.mode()), timeout=15)
    check("the new library's workspace opens", mode == "workspace", repr(mode))
    listing = d.invoke("papers_list", {"args": {"rootPath": root}})
    check("the new library answers as a library", listing.get("ok") is True and listing.get("value") == [], repr(listing))
    return offered


def clone_into_the_offered_folder(d, offered, url):
    d.click(".library-switch")
    wait_for(lambda: d.mode() == "picker", timeout=15)
    d.click("#picker-clone")
    into = value_of(d, "#clone-parent")
    check("Clone from git offers the program's data folder as Into", into == offered, repr(into))
    d.type("#clone-url", url)
    d.click("#clone-submit")
    root = os.path.join(offered, "shared-papers")
    mode = wait_for(lambda: (lambda m: m if m == "workspace" else None)(d.mode()), timeout=60)
    note = os.path.join(root, "notes", "Reading.md")
    check("the clone lands in the offered folder and opens as the library",
          mode == "workspace" and os.path.isfile(note) and os.path.isdir(os.path.join(root, ".paperloom")),
          repr((mode, picker_error(d), os.listdir(offered))))
    last = d.invoke("app_get_last_root")
    check("the cloned library is the one open", last.get("value") == root, repr(last))


def back_to_the_picker(d):
    d.click(".library-switch")
    return wait_for(lambda: d.mode() == "picker", timeout=15)


def new_library_in_a_picked_folder(d, home):
    from document_e2e import drive_dialog
    research = os.path.join(home, "Research")
    os.makedirs(research, exist_ok=True)
    check("the picker comes back for a second library", back_to_the_picker(d), repr(d.mode()))
    d.click("#picker-create")
    d.type("#create-name", "Thesis")
    q = "'" + research.replace("'", "'\\''") + "'"
    driver = drive_dialog("Choose Folder", f"xdotool key ctrl+l && sleep 0.2 && xdotool type --delay 10 {q}"
                                           f" && sleep 0.3 && xdotool key Return && sleep 0.6 && xdotool key alt+s")
    d.click("#create-parent + button")
    try:
        out = driver.communicate(timeout=40)[0].decode(errors="replace")
    except Exception:
        driver.kill()
        out = "the driver did not finish"
    picked = wait_for(lambda: value_of(d, "#create-parent") == research, timeout=15)
    check("Browse… picks the folder above the new library in the real folder dialog", bool(picked),
          repr((driver.returncode, out[-300:], value_of(d, "#create-parent"))))
    if not picked:
        return
    d.click("#create-submit")
    root = os.path.join(research, "Thesis")
    mode = wait_for(lambda: (lambda m: m if m == "onboarding" else None)(d.mode()), timeout=30)
    check("a new library inside the picked folder is made and opens, not refused as unchosen",
          mode == "onboarding" and os.path.isdir(os.path.join(root, ".paperloom")),
          repr((mode, picker_error(d), os.listdir(research))))
    d.click("#onboarding-next")
    d.click("#onboarding-finish")
    wait_for(lambda: d.mode() == "workspace", timeout=15)


def confirm_driver(title, keys):
    from document_e2e import drive_dialog
    return drive_dialog(title, keys)


def finish(driver):
    try:
        return driver.communicate(timeout=40)[0].decode(errors="replace")
    except Exception:
        driver.kill()
        return "the driver did not finish"


def new_library_in_a_typed_place(d, home):
    typed = os.path.join(home, "Typed Place")
    root = os.path.join(typed, "Lab")
    check("the picker comes back for a typed place", back_to_the_picker(d), repr(d.mode()))
    d.click("#picker-create")
    d.type("#create-name", "Lab")
    d.type("#create-parent", typed)
    # Return answers the question's default, Cancel.
    driver = confirm_driver("New library", "xdotool key Return")
    d.click("#create-submit")
    out = finish(driver)
    said = wait_for(lambda: (lambda e: e if e and "No library was made at" in e else None)(picker_error(d)), timeout=20)
    check("Cancel in the window's question makes no library at the typed place, and the picker says why",
          bool(said) and root in (said or "") and not os.path.exists(typed) and driver.returncode == 0,
          repr((driver.returncode, out[-300:], picker_error(d), os.path.exists(typed))))
    driver = confirm_driver("New library", "xdotool key alt+m")
    d.click("#create-submit")
    out = finish(driver)
    mode = wait_for(lambda: (lambda m: m if m == "onboarding" else None)(d.mode()), timeout=30)
    check("Make library in the window's question makes the typed library and it opens",
          mode == "onboarding" and os.path.isdir(os.path.join(root, ".paperloom")) and driver.returncode == 0,
          repr((mode, driver.returncode, out[-300:], picker_error(d))))
    d.click("#onboarding-next")
    d.click("#onboarding-finish")
    wait_for(lambda: d.mode() == "workspace", timeout=15)


def first_library(binary):
    work = tempfile.mkdtemp(prefix="paperloom-first-library-")
    import git_https
    server = git_https.GitHttps(os.path.join(work, "git-https"), "ana", "first-token")
    try:
        url = remote_with_a_note(server, work)
        with signed_in_app(binary, "pl-first-library-", keyring=True, own_bus=True, env_extra={"GIT_SSL_CAINFO": server.ca_file}) as (d, home):
            offered = new_library_with_the_offered_folder(d, home)
            saved = d.invoke("git_credential_set", {"host": "127.0.0.1", "username": "ana", "token": "first-token"})
            check("the remote's token is kept", saved.get("ok") is True, repr(saved))
            clone_into_the_offered_folder(d, offered, url)
            new_library_in_a_picked_folder(d, home)
            new_library_in_a_typed_place(d, home)
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import app_e2e
    first_library(os.path.abspath(sys.argv[1]))
    print(f"{app_e2e.PASSED} passed, {app_e2e.FAILED} failed")
    sys.exit(1 if app_e2e.FAILED else 0)
