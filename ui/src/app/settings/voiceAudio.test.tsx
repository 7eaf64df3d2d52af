import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { CHANNEL_EVENT } from "../../bridge/transport";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { createServices, ServicesContext } from "../services";
import { SettingsDialog } from "./SettingsDialog";

afterEach(cleanup);

// A native side whose model folders are the three lists below.
function mount(handlers: Handlers = {}) {
  const folders = { whisper: [] as { file: string; sizeBytes: number }[], models: [] as string[], voices: [] as string[], vad: false };
  const { host, calls, target } = fakeHost({
    task_list: () => [],
    stt_models_list_installed: () => folders.whisper,
    tts_assets_installed: () => ({ models: folders.models, voices: folders.voices }),
    voice_assets: () => ({ whisper: folders.whisper.map((m) => m.file), kokoroModel: folders.models.includes("model.onnx"), kokoroVoices: folders.voices, vad: folders.vad }),
    stt_model_delete: (a) => { folders.whisper = folders.whisper.filter((m) => m.file !== a.file); return null; },
    stt_model_download_cancel: () => null,
    stt_list_input_devices: () => [{ name: "sysdefault:CARD=PCH", label: "Built-in Audio", isDefault: false }, { name: "pulse", label: "PulseAudio Sound Server", isDefault: false }],
    tts_list_output_devices: () => [{ name: "pulse", label: "PulseAudio Sound Server", isDefault: false }],
    ...handlers,
  });
  const kv = memoryKV();
  const services = createServices(host, kv);
  services.ui.set((u) => ({ ...u, settings: { open: true, pane: "voice-audio" } }));
  render(<ServicesContext.Provider value={services}><SettingsDialog /></ServicesContext.Provider>);
  const send = (channel: string, index: number, message: unknown) =>
    act(() => { target.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id: Number(channel.split(":")[1]), index, message }) })); });
  return { calls, kv, folders, send };
}

const row = (file: string) => document.querySelector(`li[data-model="${file}"]`) as HTMLElement;

