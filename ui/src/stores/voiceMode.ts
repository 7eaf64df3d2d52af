// Voice mode of the research assistant: a native conversation session that
// listens on the microphone, hands each recognised utterance to the assistant
// as a question and, when a voice is installed, reads the answer aloud.
import { errorText } from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";

export type VoiceEvent =
  | { type: "status"; state: "loading" | "ready" }
  | { type: "level"; mic: number | null; out: number | null }
  | { type: "speechStart"; duringPlayback: boolean }
  | { type: "speechEnd" }
  | { type: "partial"; text: string }
  | { type: "utterance"; text: string; durationMs: number; noSpeech: number | null }
  | { type: "duck"; on: boolean }
  | { type: "bargeIn" }
  | { type: "segmentStart"; id: string }
  | { type: "segmentEnd"; id: string }
  | { type: "speechDrained" }
  | { type: "wake"; transcript: string; rest: string }
  | { type: "devices"; input: { label: string }; output: { label: string } | null; echoMode: string }
  | { type: "error"; message: string; fatal: boolean }
  | { type: "stopped"; reason: string };

export type VoicePhase = "off" | "starting" | "loading" | "listening" | "hearing" | "thinking" | "speaking" | "stopping";

export interface VoiceModeState {
  phase: VoicePhase;
  // The session's id once voice_start has answered.
  sessionId: string | null;
  // Whether answers are read aloud ("kokoro"), or the session has no voice.
  speaks: boolean;
  listening: boolean;
  interim: string;
  heard: string;
  mic: number;
  input: string;
  error: string | null;
  // The session listens only for the wake phrase; saying it starts a conversation.
  waiting: boolean;
}

export const initialVoiceMode: VoiceModeState = {
  phase: "off", sessionId: null, speaks: false, listening: true, interim: "", heard: "", mic: 0, input: "", error: null, waiting: false,
};

// The words that wake a waiting session (the recogniser's default list).
export const WAKE_WORD = "Orvanta";

// How much of an answer becomes the recogniser's vocabulary for the next
// question: its last words, where the names a follow-up repeats usually are.
const VOCABULARY_CHARS = 600;

// The recogniser's prompt after an answer: its plain words, the last ones kept.
export function vocabularyOf(answer: string): string {
  const plain = speechSegments(answer, "v").map((x) => x.text).join(" ");
  if (plain.length <= VOCABULARY_CHARS) return plain;
  const tail = plain.slice(plain.length - VOCABULARY_CHARS);
  const space = tail.indexOf(" ");
  return space >= 0 ? tail.slice(space + 1) : tail;
}

const STOP_TEXTS: Record<string, string> = {
  "device-lost": "Voice mode stopped: the microphone is gone.",
  replaced: "Voice mode moved to another conversation.",
};

// What a session's message does to the voice mode's state (pure).
export function voiceReducer(s: VoiceModeState, e: VoiceEvent): VoiceModeState {
  switch (e.type) {
    case "status":
      return { ...s, phase: e.state === "ready" ? "listening" : s.phase === "starting" ? "loading" : s.phase };
    case "level":
      return { ...s, mic: typeof e.mic === "number" ? e.mic : 0 };
    case "speechStart":
      return s.phase === "speaking" || s.phase === "thinking" ? s : { ...s, phase: "hearing", interim: "" };
    case "partial":
      // An empty text: the utterance was not taken as speech.
      if (!e.text) return { ...s, interim: "", phase: s.phase === "hearing" ? "listening" : s.phase };
      return { ...s, interim: e.text };
    case "utterance":
      return { ...s, interim: "", heard: e.text, phase: s.phase === "hearing" || s.phase === "listening" ? "thinking" : s.phase };
    case "bargeIn":
      return { ...s, phase: "hearing" };
    case "segmentStart":
      return s.phase === "stopping" || s.phase === "off" ? s : { ...s, phase: "speaking" };
    case "speechDrained":
      return s.phase === "speaking" || s.phase === "thinking" ? { ...s, phase: "listening" } : s;
    case "devices":
      return { ...s, input: e.input.label };
    case "error":
      return { ...s, error: e.message };
    case "stopped":
      return { ...s, phase: "off", sessionId: null, interim: "", mic: 0, error: s.error ?? STOP_TEXTS[e.reason] ?? null };
    default:
      return s;
  }
}

