// Dictation into a note: a native session on the microphone chosen in
// Settings → Voice & audio, with its interim text shown and each final
// utterance handed to the note.
import { errorText } from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";
import { audioFocus, type AudioFocus } from "./audioFocus";

export type SttEvent =
  | { type: "status"; state: "loading_model" | "warming_up" | "listening" }
  | { type: "speech"; active: boolean; rms: number | null }
  | { type: "partial" | "final"; text: string; rms: number | null; noSpeech: number | null }
  | { type: "error"; message: string }
  | { type: "done" };

export interface DictationState {
  phase: "off" | "starting" | "listening" | "stopping";
  stage: "loading_model" | "warming_up" | "listening" | null;
  interim: string;
  error: string | null;
}

let nextId = 1;

export class Dictation {
  readonly store = new Store<DictationState>({ phase: "off", stage: null, interim: "", error: null });
  private sessionId: string | null = null;
  private release: (() => void) | null = null;
  private unwatch: (() => void) | null = null;
  private muted = false;

  constructor(private readonly host: Host, private readonly onFinal: (text: string) => void,
    private readonly focus: AudioFocus = audioFocus) {}

  // `echoCancellation`: keep the program's own read-aloud out of the text by
  // muting the session while it plays.
  async start(opts: { model: string; language: string; device: string; echoCancellation?: boolean }): Promise<void> {
    if (this.store.get().phase !== "off") return;
    const sessionId = `dictation-${nextId++}`;
    this.sessionId = sessionId;
    this.store.set({ phase: "starting", stage: null, interim: "", error: null });
    const channel = this.host.bridge.channel<SttEvent>((e) => this.onEvent(sessionId, e));
    try {
      await this.host.commands.sttTranscribeStart({
        args: { sessionId, model: opts.model, language: opts.language || null, device: opts.device || null, external: false, inputSampleRate: null },
        channel: channel as never,
      });
    } catch (err) {
      this.sessionId = null;
      this.store.set({ phase: "off", stage: null, interim: "", error: errorText(err) });
      return;
    }
    if (this.sessionId !== sessionId) return;
    this.release = this.focus.dictating();
    this.muted = false;
    if (opts.echoCancellation) {
      this.unwatch = this.focus.watch((f) => {
        const mute = f.reading > 0;
        if (mute === this.muted || this.sessionId !== sessionId) return;
        this.muted = mute;
        void this.host.commands.sttSetMuted({ muted: mute }).catch(() => undefined);
      });
    }
  }

  private endFocus(): void {
    this.unwatch?.();
    this.unwatch = null;
    this.release?.();
    this.release = null;
    this.muted = false;
  }

  async stop(): Promise<void> {
    const id = this.sessionId;
    if (!id || this.store.get().phase === "off") return;
    this.store.set((s) => ({ ...s, phase: "stopping" }));
    await this.host.commands.sttTranscribeStop({ sessionId: id });
  }

  dismissError(): void {
    this.store.set((s) => ({ ...s, error: null }));
  }

  private onEvent(sessionId: string, e: SttEvent): void {
    if (sessionId !== this.sessionId || !e) return;
    switch (e.type) {
      case "status":
        this.store.set((s) => ({ ...s, stage: e.state, phase: e.state === "listening" && s.phase === "starting" ? "listening" : s.phase }));
        break;
      case "partial":
        this.store.set((s) => ({ ...s, interim: e.text }));
        break;
      case "final":
        this.store.set((s) => ({ ...s, interim: "" }));
        this.onFinal(e.text);
        break;
      case "error":
        this.store.set((s) => ({ ...s, error: e.message }));
        break;
      case "done":
        this.sessionId = null;
        this.endFocus();
        this.store.set((s) => ({ ...s, phase: "off", stage: null, interim: "" }));
        break;
    }
  }
}