describe("the Voice & audio pane", () => {
  it("downloads a whisper model with progress, then offers it as the dictation model", async () => {
    let finish: (() => void) | null = null;
    let channel = "";
    const { calls, kv, folders, send } = mount({
      stt_model_download: (a) => {
        channel = String(a.channel);
        return new Promise((resolve) => { finish = () => { folders.whisper.push({ file: "ggml-tiny.en.bin", sizeBytes: 77_000_000 }); resolve(null); }; });
      },
    });
    await waitFor(() => expect(within(row("ggml-tiny.en.bin")).getByText("Download")).toBeTruthy());
    expect(screen.getByText("Download a dictation model above first.")).toBeTruthy();
    fireEvent.click(within(row("ggml-tiny.en.bin")).getByText("Download"));
    await waitFor(() => expect(channel).not.toBe(""));
    send(channel, 0, { type: "progress", received: 0, total: 4_194_304 });
    send(channel, 1, { type: "progress", received: 2_097_152, total: 4_194_304 });
    const r = within(row("ggml-tiny.en.bin"));
    expect(r.getByRole("status").textContent).toBe("2.0 MB of 4.0 MB");
    expect((r.getByLabelText("Downloading Tiny (English)") as HTMLProgressElement).value).toBe(50);
    await act(async () => { finish!(); });
    await waitFor(() => expect(within(row("ggml-tiny.en.bin")).getByText("Delete")).toBeTruthy());
    const args = calls.find((c) => c.cmd === "stt_model_download")!.args.args as Record<string, unknown>;
    expect(args).toMatchObject({ repo: "ggerganov/whisper.cpp", file: "ggml-tiny.en.bin", revision: null });

    fireEvent.change(document.getElementById("settings-stt-model")!, { target: { value: "ggml-tiny.en.bin" } });
    expect(kv.getItem(key("stt-model.v1"))).toBe("ggml-tiny.en.bin");
    await act(async () => { fireEvent.click(within(row("ggml-tiny.en.bin")).getByText("Delete")); });
    await waitFor(() => expect(within(row("ggml-tiny.en.bin")).getByText("Download")).toBeTruthy());
    // The chosen model is gone: the choice says so instead of silently pointing at nothing.
    expect(within(document.getElementById("settings-stt-model")!).getByText("Tiny (English) (not installed)")).toBeTruthy();
  });

  it("names voices and models as people do, says where to get a voice, and moves the settings to what gets installed", async () => {
    const { kv, folders } = mount();
    await waitFor(() => expect(row("silero_vad.onnx")).toBeTruthy());
    expect(screen.getByText(/Download the Kokoro voice model and a voice above; notes then offer Read aloud/)).toBeTruthy();
    expect(within(document.getElementById("settings-tts-voice")!).getByText("Heart (American English) (not installed)")).toBeTruthy();
    cleanup();
    void folders;
    const again = mount({
      stt_models_list_installed: () => [{ file: "ggml-small.en.bin", sizeBytes: 1 }],
      tts_assets_installed: () => ({ models: ["model.onnx"], voices: ["bf_emma"] }),
      voice_assets: () => ({ whisper: ["ggml-small.en.bin"], kokoroModel: true, kokoroVoices: ["bf_emma"], vad: false }),
    });
    await waitFor(() => expect(again.kv.getItem(key("stt-model.v1"))).toBe("ggml-small.en.bin"));
    await waitFor(() => expect(again.kv.getItem(key("tts-voice.v1"))).toBe("bf_emma"));
    expect(within(document.getElementById("settings-tts-voice")!).getByText("Emma (British English)")).toBeTruthy();
    expect(within(document.getElementById("settings-stt-model")!).getByText("Small (English)")).toBeTruthy();
    void kv;
  });

  it("cancels by the download's id and shows other failures as a notice", async () => {
    const rejects: ((e: string) => void)[] = [];
    const { calls } = mount({
      stt_model_download: () => new Promise((_r, reject) => { rejects.push(reject); }),
      tts_download: () => Promise.reject("HTTP 404 fetching af_heart.bin - check the repo/filename."),
    });
    await waitFor(() => expect(within(row("ggml-base.en.bin")).getByText("Download")).toBeTruthy());
    fireEvent.click(within(row("ggml-base.en.bin")).getByText("Download"));
    await waitFor(() => expect(rejects.length).toBe(1));
    fireEvent.click(within(row("ggml-base.en.bin")).getByText("Cancel"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "stt_model_download_cancel")).toBe(true));
    const id = (calls.find((c) => c.cmd === "stt_model_download")!.args.args as { id: string }).id;
    expect(calls.find((c) => c.cmd === "stt_model_download_cancel")!.args).toEqual({ id });
    await act(async () => { rejects[0]("Cancelled"); });
    expect(screen.queryByRole("alert")).toBeNull();

    fireEvent.click(within(row("af_heart.bin")).getByText("Download"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Couldn't download Heart (American English): HTTP 404 fetching af_heart.bin"));
    const tts = calls.find((c) => c.cmd === "tts_download")!.args.args as Record<string, unknown>;
    expect(tts).toMatchObject({ file: "af_heart.bin", remotePath: "voices/af_heart.bin" });
  });

  it("keeps the voice preferences and offers Kokoro for the system voice", async () => {
    const { kv } = mount();
    await waitFor(() => expect(row("silero_vad.onnx")).toBeTruthy());
    // An old "system voice" setting shows what speaks: Kokoro, never a choice that cannot work here.
    expect(screen.getByText("Linux has no system voice Orvanta can use: Kokoro speaks on this computer.")).toBeTruthy();
    expect((document.getElementById("settings-tts-engine") as HTMLSelectElement).value).toBe("kokoro");
    expect(within(document.getElementById("settings-tts-engine")!).queryByText("System voice")).toBeNull();
    fireEvent.change(document.getElementById("settings-tts-engine")!, { target: { value: "kokoro" } });
    expect(kv.getItem(key("tts-engine.v1"))).toBe("kokoro");
    fireEvent.click(document.getElementById("settings-wake-word")!);
    expect(kv.getItem(key("wake-word.v1"))).toBe("1");
    fireEvent.click(document.getElementById("settings-audio-cues")!);
    expect(kv.getItem(key("audio-cues.v1"))).toBe("0");
    fireEvent.change(document.getElementById("settings-voice-responsiveness")!, { target: { value: "patient" } });
    expect(kv.getItem(key("voice-responsiveness.v1"))).toBe("patient");
    // The devices the native side lists, by label; the choice is kept by name.
    await waitFor(() => expect(within(document.getElementById("settings-input-device")!).getByText("Built-in Audio")).toBeTruthy());
    fireEvent.change(document.getElementById("settings-input-device")!, { target: { value: "pulse" } });
    expect(kv.getItem(key("stt-device.v1"))).toBe("pulse");
    fireEvent.change(document.getElementById("settings-output-device")!, { target: { value: "pulse" } });
    expect(kv.getItem(key("tts-output-device.v1"))).toBe("pulse");
  });
});
