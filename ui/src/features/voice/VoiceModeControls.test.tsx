import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { CHANNEL_EVENT } from "../../bridge/transport";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { Store } from "../../lib/store";
import type { AssistantStore } from "../../stores/assistant";
import { VOICE_CONVERSATION_PROMPT } from "../../stores/assistantPrompt";
import { initialVoiceMode, speechSegments, voiceReducer, type VoiceEvent, type VoiceModeState } from "../../stores/voiceMode";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { VoiceModeControls } from "./VoiceModeControls";

afterEach(cleanup);

describe("the voice mode's state", () => {
  it("follows a session from loading through a spoken question, its answer and the end", () => {
    const steps: [VoiceEvent, Partial<VoiceModeState>][] = [
      [{ type: "status", state: "loading" }, { phase: "loading" }],
      [{ type: "status", state: "ready" }, { phase: "listening" }],
      [{ type: "level", mic: 0.4, out: 0 }, { mic: 0.4 }],
      [{ type: "level", mic: null, out: 0 }, { mic: 0 }],
      [{ type: "speechStart", duringPlayback: false }, { phase: "hearing" }],
      [{ type: "partial", text: "open my" }, { interim: "open my" }],
      [{ type: "speechEnd" }, { phase: "hearing", interim: "open my" }],
      [{ type: "utterance", text: "open my notes", durationMs: 1400, noSpeech: 0.1 }, { phase: "thinking", heard: "open my notes", interim: "" }],
      // Talk during the thinking is not a new question.
      [{ type: "speechStart", duringPlayback: false }, { phase: "thinking" }],
      [{ type: "segmentStart", id: "a-1" }, { phase: "speaking" }],
      [{ type: "bargeIn" }, { phase: "hearing" }],
      [{ type: "partial", text: "" }, { phase: "listening", interim: "" }],
      [{ type: "segmentStart", id: "b-1" }, { phase: "speaking" }],
      [{ type: "speechDrained" }, { phase: "listening" }],
      [{ type: "error", message: "Recognition failed: boom", fatal: false }, { error: "Recognition failed: boom" }],
      [{ type: "stopped", reason: "stopped" }, { phase: "off", sessionId: null, error: "Recognition failed: boom" }],
    ];
    let s: VoiceModeState = { ...initialVoiceMode, phase: "starting", sessionId: "s" };
    for (const [e, want] of steps) {
      s = voiceReducer(s, e);
      expect(s, JSON.stringify(e)).toMatchObject(want);
    }
  });

  it("says why a session ended when it was not asked to", () => {
    const end = (reason: string) => voiceReducer({ ...initialVoiceMode, phase: "listening" }, { type: "stopped", reason }).error;
    expect(end("device-lost")).toBe("Voice mode stopped: the microphone is gone.");
    expect(end("replaced")).toBe("Voice mode moved to another conversation.");
    expect(end("closed")).toBeNull();
    expect(end("stopped")).toBeNull();
  });

  it("reads an answer's words without markdown, sentence by sentence", () => {
    expect(speechSegments("## Result\n\nSure, **three** papers match: see [Hinton](https://x.org).\n- One?\n```js\ncode()\n```\nDone!", "a"))
      .toEqual([
        { id: "a-1", text: "Result Sure, three papers match: see Hinton." },
        { id: "a-2", text: "One?" },
        { id: "a-3", text: "Done!" },
      ]);
    expect(speechSegments("  `x`  ", "b")).toEqual([{ id: "b-1", text: "x" }]);
    expect(speechSegments("***", "c")).toEqual([]);
  });
});

// An assistant that answers every question with the same text.
function fakeAssistant(answer: string) {
  const asked: string[] = [];
  const extras: (string | undefined)[] = [];
  const store = new Store({
    activeThread: "t" as string | null,
    turn: null as null | { status: string },
    threads: [{ id: "t", messages: [] as { role: string; parts: { kind: string; text: string }[] }[] }],
  });
  const assistant = {
    store,
    send: async (q: string, opts?: { extra?: string }) => {
      asked.push(q);
      extras.push(opts?.extra);
      store.set((s) => ({ ...s, threads: [{ id: "t", messages: [...s.threads[0].messages,
        { role: "user", parts: [{ kind: "text", text: q }] }, { role: "assistant", parts: [{ kind: "text", text: answer }] }] }] }));
    },
  } as unknown as AssistantStore;
  return { assistant, asked, extras };
}

