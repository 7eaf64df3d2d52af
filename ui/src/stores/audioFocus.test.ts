import { describe, expect, it } from "vitest";
import { CHANNEL_EVENT } from "../bridge/transport";
import { fakeHost } from "../testing/fakeHost";
import { AudioFocus, DUCKED_GAIN } from "./audioFocus";
import { Dictation } from "./dictation";
import { ReadAloud } from "./readAloud";

const tick = () => new Promise((r) => setTimeout(r, 0));

// One dictation and one read-aloud on a shared focus, their channels driven by hand.
function setUp() {
  const channels: Record<string, string> = {};
  const { host, calls, target } = fakeHost({
    stt_transcribe_start: (a) => { channels.stt = String(a.channel); return null; },
    stt_transcribe_stop: () => null,
    stt_set_muted: () => null,
    tts_play_open: (a) => { channels.tts = String(a.channel); return { sampleRate: 48000, warning: null }; },
    tts_play_synth: () => 0.5,
    tts_play_end: () => null,
    tts_play_stop: () => null,
    tts_play_set_gain: () => null,
  });
  const focus = new AudioFocus();
  const dictation = new Dictation(host, () => undefined, focus);
  const reader = new ReadAloud(host, () => undefined, focus);
  const index = { stt: 0, tts: 0 };
  const send = (which: "stt" | "tts", message: unknown) =>
    target.dispatchEvent(new CustomEvent(CHANNEL_EVENT, {
      detail: JSON.stringify({ id: Number(channels[which].split(":")[1]), index: index[which]++, message }),
    }));
  const sent = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  const read = () => reader.start("One sentence. Another one.", { engine: "kokoro", voice: "af_heart", model: "model.onnx", speed: 1, device: "" });
  return { dictation, reader, focus, send, sent, read };
}

describe("the program's own voice and its dictation", () => {
  it("mutes a dictation with echo cancellation while read-aloud plays, and plays read-aloud quieter while anyone dictates", async () => {
    const t = setUp();
    await t.dictation.start({ model: "m.bin", language: "en", device: "", echoCancellation: true });
    expect(t.focus.store.get()).toEqual({ reading: 0, dictating: 1 });
    expect(t.sent("stt_set_muted")).toEqual([]);
    await t.read();
    await tick();
    const readId = (t.sent("tts_play_open")[0].args as { sessionId: string }).sessionId;
    expect(t.sent("stt_set_muted")).toEqual([{ muted: true }]);
    expect(t.sent("tts_play_set_gain")).toEqual([{ sessionId: readId, gain: DUCKED_GAIN }]);
    t.send("tts", { type: "closed" });
    await tick();
    expect(t.sent("stt_set_muted")).toEqual([{ muted: true }, { muted: false }]);
    t.send("stt", { type: "done" });
    await tick();
    expect(t.focus.store.get()).toEqual({ reading: 0, dictating: 0 });

    // Without echo cancellation the dictation hears everything; read-aloud
    // still plays quieter while it listens and full again once it ends.
    const u = setUp();
    await u.read();
    await tick();
    await u.dictation.start({ model: "m.bin", language: "en", device: "", echoCancellation: false });
    await tick();
    const id = (u.sent("tts_play_open")[0].args as { sessionId: string }).sessionId;
    u.send("stt", { type: "done" });
    await tick();
    expect(u.sent("stt_set_muted")).toEqual([]);
    expect(u.sent("tts_play_set_gain")).toEqual([{ sessionId: id, gain: DUCKED_GAIN }, { sessionId: id, gain: 1 }]);
  });
});
