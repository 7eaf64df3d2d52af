import { useEffect, useMemo, useState } from "react";
import { useServices } from "../../app/services";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { readPref } from "../../formats/prefs";
import { useStore } from "../../lib/store";
import { ReadAloud } from "../../stores/readAloud";
import { VOICE_ASSETS_CHANGED } from "../../stores/voiceModels";

interface Kokoro {
  model: string;
  voice: string;
}

// The installed Kokoro model and voice to read with: the chosen voice when it
// is there, else the first one installed. Nothing when either is missing.
export function pickKokoro(models: string[], voices: string[], wantedVoice: string): Kokoro | null {
  if (!models.length || !voices.length) return null;
  return {
    model: models.includes("model.onnx") ? "model.onnx" : models[0],
    voice: voices.includes(wantedVoice) ? wantedVoice : voices[0],
  };
}

// "Read aloud" for a page. Without an installed Kokoro voice the button says
// so and leads to where one is got; it becomes the real one as soon as a voice
// arrives. `getText` gives what to read when the button is pressed.
export function ReadAloudButton({ getText, id }: { getText: () => string | Promise<string>; id: string }) {
  const { host, kv, notices, ui } = useServices();
  const reader = useMemo(() => new ReadAloud(host, (n) => notices.push(n)), [host, notices]);
  const s = useStore(reader.store);
  const [kokoro, setKokoro] = useState<Kokoro | null>(null);
  const [preparing, setPreparing] = useState(false);
  const wantedVoice = readPref(kv, "ttsVoice");
  const [looked, setLooked] = useState(false);
  useEffect(() => {
    if (!nativeBuilt("tts_play_open")) return;
    let live = true;
    const look = () => void host.commands.ttsAssetsInstalled({})
      .then((a) => { if (live) setKokoro(pickKokoro(a.models, a.voices, wantedVoice)); })
      .catch(() => { if (live) setKokoro(null); })
      .finally(() => { if (live) setLooked(true); });
    look();
    window.addEventListener(VOICE_ASSETS_CHANGED, look);
    window.addEventListener("focus", look);
    return () => {
      live = false;
      window.removeEventListener(VOICE_ASSETS_CHANGED, look);
      window.removeEventListener("focus", look);
    };
  }, [host, wantedVoice]);
  useEffect(() => () => void reader.stop(), [reader]);
  if (!kokoro) {
    if (!looked) return null;
    return (
      <button className="btn small ghost" id={`${id}-get-voice`} data-testid="read-aloud-get-voice"
        title="Reading aloud needs a voice: get one in Settings → Voice & audio."
        onClick={() => ui.set((u) => ({ ...u, paletteOpen: false, tabSearch: false, settings: { open: true, pane: "voice-audio" } }))}>
        Read aloud…
      </button>
    );
  }

  const on = s.phase !== "off" || preparing;
  const start = async () => {
    setPreparing(true);
    let text = "";
    try {
      text = await getText();
    } catch {
      text = "";
    }
    setPreparing(false);
    await reader.start(text, {
      engine: readPref(kv, "ttsEngine"),
      voice: kokoro.voice,
      model: kokoro.model,
      speed: readPref(kv, "ttsSpeed"),
      device: readPref(kv, "ttsOutputDevice"),
    });
  };
  const status = preparing ? "Getting the text…"
    : s.phase === "opening" ? "Opening the speaker…"
    : s.phase === "stopping" ? "Stopping…"
    : s.current ? `Reading ${s.current} of ${s.total}…` : "Preparing the voice…";
  return (
    <>
      <button className="btn small ghost" id={id} aria-pressed={on} disabled={s.phase === "stopping" || preparing}
        title={on ? "Stop reading aloud" : "Read this aloud"} onClick={() => (on ? void reader.stop() : void start())}>
        {on ? "Stop reading" : "Read aloud"}
      </button>
      {on && <span className="muted small" style={{ whiteSpace: "nowrap" }} role="status" data-testid="read-aloud-status">{status}</span>}
    </>
  );
}
