// A terminal widget: the user's shell in a pseudo-terminal of the native side,
// shown with xterm.js. The terminal outlives the pane (its id is kept in the
// widget's config), so a pane that comes back attaches and replays what came before.
import { useEffect, useRef, useState } from "react";
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { errorText } from "../../bridge/api";
import { useServices } from "../../app/services";

interface PtyData { id: number; data: string; seq: number }
interface PtyExit { id: number; code: number; signal: number | null }

export function TerminalPane({ config, onConfig }: {
  config: Record<string, unknown>;
  onConfig: (patch: Record<string, unknown>) => void;
}) {
  const { host, library } = useServices();
  const box = useRef<HTMLDivElement>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [ended, setEnded] = useState<number | null>(null);
  const [generation, setGeneration] = useState(0);
  const fontSize = typeof config.fontSize === "number" ? config.fontSize : 13;
  const kept = typeof config.ptyId === "number" ? config.ptyId : null;
  const configRef = useRef({ kept, onConfig });
  configRef.current = { kept, onConfig };

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const dark = document.documentElement.dataset.theme === "dark";
    const term = new Terminal({
      fontSize, cursorBlink: true, scrollback: 5000, fontFamily: "ui-monospace, 'DejaVu Sans Mono', monospace",
      theme: dark ? { background: "#16181d", foreground: "#d8dde6" } : { background: "#fbfbfc", foreground: "#22252b", cursor: "#22252b", selectionBackground: "#c9d7f2" },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    try { fit.fit(); } catch { /* not laid out yet */ }
    let id: number | null = null;
    let lastSeq = 0;
    let live = true;
    const early: PtyData[] = [];
    const offData = host.listen<PtyData>("pty:data", (p) => {
      if (id === null) { early.push(p); return; }
      if (p.id !== id || p.seq <= lastSeq) return;
      lastSeq = p.seq;
      term.write(p.data);
    });
    const offExit = host.listen<PtyExit>("pty:exit", (p) => {
      if (p.id !== id) return;
      setEnded(p.code);
      configRef.current.onConfig({ ptyId: null });
    });
    // Keys reach the shell in the order typed: the native side runs each call on
    // a worker of its own, so two writes in flight could land either way round.
    // One write is in flight at a time; what is typed meanwhile goes in the next.
    let pending = "";
    let sending = false;
    const flush = () => {
      if (sending || id === null || !pending) return;
      const data = pending;
      pending = "";
      sending = true;
      host.invoke("pty_write", { id, data })
        .catch((err: unknown) => setProblem(errorText(err)))
        .finally(() => { sending = false; if (live) flush(); });
    };
    const write = (data: string) => {
      if (id === null) return;
      pending += data;
      flush();
    };
    const start = async () => {
      const was = configRef.current.kept;
      if (was !== null) {
        const replay = await host.invoke<{ data: string; seq: number } | null>("pty_attach", { id: was });
        if (replay && live) {
          id = was;
          lastSeq = replay.seq;
          term.write(replay.data);
        }
      }
      if (id === null) {
        const cwd = library.store.get().root;
        const created = await host.invoke<number>("pty_create", { opts: { cols: term.cols, rows: term.rows, cwd } });
        if (!live) { void host.invoke("pty_kill", { id: created }); return; }
        id = created;
        configRef.current.onConfig({ ptyId: created });
      }
      for (const p of early.splice(0)) if (p.id === id && p.seq > lastSeq) { lastSeq = p.seq; term.write(p.data); }
      void host.invoke("pty_resize", { id, cols: term.cols, rows: term.rows });
    };
    start().catch((err: unknown) => live && setProblem(errorText(err)));
    term.onData(write);
    term.onResize(({ cols, rows }) => { if (id !== null) void host.invoke("pty_resize", { id, cols, rows }); });
    // Copy and paste through the desktop's clipboard: Ctrl+Shift+C and Ctrl+Shift+V.
    term.attachCustomKeyEventHandler((e) => {
      if (e.type !== "keydown" || !e.ctrlKey || !e.shiftKey) return true;
      if (e.code === "KeyC" && term.hasSelection()) {
        void host.invoke("clipboard_write_text", { text: term.getSelection() }).catch((err: unknown) => setProblem(errorText(err)));
        return false;
      }
      if (e.code === "KeyV") {
        void host.invoke<string | null>("clipboard_read_text", {}).then((t) => { if (t) term.paste(t); }, (err: unknown) => setProblem(errorText(err)));
        return false;
      }
      return true;
    });
    const focusIn = () => void host.invoke("pty_key_focus", { focused: true }).catch(() => {});
    const focusOut = () => void host.invoke("pty_key_focus", { focused: false }).catch(() => {});
    el.addEventListener("focusin", focusIn);
    el.addEventListener("focusout", focusOut);
    const ro = new ResizeObserver(() => { try { fit.fit(); } catch { /* hidden */ } });
    ro.observe(el);
    return () => {
      live = false;
      ro.disconnect();
      el.removeEventListener("focusin", focusIn);
      el.removeEventListener("focusout", focusOut);
      focusOut();
      offData();
      offExit();
      term.dispose();
    };
  }, [host, library, fontSize, generation]);

  return (
    <div className="terminal-pane">
      {problem && <p className="error-text small" role="alert">The terminal failed: {problem}</p>}
      {ended !== null && (
        <div className="terminal-ended row">
          <span className="muted small">The shell ended (exit code {ended}).</span>
          <button className="btn small" onClick={() => { setEnded(null); setProblem(null); setGeneration((g) => g + 1); }}>Start a new shell</button>
        </div>
      )}
      <div ref={box} className="terminal-box" data-testid="terminal" />
    </div>
  );
}
