// A document's "reading-state.json": the page last read (from 0) and when.
export const READING_STATE_FILE = "reading-state.json";
export const READING_STATE_DELAY_MS = 800;

export interface ReadingState {
  page: number;
  at: number;
}

export function parseReadingState(text: string | null): ReadingState | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as Record<string, unknown>;
    if (!v || typeof v !== "object" || Array.isArray(v)) return null;
    const page = v.page;
    if (typeof page !== "number" || !Number.isInteger(page) || page < 0) return null;
    return { page, at: typeof v.at === "number" && Number.isFinite(v.at) ? v.at : 0 };
  } catch {
    return null;
  }
}

export const serializeReadingState = (s: ReadingState) => JSON.stringify({ page: s.page, at: s.at }, null, 2) + "\n";

// The page to open on: the stored one, held to the document's pages.
export function startPage(state: ReadingState | null, pageCount: number): number {
  if (!state || pageCount <= 0) return 0;
  return Math.min(state.page, pageCount - 1);
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// Writes the page a while after it last changed, and at once on close; a page
// equal to the one last written (or read at opening) is not written again.
export class ReadingStateWriter {
  private timer: unknown = null;
  private current: number | null = null;

  constructor(
    private readonly write: (state: ReadingState) => void,
    private lastWritten: number | null,
    private readonly now: () => number = Date.now,
    private readonly timers: Timers = realTimers,
    private readonly delay = READING_STATE_DELAY_MS,
  ) {}

  pageChanged(page: number): void {
    this.current = page;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.flush();
    }, this.delay);
  }

  flush(): void {
    if (this.timer !== null) {
      this.timers.clear(this.timer);
      this.timer = null;
    }
    if (this.current === null || this.current === this.lastWritten) return;
    this.lastWritten = this.current;
    this.write({ page: this.current, at: this.now() });
  }
}
