"""Voice end to end: a dictation model downloaded in Settings → Voice & audio from
a local model hub (its address the "model_hub" endpoint), with its progress shown,
then deleted again; an error page that the hub answers with a success status
never becomes a model. A spoken WAV dictated into a note through a microphone
that is ALSA's file device reading a named pipe, recognised by a tiny
random-weight whisper model. A note read aloud by a tiny stand-in Kokoro model into the
null sink of a PulseAudio server of the run's own, where the sound is heard."""
import atexit
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from app_e2e import check, shot, wait_for, in_workspace

MODEL = b"lmgg" + bytes(range(256)) * (3 * 4096)  # a ggml file's magic, then 3 MB
SEEN = []


class Hub(BaseHTTPRequestHandler):
    def do_GET(self):
        SEEN.append(self.path)
        if self.path == "/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin?download=true":
            self.send_response(200)
            self.send_header("Content-Length", str(len(MODEL)))
            self.end_headers()
            # In pieces, so the page has progress to show.
            step = len(MODEL) // 6 + 1
            for i in range(0, len(MODEL), step):
                self.wfile.write(MODEL[i:i + step])
                self.wfile.flush()
                time.sleep(0.15)
            return
        if self.path.startswith("/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin"):
            body = b"<!doctype html><title>Sign in to continue</title>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(404)
        self.end_headers()

    def log_message(self, *args):
        pass


PULSE = {}


def _start_pulse(env):
    """A PulseAudio server in user space with one null sink, reached by its socket
    (PULSE_SERVER), so ALSA's "pulse" device plays into it. Nothing when the
    server does not start."""
    if not shutil.which("pulseaudio") or not shutil.which("parec"):
        return
    d = tempfile.mkdtemp(prefix="pl-e2e-pulse-")
    os.makedirs(os.path.join(d, "home"))
    os.makedirs(os.path.join(d, "run"), mode=0o700)
    penv = dict(os.environ, HOME=os.path.join(d, "home"), XDG_RUNTIME_DIR=os.path.join(d, "run"))
    socket = os.path.join(d, "native")
    proc = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--log-target=stderr",
         "--log-level=error", f"--load=module-native-protocol-unix socket={socket} auth-anonymous=1",
         "--load=module-null-sink sink_name=paperloom_null rate=48000 channels=2"],
        env=penv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop():
        proc.kill()
        proc.wait()
        shutil.rmtree(d, ignore_errors=True)
    atexit.register(stop)
    server = f"unix:{socket}"
    cenv = dict(os.environ, PULSE_SERVER=server)
    if not wait_for(lambda: subprocess.run(["pactl", "info"], env=cenv, capture_output=True).returncode == 0, timeout=10):
        return
    subprocess.run(["pactl", "set-default-sink", "paperloom_null"], env=cenv, capture_output=True)
    env["PULSE_SERVER"] = server
    PULSE.update(server=server, env=cenv, dir=d)


class MicPipe:
    """A microphone of the run's own: the ALSA device "e2emic", listed among the
    capture devices, is the file device reading a named pipe that this feeds.
    ALSA's file device has no clock, so the feeding sets the pace: 48 kHz
    stereo floats, 10 ms a block, twice as fast as they would be spoken, and
    silence whenever nothing is queued. Feeding runs only between start() and
    stop(); the program opens the device only while a dictation runs."""
    BLOCK = 480 * 2 * 4  # 10 ms of stereo floats: under the pipe's atomic write size

    def __init__(self, env):
        self.dir = tempfile.mkdtemp(prefix="pl-e2e-mic-")
        fifo = os.path.join(self.dir, "mic.fifo")
        os.mkfifo(fifo, 0o600)
        # Read and write ends in one: ALSA's blocking open of the pipe finds a
        # writer there, and the pipe never reports an end.
        self.fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)
        conf = os.path.join(self.dir, "mic.conf")
        with open(conf, "w") as f:
            f.write(f'pcm.e2emic {{ type file slave.pcm "null" file "/dev/null" infile "{fifo}" format "raw"'
                    ' hint { show on description "End-to-end microphone" } }\n')
        env["ALSA_CONFIG_PATH"] = "/usr/share/alsa/alsa.conf:" + conf
        self.queue = bytearray()
        self.fed = 0  # bytes of queued sound that went into the pipe
        self.lock = threading.Lock()
        self.running = False
        self.thread = None
        atexit.register(self.close)

    def feed(self, stereo):
        with self.lock:
            self.queue += stereo

    def fed_all(self):
        with self.lock:
            return not self.queue

    def start(self):
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def stop(self):
        self.running = False
        if self.thread:
            self.thread.join()
            self.thread = None

    def _run(self):
        block = None
        while self.running:
            if block is None:
                with self.lock:
                    block = bytes(self.queue[:self.BLOCK])
                    del self.queue[:self.BLOCK]
                real = len(block)
                block += bytes(self.BLOCK - len(block))
            try:
                if os.write(self.fd, block) == self.BLOCK:
                    self.fed += real
                    block = None
            except BlockingIOError:
                pass
            time.sleep(0.005)

    def close(self):
        self.stop()
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1
        shutil.rmtree(self.dir, ignore_errors=True)


