// The downloadable voice models: whisper for dictation, Kokoro (a model and its
// voices) for read-aloud, Silero for speech detection. What is installed, and
// each download with its progress, cancel and removal.
import { errorText } from "../bridge/api";
import type { Host } from "../host";
import { Store } from "../lib/store";

export type ModelKind = "whisper" | "kokoro" | "vad";

// One file the pane offers. `repo`/`remotePath` say where the model hub keeps it.
export interface CatalogueEntry {
  kind: ModelKind;
  file: string;
  label: string;
  repo: string;
  remotePath?: string;
  approxBytes: number;
}

export const WHISPER_REPO = "ggerganov/whisper.cpp";
export const KOKORO_REPO = "onnx-community/Kokoro-82M-v1.0-ONNX";

const whisper = (name: string, label: string, mb: number): CatalogueEntry => ({
  kind: "whisper", file: `ggml-${name}.bin`, label, repo: WHISPER_REPO, approxBytes: mb * 1024 * 1024,
});
const voice = (name: string, label: string): CatalogueEntry => ({
  kind: "kokoro", file: `${name}.bin`, label, repo: KOKORO_REPO, remotePath: `voices/${name}.bin`, approxBytes: 522 * 1024,
});

export const CATALOGUE: readonly CatalogueEntry[] = [
  whisper("tiny.en", "Tiny (English)", 75),
  whisper("base.en", "Base (English)", 142),
  whisper("small.en", "Small (English)", 466),
  whisper("base", "Base (multilingual)", 142),
  whisper("small", "Small (multilingual)", 466),
  { kind: "kokoro", file: "model.onnx", label: "Kokoro voice model", repo: KOKORO_REPO, remotePath: "onnx/model.onnx", approxBytes: 310 * 1024 * 1024 },
  voice("af_heart", "Heart (American English)"),
  voice("af_bella", "Bella (American English)"),
  voice("am_michael", "Michael (American English)"),
  voice("bf_emma", "Emma (British English)"),
  voice("bm_george", "George (British English)"),
  { kind: "vad", file: "silero_vad.onnx", label: "Speech detector (Silero)", repo: "", approxBytes: 2.2 * 1024 * 1024 },
];

export interface InstalledModel {
  file: string;
  sizeBytes: number;
}

export type ModelDownloadEvent =
  | { type: "progress"; received: number; total: number | null }
  | { type: "done"; file: string; sizeBytes: number }
  | { type: "error"; message: string };

export interface ModelRun {
  id: string;
  received: number;
  total: number | null;
  removing?: boolean;
}

export interface VoiceModelsState {
  whisper: InstalledModel[];
  kokoroModels: string[];
  kokoroVoices: string[];
  vad: boolean;
  loaded: boolean;
  runs: Record<string, ModelRun>;
  error: string | null;
}

export const entryKey = (e: Pick<CatalogueEntry, "kind" | "file">) => `${e.kind}:${e.file}`;

let nextId = 1;

// Sent on the window whenever the installed models and voices were read again,
// so an open page offers read-aloud without being reopened.
export const VOICE_ASSETS_CHANGED = "pl:voice-assets-changed";

export class VoiceModelsStore {
  readonly store = new Store<VoiceModelsState>({
    whisper: [], kokoroModels: [], kokoroVoices: [], vad: false, loaded: false, runs: {}, error: null,
  });

  constructor(private readonly host: Host) {}

  async load(): Promise<void> {
    try {
      const [whisper, tts, assets] = await Promise.all([
        this.host.commands.sttModelsListInstalled<InstalledModel[]>({}),
        this.host.commands.ttsAssetsInstalled<{ models: string[]; voices: string[] }>({}),
        this.host.commands.voiceAssets<{ vad: boolean }>({}),
      ]);
      this.store.set((s) => ({ ...s, whisper, kokoroModels: tts.models, kokoroVoices: tts.voices, vad: assets.vad, loaded: true }));
      // Pages that read aloud look again at what is installed.
      window.dispatchEvent(new Event(VOICE_ASSETS_CHANGED));
    } catch (err) {
      this.store.set((s) => ({ ...s, loaded: true, error: errorText(err) }));
    }
  }

  installed(e: CatalogueEntry): boolean {
    const s = this.store.get();
    if (e.kind === "whisper") return s.whisper.some((m) => m.file === e.file);
    if (e.kind === "vad") return s.vad;
    return e.file.endsWith(".onnx") ? s.kokoroModels.includes(e.file) : s.kokoroVoices.includes(e.file.replace(/(\.bin)+$/, ""));
  }

  installedSize(e: CatalogueEntry): number | null {
    return e.kind === "whisper" ? this.store.get().whisper.find((m) => m.file === e.file)?.sizeBytes ?? null : null;
  }

  // Downloads one file; true when it arrived. A failure (also a cancel) becomes the pane's error line.
  async download(e: CatalogueEntry): Promise<boolean> {
    const key = entryKey(e);
    if (this.store.get().runs[key]) return false;
    const id = `voice-model-${nextId++}`;
    this.setRun(key, { id: e.kind === "vad" ? "voice-vad" : id, received: 0, total: null });
    const channel = this.host.bridge.channel<ModelDownloadEvent>((m) => {
      if (m?.type === "progress") this.setRun(key, { id: this.store.get().runs[key]?.id ?? id, received: m.received, total: m.total });
    });
    const args = { id, repo: e.repo, file: e.file, remotePath: e.remotePath ?? null, revision: null };
    try {
      if (e.kind === "whisper") await this.host.commands.sttModelDownload({ args, channel: channel as never });
      else if (e.kind === "kokoro") await this.host.commands.ttsDownload({ args, channel: channel as never });
      else await this.host.commands.voiceVadDownload({ channel: channel as never });
      this.setRun(key, undefined);
      await this.load();
      return true;
    } catch (err) {
      this.setRun(key, undefined);
      const text = errorText(err);
      this.store.set((s) => ({ ...s, error: text === "Cancelled" ? null : `Couldn't download ${e.label}: ${text}` }));
      return false;
    }
  }

  async cancel(e: CatalogueEntry): Promise<void> {
    const run = this.store.get().runs[entryKey(e)];
    if (!run || run.removing) return;
    if (e.kind === "vad") await this.host.commands.voiceVadDownloadCancel({});
    else if (e.kind === "whisper") await this.host.commands.sttModelDownloadCancel({ id: run.id });
    else await this.host.commands.ttsDownloadCancel({ id: run.id });
  }

  async remove(e: CatalogueEntry): Promise<void> {
    const key = entryKey(e);
    if (this.store.get().runs[key] || e.kind === "vad") return;
    this.setRun(key, { id: "", received: 0, total: null, removing: true });
    try {
      if (e.kind === "whisper") await this.host.commands.sttModelDelete({ file: e.file });
      else await this.host.commands.ttsModelDelete({ file: e.file });
      await this.load();
    } catch (err) {
      this.store.set((s) => ({ ...s, error: `Couldn't delete ${e.label}: ${errorText(err)}` }));
    } finally {
      this.setRun(key, undefined);
    }
  }

  dismissError(): void {
    this.store.set((s) => ({ ...s, error: null }));
  }

  private setRun(key: string, run: ModelRun | undefined): void {
    this.store.set((s) => {
      const runs = { ...s.runs };
      if (run) runs[key] = run;
      else delete runs[key];
      return { ...s, runs };
    });
  }
}
