import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { CHANNEL_EVENT } from "../../bridge/transport";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { VOICE_ASSETS_CHANGED } from "../../stores/voiceModels";
import { pickKokoro, ReadAloudButton } from "./ReadAloudButton";

afterEach(cleanup);

const ANDROID_ONLY = "The system voice bridge is Android-only.";

function mount(text: string, handlers: Handlers = {}, prefs: Record<string, string> = {}, warning: string | null = null) {
  let channel = "";
  const { host, calls, target } = fakeHost({
    task_list: () => [],
    tts_assets_installed: () => ({ models: ["model.onnx"], voices: ["af_heart", "bf_emma"] }),
    tts_system_speak: () => Promise.reject(ANDROID_ONLY),
    tts_play_open: (a) => { channel = String(a.channel); return { sampleRate: 48000, warning }; },
    tts_play_synth: () => 0.5,
    tts_play_end: () => null,
    tts_play_stop: () => null,
    ...handlers,
  });
  const kv = memoryKV();
  for (const [k, v] of Object.entries(prefs)) kv.setItem(key(k), v);
  const services = createServices(host, kv);
  render(<ServicesContext.Provider value={services}><ReadAloudButton id="read" getText={() => text} /></ServicesContext.Provider>);
  const notices = () => services.notices.store.get().items.map((n) => ({ level: n.level, title: n.title, body: n.body }));
  let index = 0;
  const send = (message: unknown) =>
    act(() => { target.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id: Number(channel.split(":")[1]), index: index++, message }) })); });
  const synths = () => calls.filter((c) => c.cmd === "tts_play_synth").map((c) => c.args.args as { seq: number; text: string; voice: string; model: string; sessionId: string });
  return { calls, send, synths, notices, services, channel: () => channel };
}