function mount(handlers: Handlers, installed = [{ file: "ggml-base.en.bin", sizeBytes: 1 }], tts = "kokoro",
  prefs: Record<string, string> = {}) {
  let channel = "";
  let sessions = 0;
  const { host, calls, target } = fakeHost({
    task_list: () => [],
    stt_models_list_installed: () => installed,
    voice_start: (a) => {
      channel = String(a.channel);
      index = 0;
      return { sessionId: `v-${++sessions}`, input: { name: "default", label: "Built-in microphone", isDefault: true, transport: "builtIn", headphones: null },
        output: null, echoMode: "speakers", aec: true, vad: "silero", tts };
    },
    voice_stop: () => null, voice_speak: () => null, voice_end_speech: () => null, voice_cue: () => null,
    voice_set_listening: () => null, voice_stop_speech: () => null, voice_prewarm: () => null, voice_set_vocabulary: () => null,
    ...handlers,
  });
  const kv = memoryKV();
  kv.setItem(key("stt-model.v1"), "ggml-small.en.bin");
  kv.setItem(key("voice-responsiveness.v1"), "quick");
  for (const [k, v] of Object.entries(prefs)) kv.setItem(key(k), v);
  const { assistant, asked, extras } = fakeAssistant("Sure. Here are your notes on neural networks.");
  const services = createServices(host, kv);
  render(<ServicesContext.Provider value={services}><VoiceModeControls assistant={assistant} /></ServicesContext.Provider>);
  let index = 0;
  const send = (message: VoiceEvent) =>
    act(() => { target.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id: Number(channel.split(":")[1]), index: index++, message }) })); });
  return { calls, send, asked, extras, channel: () => channel, services };
}

