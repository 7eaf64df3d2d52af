import { useEffect, useMemo, useState } from "react";
import { nativeBuilt } from "../../../bridge/pendingCommands";
import { useStore } from "../../../lib/store";
import { formatBytes } from "../../../stores/exportTools";
import { CATALOGUE, entryKey, VoiceModelsStore, type CatalogueEntry, type ModelKind } from "../../../stores/voiceModels";
import { useServices } from "../../services";
import { Choice, NumberRow, PrefToggle, Row, Section, usePref } from "../controls";
import type { SettingsPane } from "../registry";
import { AudioDeviceRow } from "../../../features/voice/AudioDeviceRow";

const GROUPS: readonly (readonly [ModelKind, string, string])[] = [
  ["whisper", "Dictation models", "Recognise speech on this computer. Larger models are more accurate and slower."],
  ["kokoro", "Read-aloud voice", "Kokoro speaks documents and notes; it needs its model and at least one voice."],
  ["vad", "Speech detection", "Tells speech from noise in voice mode."],
];

// Settings → Voice & audio: the models with their downloads, the devices, and
// the dictation, read-aloud and voice-mode preferences.
function VoiceAudio() {
  const { host } = useServices();
  const store = useMemo(() => new VoiceModelsStore(host), [host]);
  useEffect(() => void store.load(), [store]);
  const s = useStore(store.store);
  const [sttModel, setSttModel] = usePref("sttModel");
  const [sttLanguage, setSttLanguage] = usePref("sttLanguage");
  const [engine, setEngine] = usePref("ttsEngine");
  const [ttsVoice, setTtsVoice] = usePref("ttsVoice");
  const [speed, setSpeed] = usePref("ttsSpeed");
  const [echo, setEcho] = usePref("voiceEchoMode");
  const [resp, setResp] = usePref("voiceResponsiveness");
  const whisperChoices = s.whisper.map((m) => [m.file, modelLabel("whisper", m.file)] as const);
  const sttChoices = whisperChoices.some(([f]) => f === sttModel) ? whisperChoices : [[sttModel, `${modelLabel("whisper", sttModel)} (not installed)`] as const, ...whisperChoices];
  const voiceChoices = s.kokoroVoices.includes(ttsVoice) ? s.kokoroVoices : [ttsVoice, ...s.kokoroVoices];
  // A setting that names nothing installed moves to what was installed, so that
  // the first model or voice downloaded is the one used.
  useEffect(() => {
    if (s.loaded && s.whisper.length > 0 && !s.whisper.some((m) => m.file === sttModel)) setSttModel(s.whisper[0].file);
  }, [s.loaded, s.whisper, sttModel, setSttModel]);
  useEffect(() => {
    if (s.loaded && s.kokoroVoices.length > 0 && !s.kokoroVoices.includes(ttsVoice)) setTtsVoice(s.kokoroVoices[0]);
  }, [s.loaded, s.kokoroVoices, ttsVoice, setTtsVoice]);
  return (
    <>
      {s.error && (
        <div className="notice error" role="alert">
          <span>{s.error}</span>
          <button type="button" className="btn small" onClick={() => store.dismissError()}>Dismiss</button>
        </div>
      )}
      {GROUPS.map(([kind, title, description]) => (
        <Section key={kind} title={title} description={description}>
          <ul className="settings-list voice-models" aria-label={title}>
            {CATALOGUE.filter((e) => e.kind === kind).map((e) => <ModelRow key={entryKey(e)} entry={e} store={store} />)}
          </ul>
        </Section>
      ))}
      <Section title="Dictation">
        <PrefToggle id="settings-stt-enabled" name="sttEnabled" label="Dictation" hint="Offer the microphone button in notes." />
        <Choice id="settings-stt-model" label="Model" hint={s.whisper.length === 0 ? "Download a dictation model above first." : undefined}
          value={sttModel} options={sttChoices} onChange={setSttModel} />
        <Row label="Language" hint="A language code such as en, de or fr; auto detects it." htmlFor="settings-stt-language">
          <LanguageField value={sttLanguage} onChange={setSttLanguage} />
        </Row>
        {nativeBuilt("stt_list_input_devices") && <AudioDeviceRow kind="input" />}
        <PrefToggle id="settings-stt-echo" name="sttEchoCancellation" label="Echo cancellation" hint="Keep the computer's own sound out of the microphone." />
      </Section>
      <Section title="Read aloud">
        {/* Linux has no system voice to offer: Kokoro is what speaks, whatever an older setting says. */}
        <Choice id="settings-tts-engine" label="Voice engine"
          hint={engine === "native" ? "Linux has no system voice Orvanta can use: Kokoro speaks on this computer." : undefined}
          value="kokoro" options={[["kokoro", "Kokoro (on this computer)"]] as const} onChange={setEngine} />
        <Choice id="settings-tts-voice" label="Voice" value={ttsVoice}
          hint={s.loaded && s.kokoroVoices.length === 0 ? "Download the Kokoro voice model and a voice above; notes then offer Read aloud." : undefined}
          options={voiceChoices.map((v) => [v, s.kokoroVoices.includes(v) ? modelLabel("kokoro", v) : `${modelLabel("kokoro", v)} (not installed)`] as const)} onChange={setTtsVoice} />
        <NumberRow id="settings-tts-speed" label="Speed" value={speed} min={0.5} max={2} step={0.1} unit="×" onChange={setSpeed} />
        {nativeBuilt("tts_list_output_devices") && <AudioDeviceRow kind="output" />}
      </Section>
      <Section title="Voice mode">
        <Choice id="settings-voice-echo" label="Echo handling" value={echo}
          options={[["auto", "Automatic"], ["headphones", "Headphones"], ["speakers", "Loudspeakers"]] as const} onChange={setEcho} />
        <Choice id="settings-voice-responsiveness" label="Turn-taking" hint="How long a pause ends what you say." value={resp}
          options={[["quick", "Quick"], ["balanced", "Balanced"], ["patient", "Patient"]] as const} onChange={setResp} />
        <PrefToggle id="settings-voice-barge-in" name="voiceBargeIn" label="Interrupt by speaking" hint="Talking over the assistant stops its answer." />
        <PrefToggle id="settings-voice-builtin-mic" name="voicePreferBuiltInMic" label="Prefer the built-in microphone" />
        <PrefToggle id="settings-wake-word" name="wakeWordEnabled" label="Wake phrase" hint="Listen only after the assistant's name is said." />
        <PrefToggle id="settings-audio-cues" name="audioCues" label="Sound cues" hint="Short tones when listening starts and stops." />
      </Section>
    </>
  );
}

