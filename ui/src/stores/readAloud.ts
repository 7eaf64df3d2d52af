// Read-aloud: a text spoken piece by piece by the Kokoro voice through a native
// playback session, each piece synthesised while the ones before it play (at
// most two ahead). The system voice, when it is the chosen engine, is tried
// first; where the platform has none the Kokoro voice reads instead, with a
// notice saying so.
import { errorText } from "../bridge/api";
import type { Host } from "../host";
import type { NoticeInput } from "./notices";
import { Store } from "../lib/store";
import { speechPieces } from "../lib/speechText";
import { audioFocus, DUCKED_GAIN, type AudioFocus } from "./audioFocus";

export type TtsPlaybackEvent =
  | { type: "chunk_start"; seq: number }
  | { type: "chunk_end"; seq: number }
  | { type: "drained" }
  | { type: "error"; message: string }
  | { type: "closed" };

export interface ReadAloudState {
  phase: "off" | "opening" | "reading" | "stopping";
  total: number;
  // The piece being heard (1-based), once one plays.
  current: number | null;
}

export interface ReadAloudOptions {
  engine: "native" | "kokoro";
  voice: string;
  model: string;
  speed: number;
  device: string;
}

// Pieces synthesised ahead of the one playing.
const AHEAD = 2;

let nextId = 1;

export class ReadAloud {
  readonly store = new Store<ReadAloudState>({ phase: "off", total: 0, current: null });
  private sessionId: string | null = null;
  private played = 0;
  private wake: (() => void) | null = null;
  private release: (() => void) | null = null;
  private unwatch: (() => void) | null = null;

  // Failures and fallbacks go to the notice centre, as readable notices.
  constructor(private readonly host: Host, private readonly notify: (n: NoticeInput) => void,
    private readonly focus: AudioFocus = audioFocus) {}

  // While the session plays: others know it, and it plays quieter while a
  // dictation listens.
  private holdFocus(sessionId: string): void {
    this.release = this.focus.reading();
    let gain = 1;
    this.unwatch = this.focus.watch((f) => {
      const want = f.dictating > 0 ? DUCKED_GAIN : 1;
      if (want === gain || this.sessionId !== sessionId) return;
      gain = want;
      void this.host.commands.ttsPlaySetGain({ sessionId, gain: want }).catch(() => undefined);
    });
  }

  private endFocus(): void {
    this.unwatch?.();
    this.unwatch = null;
    this.release?.();
    this.release = null;
  }

  private fail(body: string): void {
    this.notify({ level: "error", source: "Read aloud", title: "Couldn't read aloud", body });
  }

  async start(text: string, opts: ReadAloudOptions): Promise<void> {
    if (this.store.get().phase !== "off") return;
    const pieces = speechPieces(text);
    if (!pieces.length) {
      this.fail("There is no text to read aloud.");
      return;
    }
    if (opts.engine === "native") {
      try {
        await this.host.commands.ttsSystemSpeak({ args: { id: `read-${nextId}`, text: pieces.join(" "), flush: true, rate: opts.speed } });
        return;
      } catch (err) {
        // The native side's refusal is about the platform; the researcher needs what happens instead.
        const said = errorText(err);
        const why = /Android-only/.test(said) ? "This computer has no system voice to read with." : said;
        this.notify({ level: "info", source: "Read aloud", title: "Reading with the Kokoro voice",
          body: `${why} Reading with the Kokoro voice instead.` });
      }
    }
    const sessionId = `read-${nextId++}`;
    this.sessionId = sessionId;
    this.played = 0;
    this.store.set({ phase: "opening", total: pieces.length, current: null });
    const channel = this.host.bridge.channel<TtsPlaybackEvent>((e) => this.onEvent(sessionId, e));
    try {
      const opened = await this.host.commands.ttsPlayOpen({ args: { sessionId, device: opts.device || null }, channel: channel as never });
      if (opened.warning) this.notify({ level: "warning", source: "Read aloud", title: "Reading on another output", body: opened.warning });
    } catch (err) {
      if (this.sessionId === sessionId) this.sessionId = null;
      this.store.set({ phase: "off", total: 0, current: null });
      this.fail(errorText(err));
      return;
    }
    if (this.sessionId !== sessionId) return;
    this.holdFocus(sessionId);
    this.store.set((s) => ({ ...s, phase: s.phase === "opening" ? "reading" : s.phase }));
    await this.feed(sessionId, pieces, opts);
  }

  async stop(): Promise<void> {
    const id = this.sessionId;
    if (!id || this.store.get().phase === "off") return;
    this.store.set((s) => ({ ...s, phase: "stopping" }));
    this.wake?.();
    await this.host.commands.ttsPlayStop({ sessionId: id }).catch(() => null);
  }

  private live(sessionId: string): boolean {
    return this.sessionId === sessionId && this.store.get().phase === "reading";
  }

  private async feed(sessionId: string, pieces: string[], opts: ReadAloudOptions): Promise<void> {
    for (let seq = 0; seq < pieces.length; seq++) {
      while (this.live(sessionId) && seq - this.played >= AHEAD + 1) await new Promise<void>((r) => { this.wake = r; });
      if (!this.live(sessionId)) return;
      try {
        const seconds = await this.host.commands.ttsPlaySynth({
          args: { sessionId, seq, text: pieces[seq], voice: opts.voice, speed: opts.speed, model: opts.model },
        });
        // A piece without a sound plays nothing and sends no events.
        if (seconds === 0) this.played++;
      } catch (err) {
        if (!this.live(sessionId)) return;
        this.fail(errorText(err));
        await this.stop();
        return;
      }
    }
    if (this.live(sessionId)) await this.host.commands.ttsPlayEnd({ sessionId }).catch(() => null);
  }

  private onEvent(sessionId: string, e: TtsPlaybackEvent): void {
    if (sessionId !== this.sessionId || !e) return;
    switch (e.type) {
      case "chunk_start":
        this.store.set((s) => ({ ...s, current: e.seq + 1 }));
        break;
      case "chunk_end":
        this.played++;
        this.wake?.();
        break;
      case "drained":
        break;
      case "error":
        this.fail(e.message);
        break;
      case "closed":
        this.sessionId = null;
        this.endFocus();
        this.wake?.();
        this.store.set((s) => ({ ...s, phase: "off", current: null }));
        break;
    }
  }
}
