import { useEffect, useMemo, useRef } from "react";
import { useServices } from "../../app/services";
import { readPref } from "../../formats/prefs";
import { useStore } from "../../lib/store";
import { Dictation } from "../../stores/dictation";

const STAGES = { loading_model: "Loading the voice model…", warming_up: "Warming up…", listening: "Listening…" } as const;

// The microphone button of a note: dictated utterances are added to the note.
export function DictationButton({ onFinal }: { onFinal: (text: string) => void }) {
  const { host, kv } = useServices();
  const final = useRef(onFinal);
  final.current = onFinal;
  const dictation = useMemo(() => new Dictation(host, (t) => final.current(t)), [host]);
  const s = useStore(dictation.store);
  useEffect(() => () => void dictation.stop(), [dictation]);
  const on = s.phase !== "off";
  const toggle = () => {
    if (on) void dictation.stop();
    else void dictation.start({ model: readPref(kv, "sttModel"), language: readPref(kv, "sttLanguage"), device: readPref(kv, "sttDevice"),
      echoCancellation: readPref(kv, "sttEchoCancellation") });
  };
  return (
    <>
      <button className="btn small ghost" id="note-dictate" aria-pressed={on} disabled={s.phase === "stopping"}
        title={on ? "Stop dictation" : "Dictate into this note"} onClick={toggle}>
        {on ? "Stop dictation" : "Dictate"}
      </button>
      {on && (
        <span className="muted small ellipsis" role="status" data-testid="dictation-status">
          {s.interim || (s.stage ? STAGES[s.stage] : "Starting…")}
        </span>
      )}
      {s.error && (
        <span className="form-error small" role="alert" data-testid="dictation-error">
          {s.error} <button type="button" className="btn small ghost" onClick={() => dictation.dismissError()}>Dismiss</button>
        </span>
      )}
    </>
  );
}
