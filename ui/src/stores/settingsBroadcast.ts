// Windows share local storage but not what they read from it: a change of a
// shared setting in one window tells the others to read their settings again.
import { key, type KV } from "../formats/prefs";

export const SETTINGS_CHANGED = "pl:settings-changed";

// The storage names of the settings every window follows.
export const SHARED_SETTING_NAMES = [
  "update-server-url.v1", "max-mounted-tabs.v1", "desktop-notifications.v1", "event-reminders.v1",
  "calendar-week-start.v1", "calendar-day-start-hour.v1", "calendar-day-end-hour.v1", "calendar-default-duration.v1",
  "calendar-default-reminders.v1", "show-setup-guidance.v1", "analytics-consent.v1", "ai-memory-enabled.v1",
  "ai-disabled-tools.v1", "dashboard-hidden-sections.v1", "dashboard-layout.v1", "stt-enabled.v1", "stt-model.v1",
  "stt-language.v1", "stt-device.v1", "stt-echo-cancel.v1", "audio-cues.v1", "voice-echo-mode.v1",
  "voice-prefer-builtin-mic.v1", "voice-responsiveness.v1", "voice-barge-in.v1", "wake-word.v1",
  "ultra-auto-approve-edits.v1", "ultra-provider.v1", "device-awareness.v1", "device-name.v1", "tts-engine.v1",
  "tts-voice.v1", "tts-speed.v1", "tts-output-device.v1", "pdf-zoom-sensitivity.v1", "pdf-scroll-mode.v1",
  "pdf-spread-mode.v1", "auto-download-updates.v1", "mcp-enabled.v1", "language.v1", "theme.v1", "font.v1",
  "heading-font.v1", "editor-theme.v1", "editor-font-size.v1", "editor-word-wrap.v1", "editor-line-numbers.v1",
  "editor-minimap.v1", "editor-vim-mode.v1", "editor-relative-line-numbers.v1", "editor-vimrc.v1",
  "latex-sync-follow.v1", "latex-ai-suggestions.v1", "notes-reading-mode.v1", "nav-side.v1", "canvas-theme.v1",
  "canvas-minimap.v1", "app-lock-enabled.v1", "app-lock-grace.v1", "app-lock-privacy.v1", "app-lock-biometric.v1",
] as const;
export const SHARED_SETTING_KEYS: ReadonlySet<string> = new Set(SHARED_SETTING_NAMES.map(key));
// The account session is shared the same way: a sign-in or sign-out in one
// window reaches every window, which reads the session again with its settings.
export const SESSION_KEY = key("session.v1");
const BROADCAST_KEYS: ReadonlySet<string> = new Set([...SHARED_SETTING_KEYS, SESSION_KEY]);

export interface BroadcastPort {
  label: string;
  emit(event: string, payload: unknown): Promise<unknown> | void;
  listen<T>(event: string, handler: (payload: T) => void): () => void;
}

export class SettingsBroadcast {
  private timer: ReturnType<typeof setTimeout> | undefined;
  // Set while this window applies another window's change, so that it does not
  // send the change back.
  private applying = false;
  private off: (() => void) | undefined;

  constructor(
    private readonly port: BroadcastPort,
    private readonly reload: () => void,
    private readonly quietMs = 120,
  ) {}

  start(): () => void {
    this.off = this.port.listen<{ from?: unknown }>(SETTINGS_CHANGED, (p) => {
      if (!p || typeof p.from !== "string" || p.from === this.port.label) return;
      this.applying = true;
      try {
        this.reload();
      } finally {
        this.applying = false;
      }
    });
    return () => this.stop();
  }

  stop(): void {
    clearTimeout(this.timer);
    this.off?.();
    this.off = undefined;
  }

  // Called for every write of a storage key in this window.
  changed(storageKey: string): void {
    if (this.applying || !BROADCAST_KEYS.has(storageKey)) return;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      void Promise.resolve(this.port.emit(SETTINGS_CHANGED, { from: this.port.label })).catch(() => {});
    }, this.quietMs);
  }

  // A view of the storage whose writes this broadcast sees; the storage object
  // itself is left alone.
  observe(inner: KV): KV {
    const changed = (k: string) => this.changed(k);
    return {
      getItem: (k) => inner.getItem(k),
      setItem(k, v) {
        const before = inner.getItem(k);
        inner.setItem(k, v);
        if (before !== v) changed(k);
      },
      removeItem(k) {
        const had = inner.getItem(k) !== null;
        inner.removeItem(k);
        if (had) changed(k);
      },
      get length() {
        return inner.length;
      },
      key: (i) => inner.key(i),
    };
  }
}
