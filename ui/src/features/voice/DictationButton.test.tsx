import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { CHANNEL_EVENT } from "../../bridge/transport";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { DictationButton } from "./DictationButton";

afterEach(cleanup);

function mount(handlers: Handlers = {}) {
  let channel = "";
  const { host, calls, target } = fakeHost({
    task_list: () => [],
    stt_transcribe_start: (a) => { channel = String(a.channel); return null; },
    stt_transcribe_stop: () => null,
    ...handlers,
  });
  const kv = memoryKV();
  kv.setItem(key("stt-model.v1"), "ggml-tiny.en.bin");
  kv.setItem(key("stt-device.v1"), "testmic");
  const finals: string[] = [];
  render(<ServicesContext.Provider value={createServices(host, kv)}><DictationButton onFinal={(t) => finals.push(t)} /></ServicesContext.Provider>);
  let index = 0;
  const send = (message: unknown) =>
    act(() => { target.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id: Number(channel.split(":")[1]), index: index++, message }) })); });
  return { calls, finals, send, channel: () => channel };
}

describe("dictation in a note", () => {
  it("starts on the chosen microphone and model, shows its stages and interim text, and hands finals to the note", async () => {
    const { calls, finals, send, channel } = mount();
    fireEvent.click(screen.getByText("Dictate"));
    await waitFor(() => expect(channel()).not.toBe(""));
    expect(calls.find((c) => c.cmd === "stt_transcribe_start")!.args.args).toMatchObject({ model: "ggml-tiny.en.bin", device: "testmic", language: "en", external: false });
    send({ type: "status", state: "loading_model" });
    expect(screen.getByTestId("dictation-status").textContent).toBe("Loading the voice model…");
    send({ type: "status", state: "listening" });
    expect(screen.getByTestId("dictation-status").textContent).toBe("Listening…");
    send({ type: "partial", text: "open my no", rms: 0.1, noSpeech: 0.1 });
    expect(screen.getByTestId("dictation-status").textContent).toBe("open my no");
    send({ type: "final", text: "open my notes", rms: 0.1, noSpeech: 0.1 });
    expect(finals).toEqual(["open my notes"]);
    expect(screen.getByTestId("dictation-status").textContent).toBe("Listening…");

    fireEvent.click(screen.getByText("Stop dictation"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "stt_transcribe_stop")).toBe(true));
    const id = (calls.find((c) => c.cmd === "stt_transcribe_start")!.args.args as { sessionId: string }).sessionId;
    expect(calls.find((c) => c.cmd === "stt_transcribe_stop")!.args).toEqual({ sessionId: id });
    send({ type: "done" });
    expect(screen.getByText("Dictate")).toBeTruthy();
  });

  it("shows a refused start and a session's error as readable notices", async () => {
    const refused = mount({ stt_transcribe_start: () => Promise.reject("Already recording - stop the current dictation first.") });
    fireEvent.click(screen.getByText("Dictate"));
    await waitFor(() => expect(screen.getByTestId("dictation-error").textContent).toContain("Already recording - stop the current dictation first."));
    expect(screen.getByText("Dictate")).toBeTruthy();
    expect(refused.finals).toEqual([]);
    cleanup();

    const { send, channel } = mount();
    fireEvent.click(screen.getByText("Dictate"));
    await waitFor(() => expect(channel()).not.toBe(""));
    send({ type: "error", message: "Voice model 'ggml-tiny.en.bin' isn't downloaded. Get it in Settings → Voice & audio." });
    send({ type: "done" });
    expect(screen.getByTestId("dictation-error").textContent).toContain("isn't downloaded. Get it in Settings → Voice & audio.");
    expect(screen.getByText("Dictate")).toBeTruthy();
  });
});
