// The note's inline assistant: one question about the selected passage (or the
// whole note) to the assistant's provider, its answer streamed into a bubble
// beside the text. Nothing reaches the note until the researcher inserts the
// answer or lets it replace the selection; a failed or cut-off answer can only
// be discarded.
import { Store } from "../lib/store";
import type { AssistantStore, StreamedAnswer } from "./assistant";
import { readableFailure } from "./assistantErrors";

export type InlinePhase = "closed" | "asking" | "streaming" | "done" | "failed";

export interface InlineAskState {
  phase: InlinePhase;
  // What the question is about: the selected passage, or "" for the whole note.
  selection: string;
  question: string;
  // The answer so far, and once it is complete.
  answer: string;
  // The failure in the program's words, and whether it is mended in the assistant's settings.
  error: string | null;
  settings: boolean;
}

export interface InlineContext {
  title: string;
  note: string;
  selection: string;
  // Where the selection starts in the note, so that a long note is cut around it.
  at: number;
}

export const INLINE_SYSTEM_PROMPT = [
  "You are the writing assistant inside a researcher's Markdown note.",
  "Answer the request with text that can go into the note as it is: Markdown, in the note's language and tone,",
  "with no preamble, no closing remarks and no code fence around the whole answer.",
  "When a passage is selected, the request is about that passage; otherwise it is about the note.",
].join(" ");

// The part of a long note the model is shown: this many characters around the selection.
export const NOTE_CONTEXT_CHARS = 24_000;

export function noteExcerpt(note: string, at: number, limit = NOTE_CONTEXT_CHARS): string {
  if (note.length <= limit) return note;
  const start = Math.max(0, Math.min(at - Math.floor(limit / 2), note.length - limit));
  return `${start > 0 ? "…\n" : ""}${note.slice(start, start + limit)}${start + limit < note.length ? "\n…" : ""}`;
}

export function inlineMessage(question: string, c: InlineContext): string {
  const parts = [`The note "${c.title}":\n<note>\n${noteExcerpt(c.note, c.at)}\n</note>`];
  if (c.selection) parts.push(`The selected passage:\n<selection>\n${c.selection}\n</selection>`);
  parts.push(`Request: ${question.trim()}`);
  return parts.join("\n\n");
}

const CLOSED: InlineAskState = { phase: "closed", selection: "", question: "", answer: "", error: null, settings: false };

export class InlineAsk {
  readonly store = new Store<InlineAskState>(CLOSED);
  private running: { cancel: () => void } | null = null;
  private context: InlineContext | null = null;
  // Each question has its number: the end of an answer that was discarded changes nothing.
  private generation = 0;

  constructor(private readonly assistant: Pick<AssistantStore, "streamAnswer">) {}

  open(context: InlineContext): void {
    this.stopRunning();
    this.context = context;
    this.store.set({ ...CLOSED, phase: "asking", selection: context.selection });
  }

  setQuestion(question: string): void {
    this.store.set((s) => ({ ...s, question }));
  }

  async ask(question = this.store.get().question): Promise<void> {
    const context = this.context;
    if (!context || !question.trim() || this.store.get().phase === "streaming") return;
    this.stopRunning();
    const generation = ++this.generation;
    this.store.set((s) => ({ ...s, phase: "streaming", question, answer: "", error: null, settings: false }));
    const stream = this.assistant.streamAnswer(
      { system: INLINE_SYSTEM_PROMPT, user: inlineMessage(question, context), temperature: 0.3 },
      (text) => { if (generation === this.generation) this.store.set((s) => ({ ...s, answer: text })); },
    );
    this.running = stream;
    let end: StreamedAnswer;
    try {
      end = await stream.done;
    } catch (err) {
      end = { status: "error", text: "", error: err instanceof Error ? err.message : String(err) };
    }
    if (generation !== this.generation) return;
    this.running = null;
    if (end.status === "done" && end.text.trim()) {
      this.store.set((s) => ({ ...s, phase: "done", answer: end.text }));
    } else if (end.status === "done") {
      this.store.set((s) => ({ ...s, phase: "failed", error: "The provider answered with an empty reply.", settings: false }));
    } else if (end.status === "cancelled") {
      this.store.set((s) => ({ ...s, phase: "failed", answer: end.text, error: "Stopped.", settings: false }));
    } else {
      const readable = readableFailure(end.error);
      this.store.set((s) => ({ ...s, phase: "failed", answer: end.text, error: readable.text, settings: readable.settings }));
    }
  }

  // Stops an answer on its way; what came is kept in view, never inserted.
  stop(): void {
    if (this.store.get().phase !== "streaming") return;
    this.running?.cancel();
  }

  // The answer that may go into the note: only a whole one.
  result(): string | null {
    const s = this.store.get();
    return s.phase === "done" ? s.answer.trim() : null;
  }

  close(): void {
    this.stopRunning();
    this.context = null;
    this.store.set(CLOSED);
  }

  private stopRunning(): void {
    this.generation++;
    this.running?.cancel();
    this.running = null;
  }
}
