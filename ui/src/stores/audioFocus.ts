// What the program itself plays and hears at the same moment, so that its own
// voice does not end up in a note: read-aloud sessions say when they play,
// dictation sessions when they listen. A dictation with echo cancellation on is
// muted while the program reads aloud; read-aloud plays quieter while anyone
// dictates, so what the microphone picks up of it stays small.
import { Store } from "../lib/store";

export interface AudioFocusState {
  // Read-aloud sessions that are playing now.
  reading: number;
  // Dictation sessions that are listening now.
  dictating: number;
}

// The read-aloud gain while a dictation listens.
export const DUCKED_GAIN = 0.3;

export class AudioFocus {
  readonly store = new Store<AudioFocusState>({ reading: 0, dictating: 0 });

  // Each call marks one session as active; the function it gives ends it (once).
  private hold(field: keyof AudioFocusState): () => void {
    this.store.set((s) => ({ ...s, [field]: s[field] + 1 }));
    let held = true;
    return () => {
      if (!held) return;
      held = false;
      this.store.set((s) => ({ ...s, [field]: Math.max(0, s[field] - 1) }));
    };
  }

  reading(): () => void {
    return this.hold("reading");
  }

  dictating(): () => void {
    return this.hold("dictating");
  }

  // Calls `f` with the current state now and after every change, until the
  // function it gives is called.
  watch(f: (s: AudioFocusState) => void): () => void {
    let last = this.store.get();
    f(last);
    return this.store.subscribe(() => {
      const now = this.store.get();
      if (now === last) return;
      last = now;
      f(now);
    });
  }
}

// The one the window's voice features share.
export const audioFocus = new AudioFocus();