describe("voice mode in the assistant", () => {
  it("asks what was said, reads the answer aloud and ends the session", async () => {
    const { calls, send, asked, extras, channel } = mount({});
    fireEvent.click(await screen.findByText("Voice"));
    await waitFor(() => expect(channel()).not.toBe(""));
    // The installed model stands in for the chosen one that is not there.
    expect(calls.find((c) => c.cmd === "voice_start")!.args.args).toMatchObject({
      mode: "conversation", sttModel: "ggml-base.en.bin", responsiveness: "quick", echoMode: "auto", bargeIn: true, cues: true,
    });
    send({ type: "status", state: "loading" });
    expect(screen.getByTestId("voice-status").textContent).toBe("Loading the voice model…");
    send({ type: "status", state: "ready" });
    expect(screen.getByTestId("voice-status").textContent).toBe("Listening…");
    send({ type: "speechStart", duringPlayback: false });
    send({ type: "partial", text: "open my" });
    expect(screen.getByTestId("voice-status").textContent).toBe("open my");
    send({ type: "speechEnd" });
    send({ type: "utterance", text: "open my notes about neural networks", durationMs: 2100, noSpeech: 0.05 });
    await waitFor(() => expect(calls.some((c) => c.cmd === "voice_end_speech")).toBe(true));
    expect(asked).toEqual(["open my notes about neural networks"]);
    // A spoken question carries the spoken conduct as the caller's system text.
    expect(extras).toEqual([VOICE_CONVERSATION_PROMPT]);
    expect(calls.find((c) => c.cmd === "voice_cue")!.args).toEqual({ sessionId: "v-1", cue: "thinking" });
    const speak = calls.find((c) => c.cmd === "voice_speak")!.args as { sessionId: string; segments: { id: string; text: string }[] };
    expect(speak.sessionId).toBe("v-1");
    expect(speak.segments.map((x) => x.text)).toEqual(["Sure.", "Here are your notes on neural networks."]);
    // The answer's words are what the recogniser expects next, and the models
    // were warmed as soon as voice mode was offered.
    expect(calls.find((c) => c.cmd === "voice_set_vocabulary")!.args).toEqual({
      sessionId: "v-1", text: "Sure. Here are your notes on neural networks." });
    expect(calls.find((c) => c.cmd === "voice_prewarm")!.args).toEqual({
      args: { sttModel: "ggml-base.en.bin", voice: "af_heart", ttsModel: "" } });
    send({ type: "segmentStart", id: speak.segments[0].id });
    fireEvent.click(screen.getByText("Stop speaking"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "voice_stop_speech")).toBe(true));
    fireEvent.click(screen.getByText("Pause listening"));
    await waitFor(() => expect(calls.find((c) => c.cmd === "voice_set_listening")?.args).toEqual({ sessionId: "v-1", on: false }));
    expect(screen.getByTestId("voice-status").textContent).toBe("Listening paused.");
    fireEvent.click(screen.getByText("End voice"));
    await waitFor(() => expect(calls.find((c) => c.cmd === "voice_stop")?.args).toEqual({ sessionId: "v-1" }));
    send({ type: "stopped", reason: "stopped" });
    expect(screen.getByText("Voice")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("is refused while another device runs it, and tells the devices when it runs here", async () => {
    const { calls, services } = mount({});
    services.presence.store.set((s) => ({ ...s, controller: { device: "d2", until: null }, devices: [{ ...s.devices[0], id: "d2", name: "Ana's phone" } as never] }));
    fireEvent.click(await screen.findByText("Voice"));
    await waitFor(() => expect(services.notices.store.get().items.map((n) => n.title))
      .toEqual(["Vevezazivevov is running on your phone. End it there to start it here."]));
    expect(calls.some((c) => c.cmd === "voice_start")).toBe(false);
    // Once the other device let go, it starts here, and this device says it holds the session.
    services.presence.store.set((s) => ({ ...s, controller: null }));
    const report = () => (services.presence as unknown as { report(): { controller: boolean } }).report().controller;
    expect(report()).toBe(false);
    fireEvent.click(screen.getByText("Voice"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "voice_start")).toBe(true));
    await waitFor(() => expect(report()).toBe(true));
  });

  it("hears without a voice, shows a refused start, and is not offered without a model", async () => {
    const mute = mount({}, undefined, "none");
    fireEvent.click(await screen.findByText("Voice"));
    await waitFor(() => expect(screen.getByTestId("voice-no-voice")).toBeTruthy());
    mute.send({ type: "status", state: "ready" });
    mute.send({ type: "speechStart", duringPlayback: false });
    mute.send({ type: "utterance", text: "thank you", durationMs: 600, noSpeech: 0.1 });
    await waitFor(() => expect(mute.asked).toEqual(["thank you"]));
    await waitFor(() => expect(screen.getByTestId("voice-status").textContent).toBe("Listening…"));
    expect(mute.calls.some((c) => c.cmd === "voice_speak")).toBe(false);
    cleanup();

    mount({ voice_start: () => Promise.reject("No microphone was found.") });
    fireEvent.click(await screen.findByText("Voice"));
    await waitFor(() => expect(screen.getByTestId("voice-error").textContent).toContain("No microphone was found."));
    expect(screen.getByText("Voice")).toBeTruthy();
    cleanup();

    const none = mount({}, []);
    await waitFor(() => expect(none.calls.some((c) => c.cmd === "stt_models_list_installed")).toBe(true));
    await new Promise((r) => setTimeout(r, 10));
    expect(screen.queryByText("Voice")).toBeNull();
  });

  it("with the wake phrase on, waits for it and then talks, taking what followed it as the first question", async () => {
    const { calls, send, asked } = mount({}, undefined, "kokoro", { "wake-word.v1": "1" });
    fireEvent.click(await screen.findByText("Voice"));
    await waitFor(() => expect(calls.filter((c) => c.cmd === "voice_start")).toHaveLength(1));
    expect(calls.find((c) => c.cmd === "voice_start")!.args.args).toMatchObject({ mode: "wake" });
    send({ type: "status", state: "loading" });
    send({ type: "status", state: "ready" });
    expect(screen.getByTestId("voice-status").textContent).toBe("Say “Orvanta” to start talking.");
    // Talk that is not the phrase is not a question.
    send({ type: "utterance", text: "what time is it", durationMs: 900, noSpeech: 0.1 });
    expect(asked).toEqual([]);
    send({ type: "wake", transcript: "orvanta open my notes", rest: "open my notes" });
    await waitFor(() => expect(calls.filter((c) => c.cmd === "voice_start")).toHaveLength(2));
    expect(calls.find((c) => c.cmd === "voice_stop")!.args).toEqual({ sessionId: "v-1" });
    expect(calls.filter((c) => c.cmd === "voice_start")[1].args.args).toMatchObject({ mode: "conversation" });
    await waitFor(() => expect(screen.getByTestId("voice-status").textContent).toBe("Starting voice mode…"));
    send({ type: "status", state: "loading" });
    send({ type: "status", state: "ready" });
    await waitFor(() => expect(asked).toEqual(["open my notes"]));
    await waitFor(() => expect(calls.find((c) => c.cmd === "voice_speak")?.args).toMatchObject({ sessionId: "v-2" }));
  });

  it("offers voice mode once a model is installed while the panel stays open", async () => {
    const installed: { file: string; sizeBytes: number }[] = [];
    mount({}, installed);
    await new Promise((r) => setTimeout(r, 10));
    expect(screen.queryByText("Voice")).toBeNull();
    installed.push({ file: "ggml-base.en.bin", sizeBytes: 1 });
    act(() => { window.dispatchEvent(new Event("focus")); });
    expect(await screen.findByText("Voice")).toBeTruthy();
  });

  it("starts and ends at the voice-mode shortcut's request, and says what is missing without a model", async () => {
    const { calls, services, send } = mount({});
    await screen.findByText("Voice");
    act(() => services.ui.set((u) => ({ ...u, voiceToggle: true })));
    await waitFor(() => expect(calls.filter((c) => c.cmd === "voice_start")).toHaveLength(1));
    expect(services.ui.get().voiceToggle).toBe(false);
    send({ type: "status", state: "ready" });
    act(() => services.ui.set((u) => ({ ...u, voiceToggle: true })));
    await waitFor(() => expect(calls.find((c) => c.cmd === "voice_stop")?.args).toEqual({ sessionId: "v-1" }));
    cleanup();

    const none = mount({}, []);
    act(() => none.services.ui.set((u) => ({ ...u, voiceToggle: true })));
    await waitFor(() => expect(none.services.notices.store.get().items.map((n) => n.title)).toContain("Voice mode needs a speech recognition model"));
    expect(none.services.ui.get().voiceToggle).toBe(false);
    expect(none.calls.some((c) => c.cmd === "voice_start")).toBe(false);
  });
});