MIC = {}
# What the tests' random-weight whisper model (testing/voice_fixtures.cc) says
# for any sound: one word, its vocabulary's token 1000.
TINY_WORD = "lto"


def serve(env):
    """Before the program starts: the fake hub behind the endpoint override, the
    microphone dictation hears, and the sound server read-aloud plays into."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), Hub)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    env["PAPERLOOM_ENDPOINT_MODEL_HUB"] = f"http://127.0.0.1:{server.server_address[1]}"
    MIC["pipe"] = MicPipe(env)
    _start_pulse(env)
    return server


def _row_text(d, file):
    return d.execute("const r = document.querySelector(`li[data-model='${arguments[0]}']`); return r && r.textContent", file)


def models(d, home):
    if not in_workspace(d, "the voice checks"):
        return
    from settings_e2e import open_settings
    folder = os.path.join(home, ".local", "share", "com.paperloom", "whisper-models")
    open_settings(d, "voice-audio")
    d.find("#voice-whisper-ggml-tiny-en-bin-download")
    d.click("#voice-whisper-ggml-tiny-en-bin-download")
    progress = wait_for(lambda: d.execute(
        "const r = document.querySelector(\"li[data-model='ggml-tiny.en.bin'] [role=status]\");"
        " return r && r.textContent.includes(' of ') && r.textContent"), timeout=10)
    check("the pane shows the download's progress", bool(progress) and "of 3.0 MB" in progress, repr(progress))
    shot(d, "voice-model-downloading")
    done = wait_for(lambda: d.execute("return !!document.getElementById('voice-whisper-ggml-tiny-en-bin-delete')"), timeout=30)
    path = os.path.join(folder, "ggml-tiny.en.bin")
    check("the model is downloaded whole from the fake hub and shown installed",
          bool(done) and os.path.exists(path) and os.path.getsize(path) == len(MODEL)
          and not os.path.exists(path + ".part"), repr((_row_text(d, "ggml-tiny.en.bin"), SEEN[-1:])))
    choices = d.execute("return [...document.querySelectorAll('#settings-stt-model option')].map(o => o.value)")
    check("the downloaded model is offered for dictation", "ggml-tiny.en.bin" in (choices or []), repr(choices))
    shot(d, "voice-model-installed")

    d.click("#voice-whisper-ggml-base-en-bin-download")
    alert = wait_for(lambda: d.execute("const a = document.querySelector('#settings-dialog [role=alert]'); return a && a.textContent"),
                     timeout=15)
    check("an error page served as the model is refused with a readable notice",
          bool(alert) and "is not a ggml model file" in alert and not os.path.exists(os.path.join(folder, "ggml-base.en.bin")),
          repr(alert))

    d.click("#voice-whisper-ggml-tiny-en-bin-delete")
    gone = wait_for(lambda: d.execute("return !!document.getElementById('voice-whisper-ggml-tiny-en-bin-download')"), timeout=15)
    check("deleting the model removes its file", bool(gone) and not os.path.exists(path))
    d.click("#settings-close")
    dictation(d)
    dictated_wav(d, home)
    read_aloud(d, home)


def dictation(d):
    """A note's dictation button starts a native session; without the chosen model
    the session's error tells where to get it, and the button is ready again."""
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    if not root:
        check("the open library is known", False, repr(last))
        return
    d.click("#notes-new-note")
    d.type(".notes-tree-section .tree-input", "Dictated\ue007")
    note = os.path.join(root, "notes", "Dictated.md")
    page = f'.note-page[data-note-path="{note}"]'
    button = wait_for(lambda: d.execute(f"return !!document.querySelector('{page} #note-dictate')"), timeout=20)
    check("a note offers dictation", bool(button))
    if not button:
        return
    d.script_click(f"{page} #note-dictate")
    error = wait_for(lambda: d.execute(
        f"const e = document.querySelector('{page} [data-testid=dictation-error]'); return e && e.textContent"), timeout=20)
    check("dictation without the chosen model says where to get it",
          bool(error) and "isn't downloaded. Get it in Settings → Voice & audio." in error, repr(error))
    ready = wait_for(lambda: d.execute(f"const b = document.querySelector('{page} #note-dictate'); return b && b.textContent"),
                     timeout=10)
    check("the dictation button is ready again after the session ended", ready == "Dictate", repr(ready))
    shot(d, "note-dictation-error")