describe("read-aloud", () => {
  it("without a Kokoro model and voice leads to where one is got, and reads once one arrives on the open page", async () => {
    const installed = { models: [] as string[], voices: ["af_heart"] };
    const { services } = mount("Hello.", { tts_assets_installed: () => installed });
    const get = await screen.findByTestId("read-aloud-get-voice");
    expect(screen.queryByText("Read aloud")).toBeNull();
    expect(get.getAttribute("title")).toBe("Reading aloud needs a voice: get one in Settings → Voice & audio.");
    fireEvent.click(get);
    expect(services.ui.get().settings).toEqual({ open: true, pane: "voice-audio" });
    installed.models.push("model.onnx");
    act(() => { window.dispatchEvent(new Event(VOICE_ASSETS_CHANGED)); });
    expect(await screen.findByText("Read aloud")).toBeTruthy();
    expect(screen.queryByTestId("read-aloud-get-voice")).toBeNull();
    expect(pickKokoro(["other.onnx"], ["bf_emma"], "af_heart")).toEqual({ model: "other.onnx", voice: "bf_emma" });
    expect(pickKokoro(["other.onnx", "model.onnx"], ["af_heart"], "af_heart")).toEqual({ model: "model.onnx", voice: "af_heart" });
  });

  it("falls back from the system voice to Kokoro, reads piece by piece with progress, and ends", async () => {
    const { calls, send, synths, notices, channel } = mount("First sentence here. Second one follows!\n\nA new paragraph.", {}, { "tts-output-device.v1": "testspk" });
    fireEvent.click(await screen.findByText("Read aloud"));
    await waitFor(() => expect(channel()).not.toBe(""));
    expect(calls.find((c) => c.cmd === "tts_play_open")!.args.args).toMatchObject({ device: "testspk" });
    await waitFor(() => expect(notices()).toContainEqual({ level: "info", title: "Reading with the Kokoro voice", body: "This computer has no system voice to read with. Reading with the Kokoro voice instead." }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "tts_play_end")).toBe(true));
    expect(synths().map((s) => [s.seq, s.text, s.voice, s.model])).toEqual([
      [0, "First sentence here. Second one follows!", "af_heart", "model.onnx"],
      [1, "A new paragraph.", "af_heart", "model.onnx"],
    ]);
    send({ type: "chunk_start", seq: 0 });
    expect(screen.getByTestId("read-aloud-status").textContent).toBe("Reading 1 of 2…");
    send({ type: "chunk_end", seq: 0 });
    send({ type: "chunk_start", seq: 1 });
    expect(screen.getByTestId("read-aloud-status").textContent).toBe("Reading 2 of 2…");
    send({ type: "chunk_end", seq: 1 });
    send({ type: "drained" });
    send({ type: "closed" });
    expect(screen.getByText("Read aloud")).toBeTruthy();
  });

  it("with Kokoro chosen skips the system voice and stays two pieces ahead", async () => {
    const text = Array.from({ length: 6 }, (_, i) => `Sentence number ${i} is long enough to stand alone as one piece of speech in this test, really it is, for it goes on and on about nothing in particular until it passes the limit.`).join(" ");
    const { calls, send, synths, channel } = mount(text, {}, { "tts-engine.v1": "kokoro" });
    fireEvent.click(await screen.findByText("Read aloud"));
    await waitFor(() => expect(synths().length).toBe(3));
    await new Promise((r) => setTimeout(r, 20));
    expect(synths().length).toBe(3);
    expect(calls.some((c) => c.cmd === "tts_system_speak")).toBe(false);
    expect(channel()).not.toBe("");
    send({ type: "chunk_start", seq: 0 });
    send({ type: "chunk_end", seq: 0 });
    await waitFor(() => expect(synths().length).toBe(4));
    expect(calls.some((c) => c.cmd === "tts_play_end")).toBe(false);

    fireEvent.click(screen.getByText("Stop reading"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "tts_play_stop")).toBe(true));
    expect(calls.find((c) => c.cmd === "tts_play_stop")!.args).toEqual({ sessionId: synths()[0].sessionId });
    send({ type: "closed" });
    expect(screen.getByText("Read aloud")).toBeTruthy();
  });

  it("tells of a failed synthesis, a failed open, a device warning and an empty text in the notice centre", async () => {
    const error = (body: string) => ({ level: "error", title: "Couldn't read aloud", body });
    const failing = mount("Some text.", { tts_play_synth: () => Promise.reject("Voice 'af_heart' isn't downloaded. Get it in Settings → Voice & audio.") },
      { "tts-engine.v1": "kokoro" });
    fireEvent.click(await screen.findByText("Read aloud"));
    await waitFor(() => expect(failing.notices()).toContainEqual(error("Voice 'af_heart' isn't downloaded. Get it in Settings → Voice & audio.")));
    await waitFor(() => expect(failing.calls.some((c) => c.cmd === "tts_play_stop")).toBe(true));
    failing.send({ type: "closed" });
    expect(screen.getByText("Read aloud")).toBeTruthy();
    cleanup();

    const refused = mount("Some text.", { tts_play_open: () => Promise.reject("couldn't read the output configuration: No such file or directory") }, { "tts-engine.v1": "kokoro" });
    fireEvent.click(await screen.findByText("Read aloud"));
    await waitFor(() => expect(refused.notices()).toContainEqual(error("couldn't read the output configuration: No such file or directory")));
    expect(screen.getByText("Read aloud")).toBeTruthy();
    cleanup();

    const warned = mount("Some text.", {}, { "tts-engine.v1": "kokoro" }, "“usb” isn't connected. Using the system default output.");
    fireEvent.click(await screen.findByText("Read aloud"));
    await waitFor(() => expect(warned.notices()).toContainEqual({ level: "warning", title: "Reading on another output", body: "“usb” isn't connected. Using the system default output." }));
    warned.send({ type: "error", message: "The audio output device was disconnected." });
    expect(warned.notices()).toContainEqual(error("The audio output device was disconnected."));
    cleanup();

    const empty = mount("   ", {}, { "tts-engine.v1": "kokoro" });
    fireEvent.click(await screen.findByText("Read aloud"));
    await waitFor(() => expect(empty.notices()).toContainEqual(error("There is no text to read aloud.")));
    expect(empty.calls.some((c) => c.cmd === "tts_play_open")).toBe(false);
  });
});
