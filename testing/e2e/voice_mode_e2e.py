"""Voice mode of the research assistant end to end: with a recognition model
listed in the whisper models folder, the assistant page offers voice mode; a
click starts a native conversation session on ALSA's default devices. Here it
cannot hear: without a microphone the start is refused, with one the model does
not load. Either way the page shows the native side's own sentence and the
control is ready again."""
import os

from app_e2e import check, shot, wait_for, in_workspace
from workspace_e2e import CTRL, ENTER, SHIFT, keys

# A file with ggml's magic that is no model: listed as installed, refused by
# the loader, so the failure comes from the session's recognition thread.
NOT_A_MODEL = b"lmgg" + bytes(range(256)) * 64


def voice_mode(d, home):
    if not in_workspace(d, "voice mode"):
        return
    folder = os.path.join(home, ".local", "share", "com.paperloom", "whisper-models")
    os.makedirs(folder, exist_ok=True)
    model = os.path.join(folder, "ggml-tiny.en.bin")
    with open(model, "wb") as f:
        f.write(NOT_A_MODEL)
    try:
        keys(d, CTRL, SHIFT, "p")
        d.type("#command-palette input", "Open the research assistant")
        d.find("#command-palette [role=option]")
        keys(d, ENTER)
        d.find("[data-page=research-assistant]")
        button = "[data-page=research-assistant] [data-action=voice-mode]"
        offered = wait_for(lambda: d.execute(f"return !!document.querySelector('{button}')"), timeout=20)
        check("the assistant page offers voice mode with a recognition model installed", bool(offered),
              repr((os.listdir(folder), d.invoke("stt_models_list_installed", {}),
                    d.execute("const p = document.querySelector('[data-page=research-assistant]'); return p && p.textContent.slice(0, 300)"))))
        if not offered:
            return
        d.script_click(button)
        error = wait_for(lambda: d.execute(
            "const e = document.querySelector('[data-page=research-assistant] [data-testid=voice-error]');"
            " return e && e.textContent"), timeout=60)
        check("a voice session that cannot hear says why on the page",
              bool(error) and ("ggml-tiny.en.bin" in error or "microphone" in error), repr(error))
        ready = wait_for(lambda: d.execute(f"const b = document.querySelector('{button}'); return b && b.textContent === 'Voice'"),
                         timeout=60)
        status = d.execute("const s = document.querySelector('[data-page=research-assistant] .voice-mode');"
                           " return s && s.textContent")
        check("voice mode is ready again after the session ended", bool(ready), repr((error, status)))
        shot(d, "assistant-voice-error")
    finally:
        os.remove(model)


if __name__ == "__main__":
    # On its own: xvfb-run -a dbus-run-session -- python3 testing/e2e/voice_mode_e2e.py build/asan/app/paperloom
    import shutil
    import sys
    import tempfile
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import app_e2e
    keyring_home = tempfile.mkdtemp(prefix="pl-voice-mode-keyring-")
    app_e2e.start_keyring(os.environ, keyring_home)
    with app_e2e.signed_in_app(os.path.abspath(sys.argv[1]), "pl-voice-mode-") as (d, home):
        library = os.path.join(home, "Voice Library")
        os.makedirs(library)
        app_e2e.open_from_picker(d, library)
        wait_for(lambda: d.mode() == "workspace", timeout=60)
        voice_mode(d, home)
    shutil.rmtree(keyring_home, ignore_errors=True)
    print(f"{app_e2e.PASSED} passed, {app_e2e.FAILED} failed")
    sys.exit(1 if app_e2e.FAILED else 0)