// The answer as the voice reads it: the markdown's words without its marks,
// in sentences (a long answer is heard as it is synthesised, piece by piece).
export function speechSegments(markdown: string, prefix: string): { id: string; text: string }[] {
  const plain = markdown
    .replace(/```[\s\S]*?```/g, " ")
    .replace(/`([^`]*)`/g, "$1")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/^\s{0,3}(#{1,6}|[-*+]|\d+[.)])\s+/gm, "")
    .replace(/[*_~>|]+/g, "")
    .replace(/\s+/g, " ")
    .trim();
  if (!plain) return [];
  const sentences = plain.match(/[^.!?…]+(?:[.!?…]+|$)/g) ?? [plain];
  return sentences.map((t) => t.trim()).filter(Boolean).map((text, i) => ({ id: `${prefix}-${i + 1}`, text }));
}

export interface VoiceOptions {
  sttModel: string;
  language: string;
  inputDevice: string;
  outputDevice: string;
  preferBuiltInMic: boolean;
  echoMode: "auto" | "headphones" | "speakers";
  responsiveness: "quick" | "balanced" | "patient";
  bargeIn: boolean;
  voice: string;
  speed: number;
  cues: boolean;
  // Listen for the wake phrase first instead of starting a conversation at once.
  wake: boolean;
}

let nextAnswer = 1;

export class VoiceMode {
  readonly store = new Store<VoiceModeState>(initialVoiceMode);
  private channelSeq = 0;
  private options: VoiceOptions | null = null;
  private pendingQuestion: string | null = null;

  // `ask` puts the question to the assistant and gives its answer's text
  // (nothing when the turn failed or was stopped).
  constructor(private readonly host: Host, private readonly ask: (question: string) => Promise<string | null>) {}

  // The whisper model a session would use: the chosen one when it is
  // installed, else the first installed; none means voice mode is not offered.
  async usableModel(preferred: string): Promise<string | null> {
    try {
      const installed = await this.host.commands.sttModelsListInstalled<{ file: string }[]>({});
      if (installed.some((m) => m.file === preferred)) return preferred;
      return installed[0]?.file ?? null;
    } catch {
      return null;
    }
  }

  async start(o: VoiceOptions): Promise<void> {
    if (this.store.get().phase !== "off") return;
    this.options = o;
    await this.open(o.wake ? "wake" : "conversation");
  }

  // Starts a session of the mode with the options of the last start.
  private async open(mode: "conversation" | "wake"): Promise<void> {
    const o = this.options;
    if (!o) return;
    const seq = ++this.channelSeq;
    const waiting = mode === "wake";
    this.store.set({ ...initialVoiceMode, phase: "starting", waiting });
    const channel = this.host.bridge.channel<VoiceEvent>((e) => this.onEvent(seq, e));
    try {
      const info = await this.host.commands.voiceStart({
        args: {
          mode, inputDevice: o.inputDevice, outputDevice: o.outputDevice, preferBuiltInMic: o.preferBuiltInMic,
          echoMode: o.echoMode, responsiveness: o.responsiveness, bargeIn: o.bargeIn, sttModel: o.sttModel, language: o.language,
          voice: o.voice, speed: o.speed, ttsModel: "", cues: o.cues,
        },
        channel: channel as never,
      });
      if (seq !== this.channelSeq) return;
      this.store.set((s) => s.phase === "off" ? s : { ...s, sessionId: info.sessionId, speaks: info.tts !== "none", input: info.input.label });
    } catch (err) {
      if (seq === this.channelSeq) this.store.set({ ...initialVoiceMode, error: errorText(err) });
    }
  }

  // The wake phrase was heard: the waiting session makes way for a
  // conversation, which takes what followed the phrase as its first question.
  private async woken(rest: string): Promise<void> {
    const id = this.store.get().sessionId;
    this.channelSeq++;
    if (id) await this.host.commands.voiceStop({ sessionId: id }).catch(() => null);
    this.pendingQuestion = rest.trim() || null;
    await this.open("conversation");
  }

  async stop(): Promise<void> {
    const { sessionId, phase } = this.store.get();
    this.pendingQuestion = null;
    if (phase === "off") return;
    this.channelSeq++;  // what the old session still says no longer matters
    this.store.set((s) => ({ ...s, phase: "off", sessionId: null, interim: "", mic: 0 }));
    if (sessionId) await this.host.commands.voiceStop({ sessionId });
  }

  async setListening(on: boolean): Promise<void> {
    const id = this.store.get().sessionId;
    this.store.set((s) => ({ ...s, listening: on, interim: on ? s.interim : "" }));
    if (id) await this.host.commands.voiceSetListening({ sessionId: id, on });
  }

  async stopSpeaking(): Promise<void> {
    const id = this.store.get().sessionId;
    if (!id) return;
    await this.host.commands.voiceStopSpeech({ sessionId: id });
    this.store.set((s) => s.phase === "speaking" ? { ...s, phase: "listening" } : s);
  }

  dismissError(): void {
    this.store.set((s) => ({ ...s, error: null }));
  }

  private onEvent(seq: number, e: VoiceEvent): void {
    if (seq !== this.channelSeq || !e) return;
    if (e.type === "wake") {
      if (this.store.get().waiting) void this.woken(e.rest);
      return;
    }
    // A waiting session answers nothing but its phrase.
    if (this.store.get().waiting && (e.type === "utterance" || e.type === "partial")) return;
    const before = this.store.get();
    this.store.set((s) => voiceReducer(s, e));
    if (e.type === "utterance" && this.store.get().phase === "thinking" && before.phase !== "thinking") void this.answer(e.text);
    if (e.type === "status" && e.state === "ready" && this.pendingQuestion && this.store.get().phase === "listening") {
      const question = this.pendingQuestion;
      this.pendingQuestion = null;
      this.store.set((s) => ({ ...s, heard: question, phase: "thinking" }));
      void this.answer(question);
    }
  }

  private async answer(question: string): Promise<void> {
    const id = this.store.get().sessionId;
    if (id) void this.host.commands.voiceCue({ sessionId: id, cue: "thinking" }).catch(() => undefined);
    let text: string | null = null;
    try {
      text = await this.ask(question);
    } catch (err) {
      this.store.set((s) => ({ ...s, error: errorText(err) }));
    }
    const s = this.store.get();
    if (s.phase !== "thinking" || !s.sessionId) return;
    // The next question likely names what this answer named: let the
    // recogniser expect its words.
    if (text) void this.host.commands.voiceSetVocabulary({ sessionId: s.sessionId, text: vocabularyOf(text) }).catch(() => undefined);
    const segments = text && s.speaks ? speechSegments(text, `answer-${nextAnswer++}`) : [];
    if (segments.length === 0) {
      this.store.set((x) => x.phase === "thinking" ? { ...x, phase: "listening" } : x);
      return;
    }
    try {
      await this.host.commands.voiceSpeak({ sessionId: s.sessionId, segments });
      await this.host.commands.voiceEndSpeech({ sessionId: s.sessionId });
    } catch (err) {
      this.store.set((x) => ({ ...x, phase: x.phase === "thinking" ? "listening" : x.phase, error: errorText(err) }));
    }
  }
}
