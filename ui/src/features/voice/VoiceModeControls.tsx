import { useEffect, useMemo, useState } from "react";
import { useServices } from "../../app/services";
import { nativeBuilt } from "../../bridge/pendingCommands";
import { readPref } from "../../formats/prefs";
import { useStore } from "../../lib/store";
import type { AssistantStore } from "../../stores/assistant";
import { VOICE_CONVERSATION_PROMPT } from "../../stores/assistantPrompt";
import { VoiceMode, WAKE_WORD, type VoicePhase } from "../../stores/voiceMode";

const MODEL_LOOK_MS = 5000;

const PHASES: Record<VoicePhase, string> = {
  off: "",
  starting: "Starting voice mode…",
  loading: "Loading the voice model…",
  listening: "Listening…",
  hearing: "Hearing you…",
  thinking: "Thinking…",
  speaking: "Speaking…",
  stopping: "Stopping…",
};

// The text of the assistant's last answer in the active conversation, once its
// turn has ended well.
function lastAnswer(assistant: AssistantStore): string | null {
  const s = assistant.store.get();
  if (s.turn && s.turn.status !== "done") return null;
  const thread = s.threads.find((t) => t.id === s.activeThread);
  const last = thread?.messages.filter((m) => m.role === "assistant").at(-1);
  if (!last) return null;
  const text = last.parts.map((p) => (p.kind === "text" ? p.text : "")).join("");
  return text.trim() || null;
}

// Voice mode of the assistant: spoken questions, answers read aloud when a
// voice is installed. Offered only with the native voice sessions and an
// installed recognition model.
export function VoiceModeControls({ assistant }: { assistant: AssistantStore }) {
  const { host, kv, ui, notices, presence } = useServices();
  const toggleAsked = useStore(ui).voiceToggle;
  const voice = useMemo(() => new VoiceMode(host, async (question) => {
    await assistant.send(question, { extra: VOICE_CONVERSATION_PROMPT });
    return lastAnswer(assistant);
  }), [host, assistant]);
  const s = useStore(voice.store);
  // null: not looked yet; "" once the look found no installed model.
  const [model, setModel] = useState<string | null>(null);
  // A model downloaded or deleted while the panel stays open (in Settings, or by
  // hand in the models folder) changes what is offered: look again now and then,
  // and whenever the window comes back to the front.
  useEffect(() => {
    if (!nativeBuilt("voice_start")) return;
    let live = true;
    const look = () => void voice.usableModel(readPref(kv, "sttModel")).then((m) => { if (live) setModel(m ?? ""); });
    look();
    const timer = window.setInterval(() => { if (document.visibilityState === "visible") look(); }, MODEL_LOOK_MS);
    window.addEventListener("focus", look);
    return () => {
      live = false;
      window.clearInterval(timer);
      window.removeEventListener("focus", look);
    };
  }, [voice, kv]);
  useEffect(() => () => void voice.stop(), [voice]);
  // Once voice mode is offered, the recogniser and the voice load in the
  // background, so the first spoken question is not kept waiting for them.
  useEffect(() => {
    if (!model || !nativeBuilt("voice_prewarm")) return;
    void host.commands.voicePrewarm({ args: { sttModel: model, voice: readPref(kv, "ttsVoice"), ttsModel: "" } })
      .catch(() => undefined);
  }, [host, kv, model]);
  const on = s.phase !== "off";
  // The account service learns which device runs the hands-free session, so
  // that only one of the user's devices listens at a time.
  useEffect(() => {
    // Services put together for a single view may come without device presence.
    presence?.setVoiceActive(on);
  }, [presence, on]);
  useEffect(() => () => presence?.setVoiceActive(false), [presence]);
  // The voice-mode shortcut (or its menu item) asked: once the model is known,
  // start or end voice mode here, or say what is missing.
  useEffect(() => {
    if (!toggleAsked || model === null) return;
    ui.set((u) => ({ ...u, voiceToggle: false }));
    if (model) toggle();
    else notices.push({ level: "warning", source: "Orvanta", key: "voice-mode", title: "Voice mode needs a speech recognition model",
      body: "Get one in Settings → Voice & audio, then press the shortcut again." });
  });
  if (!model) return null;

  function toggle() {
    if (!model) return;
    if (on) {
      void voice.stop();
      return;
    }
    const refusal = presence?.voiceRefusal();
    if (refusal) {
      notices.push({ level: "warning", source: "Orvanta", key: "voice-mode", title: refusal });
      return;
    }
    void voice.start({
      sttModel: model,
      language: readPref(kv, "sttLanguage"),
      inputDevice: readPref(kv, "sttDevice"),
      outputDevice: readPref(kv, "ttsOutputDevice"),
      preferBuiltInMic: readPref(kv, "voicePreferBuiltInMic"),
      echoMode: readPref(kv, "voiceEchoMode"),
      responsiveness: readPref(kv, "voiceResponsiveness"),
      bargeIn: readPref(kv, "voiceBargeIn"),
      voice: readPref(kv, "ttsVoice"),
      speed: readPref(kv, "ttsSpeed"),
      cues: readPref(kv, "audioCues"),
      wake: readPref(kv, "wakeWordEnabled"),
    });
  }
  return (
    <div className="voice-mode row" data-voice-phase={s.phase}>
      <button className={`btn small ${on ? "primary" : "ghost"}`} data-action="voice-mode" aria-pressed={on}
        title={on ? "End voice mode" : "Talk with the assistant"} onClick={toggle}>
        {on ? "End voice" : "Voice"}
      </button>
      {on && (
        <>
          <span className="voice-level" aria-hidden="true"><span style={{ width: `${Math.round(s.mic * 100)}%` }} /></span>
          <span className="muted small ellipsis voice-status" role="status" data-testid="voice-status">
            {!s.listening && s.phase === "listening" ? "Listening paused."
              : s.waiting && s.phase === "listening" ? `Say “${WAKE_WORD}” to start talking.`
              : s.interim || PHASES[s.phase]}
          </span>
          {s.sessionId && (
            <button className="btn small ghost" data-action="voice-listening" aria-pressed={!s.listening}
              onClick={() => void voice.setListening(!s.listening)}>
              {s.listening ? "Pause listening" : "Resume listening"}
            </button>
          )}
          {s.phase === "speaking" && (
            <button className="btn small ghost" data-action="voice-stop-speaking" onClick={() => void voice.stopSpeaking()}>Stop speaking</button>
          )}
          {s.sessionId && !s.speaks && (
            <span className="muted small" data-testid="voice-no-voice">Answers are not read aloud: get a voice in Settings → Voice &amp; audio.</span>
          )}
        </>
      )}
      {s.error && (
        <span className="form-error small" role="alert" data-testid="voice-error">
          {s.error} <button type="button" className="btn small ghost" onClick={() => voice.dismissError()}>Dismiss</button>
        </span>
      )}
    </div>
  );
}