// A model's or voice's name as the catalogue gives it; its file name otherwise.
function modelLabel(kind: ModelKind, name: string): string {
  const file = kind === "kokoro" && !name.endsWith(".bin") ? `${name}.bin` : name;
  return CATALOGUE.find((e) => e.kind === kind && e.file === file)?.label ?? name;
}

function ModelRow({ entry, store }: { entry: CatalogueEntry; store: VoiceModelsStore }) {
  const s = useStore(store.store);
  const run = s.runs[entryKey(entry)];
  const installed = store.installed(entry);
  const size = store.installedSize(entry);
  const total = run?.total ?? entry.approxBytes;
  const percent = run && total > 0 ? Math.min(100, Math.round((run.received / total) * 100)) : 0;
  const slug = entryKey(entry).replace(/[^a-z0-9]+/gi, "-");
  return (
    <li data-model={entry.file} data-kind={entry.kind}>
      <span className={`dot ${installed ? "done" : ""}`} aria-label={installed ? "installed" : "not installed"} />
      <b className="ellipsis">{entry.label}</b>
      <span className="muted small ellipsis">{entry.file} · {installed ? `installed${size ? `, ${formatBytes(size)}` : ""}` : `about ${formatBytes(entry.approxBytes)}`}</span>
      {run && !run.removing && (
        <>
          <progress max={100} value={percent} aria-label={`Downloading ${entry.label}`} />
          <span className="muted small" role="status">{run.received === 0 && run.total === null ? "Starting…" : `${formatBytes(run.received)}${run.total ? ` of ${formatBytes(run.total)}` : ""}`}</span>
          <button type="button" className="btn small" id={`voice-${slug}-cancel`} onClick={() => void store.cancel(entry)}>Cancel</button>
        </>
      )}
      {run?.removing && <span className="spinner" aria-label={`Deleting ${entry.label}`} />}
      {!run && !installed && s.loaded && (
        <button type="button" className="btn small" id={`voice-${slug}-download`} onClick={() => void store.download(entry)}>Download</button>
      )}
      {!run && installed && entry.kind !== "vad" && (
        <button type="button" className="btn small" id={`voice-${slug}-delete`} onClick={() => void store.remove(entry)}>Delete</button>
      )}
    </li>
  );
}

export const pane: SettingsPane = {
  id: "voice-audio", title: "Voice & audio", group: "Application",
  keywords: "voice audio dictation speech microphone speaker read aloud kokoro whisper models download wake word",
  commands: [
    "stt_models_list_installed", "stt_model_download", "stt_model_download_cancel", "stt_model_delete",
    "tts_assets_installed", "tts_download", "tts_download_cancel", "tts_model_delete",
    "voice_assets", "voice_vad_download", "voice_vad_download_cancel",
  ],
  Pane: VoiceAudio,
};

// Keys show as they are typed; the setting (which every window reads again) is
// written when the field is left or Enter pressed.
function LanguageField({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const [text, setText] = useState<string | null>(null);
  const commit = () => {
    if (text === null) return;
    const v = text.trim() || "en";
    if (v !== value) onChange(v);
    setText(null);
  };
  return (
    <input id="settings-stt-language" className="input small" value={text ?? value} maxLength={8}
      onChange={(e) => setText(e.target.value)} onBlur={commit} onKeyDown={(e) => { if (e.key === "Enter") commit(); }} />
  );
}