def _spoken_wav(folder, text):
    """The sentence as espeak-ng says it, as a WAV, then as the device's raw
    48 kHz stereo floats (sox); None when either program is missing or fails."""
    if not shutil.which("espeak-ng") or not shutil.which("sox"):
        return None
    wav = os.path.join(folder, "dictated.wav")
    if subprocess.run(["espeak-ng", "-v", "en-us", "-w", wav, text], capture_output=True).returncode != 0:
        return None
    raw = subprocess.run(["sox", wav, "-r", "48000", "-c", "2", "-b", "32", "-e", "floating-point", "-t", "raw", "-"],
                         capture_output=True)
    os.remove(wav)
    return raw.stdout if raw.returncode == 0 and raw.stdout else None


def _text_of(d, page):
    """The note's text in its editor, without the empty editor's placeholder."""
    return d.execute(f"const c = document.querySelector('{page} .cm-content'); if (!c) return null;"
                     " const k = c.cloneNode(true); k.querySelectorAll('.cm-placeholder').forEach(p => p.remove());"
                     " return [...k.querySelectorAll('.cm-line')].map(l => l.textContent).join('\\n')")


def dictated_wav(d, home):
    """A WAV dictated into a note: with a (random-weight) whisper model installed
    and chosen in Settings, and the microphone set to the run's pipe device,
    the note's Dictate button listens; the speech goes through ALSA into the
    recogniser, whose final text the note receives, on the page and on disk.
    Stopping ends the session cleanly. The model's words are nonsense: what is
    checked is the way the sound and the text take."""
    pipe = MIC.get("pipe")
    maker = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[1]))), "testing", "paperloom_tiny_whisper")
    if not pipe or not os.path.exists(maker):
        print("# skipped: dictating a WAV needs paperloom_tiny_whisper")
        return
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    if not root:
        return
    from settings_e2e import choose, open_settings
    folder = os.path.join(home, ".local", "share", "com.paperloom", "whisper-models")
    os.makedirs(folder, exist_ok=True)
    model = os.path.join(folder, "ggml-tiny.en.bin")
    made = subprocess.run([maker, model], capture_output=True, text=True)
    check("the tiny whisper model is made", made.returncode == 0, made.stderr)
    sound = _spoken_wav(pipe.dir, "please add this sentence to my note")
    check("the sentence to dictate is spoken into a WAV", bool(sound))
    if made.returncode != 0 or not sound:
        return
    # The pane lists sound servers and cards only, so the pipe device is set
    # as the microphone by its name.
    d.execute("localStorage.setItem('paperloom.stt-device.v1', 'e2emic')")
    open_settings(d, "voice-audio")
    installed = wait_for(lambda: d.execute("return !!document.getElementById('voice-whisper-ggml-tiny-en-bin-delete')"), timeout=15)
    check("the model put in the models folder is shown installed", bool(installed))
    choose(d, "#settings-stt-model", "ggml-tiny.en.bin")
    d.click("#settings-close")
    d.click("#notes-new-note")
    d.type(".notes-tree-section .tree-input", "Dictated WAV\ue007")
    note = os.path.join(root, "notes", "Dictated WAV.md")
    page = f'.note-page[data-note-path="{note}"]'
    button = f"{page} #note-dictate"
    try:
        if not wait_for(lambda: d.execute(f"return !!document.querySelector('{button}')"), timeout=20):
            check("the new note offers dictation", False)
            return
        wait_for(lambda: os.path.exists(note), timeout=10)
        before = _text_of(d, page) or ""
        pipe.start()
        started = time.monotonic()
        d.script_click(button)
        listening = wait_for(lambda: d.execute(
            f"const s = document.querySelector('{page} [data-testid=dictation-status]'); return s && s.textContent === 'Listening…'"),
            timeout=30, step=0.05)
        check("dictation loads the model and listens on the chosen microphone", bool(listening),
              repr(d.execute(f"const e = document.querySelector('{page} [data-testid=dictation-error]'); return e && e.textContent")))
        if not listening:
            return
        fed_before = pipe.fed
        pipe.feed(sound)
        # The segment ends on the silence after the speech; the final text is added.
        added = wait_for(lambda: (lambda t: t if t.strip() != before.strip() else None)(_text_of(d, page) or ""), timeout=30)
        heard = pipe.fed - fed_before
        check("the WAV went through the ALSA file device", heard > len(sound) // 2, f"{heard} of {len(sound)} bytes")
        check("the recogniser's final text is added to the note", bool(added),
              repr((before, added, d.execute(f"const e = document.querySelector('{page} [data-testid=dictation-error]'); return e && e.textContent"))))
        if not added:
            return
        words = added[len(before):].split()
        check("what the note received is the tiny model's word", bool(words) and set(words) == {TINY_WORD}, repr(added))
        # A later utterance may still come: the file follows the page.
        saved = wait_for(lambda: (lambda t: t if added.strip() in t and t.strip() == (_text_of(d, page) or "").strip() else None)(
            open(note).read()), timeout=15)
        check("the dictated text is saved into the note's file", bool(saved), repr((added, open(note).read())))
        print(f"# dictated {len(sound) / (48000 * 8):.1f}s of speech: {' '.join(words)!r}"
              f" in the note {time.monotonic() - started:.1f}s after the press")
        shot(d, "note-dictated")
        d.script_click(button)
        ready = wait_for(lambda: d.execute(f"const b = document.querySelector('{button}'); return b && b.textContent === 'Dictate'"),
                         timeout=20)
        error = d.execute(f"const e = document.querySelector('{page} [data-testid=dictation-error]'); return e && e.textContent")
        status = d.execute(f"return !!document.querySelector('{page} [data-testid=dictation-status]')")
        check("stopping ends the dictation cleanly, without an error", bool(ready) and not error and not status,
              repr((ready, error, status)))
    finally:
        # A session a failed check left running is stopped while the pipe is
        # still fed: ALSA's read of a silent pipe would never return.
        if d.execute(f"const b = document.querySelector('{button}'); return !!b && b.textContent === 'Stop dictation'"):
            d.script_click(button)
            wait_for(lambda: d.execute(f"const b = document.querySelector('{button}'); return !b || b.textContent === 'Dictate'"),
                     timeout=20)
        pipe.stop()
        # The microphone back to the system default, and the model deleted
        # through the pane, which also unloads it.
        d.execute("localStorage.removeItem('paperloom.stt-device.v1')")
        open_settings(d, "voice-audio")
        if d.execute("return !!document.getElementById('voice-whisper-ggml-tiny-en-bin-delete')"):
            d.click("#voice-whisper-ggml-tiny-en-bin-delete")
            wait_for(lambda: not os.path.exists(model), timeout=15)
        d.click("#settings-close")
        if os.path.exists(model):
            os.remove(model)


def read_aloud(d, home):
    """A note read aloud: offered once a Kokoro model and voice are installed; the
    system voice (the default engine) is not on this platform, so the Kokoro voice
    reads, with a notice saying so; the speech reaches the sound server's sink."""
    if not PULSE:
        print("# skipped: read-aloud needs pulseaudio")
        return
    last = d.invoke("app_get_last_root")
    root = last.get("value") if last.get("ok") else None
    if not root:
        return
    d.execute("localStorage.setItem('paperloom.tts-output-device.v1', 'pulse')")
    d.click("#notes-new-note")
    d.type(".notes-tree-section .tree-input", "Read aloud\ue007")
    note = os.path.join(root, "notes", "Read aloud.md")
    page = f'.note-page[data-note-path="{note}"]'
    # Before any voice is there the note says where to get one.
    get_voice = wait_for(lambda: d.execute(
        f"const b = document.querySelector('{page} #note-read-aloud-get-voice'); return b && b.getAttribute('title')"), timeout=20)
    check("without a voice a note's read-aloud says where to get one",
          get_voice == "Reading aloud needs a voice: get one in Settings → Voice & audio.", repr(get_voice))
    kokoro = os.path.join(home, ".local", "share", "com.paperloom", "kokoro-tts")
    os.makedirs(kokoro, exist_ok=True)
    maker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "voice", "tiny_kokoro.py")
    made = subprocess.run(["/usr/bin/python3", maker, os.path.join(kokoro, "model.onnx"),
                           os.path.join(kokoro, "af_heart.bin"), "4"], capture_output=True, text=True)
    check("the tiny stand-in voice model is made", made.returncode == 0, made.stderr)
    if made.returncode != 0:
        return
    # The voice settings list it; the note, still open, offers read-aloud.
    from settings_e2e import open_settings
    open_settings(d, "voice-audio")
    d.click("#settings-close")
    button = wait_for(lambda: d.execute(f"return !!document.querySelector('{page} #note-read-aloud')"), timeout=20)
    check("an open note offers read-aloud once the Kokoro voice is installed", bool(button))
    if not button:
        return
    wait_for(lambda: os.path.exists(note), timeout=10)
    text = " ".join(f"Sentence number {i} of this note is read aloud by the voice, one piece after another." for i in range(8))
    with open(note, "w") as f:
        f.write("# Reading\n\n" + text + "\n")
    wait_for(lambda: "Sentence number 7" in (d.execute(
        f"const c = document.querySelector('{page} .cm-content'); return c && c.textContent") or ""), timeout=15)
    capture = os.path.join(PULSE["dir"], "heard.raw")
    with open(capture, "wb") as out:
        rec = subprocess.Popen(["parec", "--device=paperloom_null.monitor", "--raw", "--format=float32le", "--channels=1"],
                               env=PULSE["env"], stdout=out, stderr=subprocess.DEVNULL)
        try:
            d.script_click(f"{page} #note-read-aloud")
            progress = wait_for(lambda: d.execute(
                f"const s = document.querySelector('{page} [data-testid=read-aloud-status]'); return s && /Reading \\d+ of \\d+/.test(s.textContent) && s.textContent"),
                timeout=20, step=0.05)
            check("read-aloud shows which piece it reads", bool(progress), repr(progress))
            notice = wait_for(lambda: d.execute(
                "return [...document.querySelectorAll('.notice')].map(n => n.textContent).find(t => t.includes('Kokoro voice'))"),
                timeout=5)
            check("without a system voice the Kokoro voice reads, and says so",
                  bool(notice) and "This computer has no system voice to read with. Reading with the Kokoro voice instead." in notice,
                  repr(notice))
            shot(d, "note-read-aloud")
            done = wait_for(lambda: d.execute(
                f"const b = document.querySelector('{page} #note-read-aloud'); return b && b.textContent === 'Read aloud'"), timeout=60)
            check("read-aloud ends on its own when the note is read", bool(done))
        finally:
            time.sleep(0.3)
            rec.terminate()
            rec.wait()
    raw = open(capture, "rb").read()
    n = len(raw) // 4
    peak = max((abs(v) for v in struct.unpack(f"<{n}f", raw[:n * 4])), default=0.0)
    check("the speech reached the sound server's sink", peak > 0.02, f"peak {peak:.4f} over {n} samples")
    alert = d.execute("return [...document.querySelectorAll('.notice.error')].map(n => n.textContent).find(t => t.includes(\"Couldn't read aloud\"))")
    check("read-aloud reported no failure", not alert, repr(alert))


if __name__ == "__main__":
    # On its own: xvfb-run -a dbus-run-session -- python3 testing/e2e/voice_e2e.py build/asan/app/paperloom
    import sys
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import app_e2e
    import tempfile
    hub = serve(os.environ)
    keyring_home = tempfile.mkdtemp(prefix="pl-voice-keyring-")
    app_e2e.start_keyring(os.environ, keyring_home)
    with app_e2e.signed_in_app(os.path.abspath(sys.argv[1]), "pl-voice-") as (d, home):
        library = os.path.join(home, "Voice Library")
        os.makedirs(library)
        app_e2e.open_from_picker(d, library)
        wait_for(lambda: d.mode() == "workspace", timeout=60)
        models(d, home)
    hub.shutdown()
    import shutil
    shutil.rmtree(keyring_home, ignore_errors=True)
    print(f"{app_e2e.PASSED} passed, {app_e2e.FAILED} failed")
    sys.exit(1 if app_e2e.FAILED else 0)
