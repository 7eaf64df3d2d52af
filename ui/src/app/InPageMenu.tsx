// The application menu drawn in the page, for a window that shows no menu bar
// (full screen): the native menu's live snapshot, each choice sent back by id.
import { useEffect, useRef, useState } from "react";
import { errorText, type MenuNode } from "../bridge/api";
import { formatAccelerator } from "../lib/accelerator";
import { useServices, type Services } from "./services";

type Entry = Exclude<MenuNode, { kind: "separator" } | { kind: "native" }>;

// The desktop's own Quit item is the system's and not in the snapshot: without a
// title bar the page offers it itself.
const QUIT_ID = "pl:quit";
const QUIT: MenuNode[] = [
  { kind: "separator" },
  { kind: "item", id: QUIT_ID, label: "Quit Orvanta", enabled: true, accelerator: "CmdOrCtrl+Q", shortcut: null },
];

// The keys an item answers to in this window: for an item that stands for a
// shortcut action, the user's own binding (or its default), as the shortcuts
// pane and the palette show it; otherwise the menu's own accelerator.
export function itemKeys(s: Services, e: { accelerator: string | null; shortcut: string | null }): string | null {
  const action = e.shortcut ? s.shortcuts.list().find((a) => a.id === e.shortcut) : undefined;
  const text = action ? s.shortcuts.acceleratorOf(action) : e.accelerator;
  return text ? formatAccelerator(text, s.mac) || text.replace("CmdOrCtrl", "Ctrl") : null;
}

export function MenuList({ nodes, onChoose, keysOf }: { nodes: readonly MenuNode[]; onChoose: (id: string) => void; keysOf?: (e: { accelerator: string | null; shortcut: string | null }) => string | null }) {
  const [open, setOpen] = useState<string | null>(null);
  return (
    <ul className="inpage-menu-list" role="menu">
      {nodes.map((n, i) => {
        if (n.kind === "separator") return <li key={`sep-${i}`} role="separator" className="inpage-menu-sep" />;
        if (n.kind === "native") return null;
        const e = n as Entry;
        if (e.kind === "submenu") {
          return (
            <li key={e.id} role="none" className="inpage-menu-sub" onMouseEnter={() => setOpen(e.id)}>
              <button type="button" role="menuitem" aria-haspopup="menu" aria-expanded={open === e.id} disabled={!e.enabled}
                onClick={() => setOpen(open === e.id ? null : e.id)}>
                <span>{e.label}</span><span className="inpage-menu-accel">›</span>
              </button>
              {open === e.id && <MenuList nodes={e.items} onChoose={onChoose} keysOf={keysOf} />}
            </li>
          );
        }
        const checked = e.kind === "check" ? e.checked : undefined;
        const keys = keysOf ? keysOf(e) : e.accelerator?.replace("CmdOrCtrl", "Ctrl") ?? null;
        return (
          <li key={e.id} role="none">
            <button type="button" role={checked === undefined ? "menuitem" : "menuitemcheckbox"} aria-checked={checked}
              disabled={!e.enabled} onClick={() => onChoose(e.id)} onMouseEnter={() => setOpen(null)}>
              <span>{checked ? "✓ " : ""}{e.label}</span>
              {keys && <span className="inpage-menu-accel">{keys}</span>}
            </button>
          </li>
        );
      })}
    </ul>
  );
}

// The state the window reports for the caption button under the pointer: the
// pointer may be over the button while the window, not the page, takes it in.
export function captionState(payload: unknown): "hover" | "pressed" | null {
  return payload === "hover" || payload === "pressed" ? payload : null;
}

// The caption button drawn in the page while the window has no title bar (full
// screen): it leaves full screen as the window's maximize button would. Its
// place is told to the window, which reports hover and press back as
// "pl:caption-button".
function CaptionButton({ s }: { s: Services }) {
  const button = useRef<HTMLButtonElement>(null);
  const [state, setState] = useState<"hover" | "pressed" | null>(null);
  useEffect(() => s.host.listen<unknown>("pl:caption-button", (payload) => setState(captionState(payload))), [s]);
  useEffect(() => {
    const report = () => {
      const r = button.current?.getBoundingClientRect();
      if (!r) return;
      const ratio = window.devicePixelRatio || 1;
      void s.api.windowSetMaximizeButtonRect({
        x: Math.round(r.left * ratio), y: Math.round(r.top * ratio), width: Math.round(r.width * ratio), height: Math.round(r.height * ratio),
      }).catch(() => {});
    };
    report();
    window.addEventListener("resize", report);
    return () => {
      window.removeEventListener("resize", report);
      void s.api.windowSetMaximizeButtonRect(null).catch(() => {});
    };
  }, [s]);
  const leave = () => {
    void s.api.menuInvoke("menu:toggle-fullscreen").catch((err) =>
      s.notices.push({ level: "error", source: "Orvanta", title: "The window could not leave full screen", body: String(err) }));
  };
  return (
    <button ref={button} type="button" className="inpage-caption" data-state={state ?? undefined} aria-label="Leave full screen" title="Leave full screen" onClick={leave}>
      <svg width="12" height="12" viewBox="0 0 12 12" aria-hidden><path d="M4.5 1v3.5H1M7.5 1v3.5H11M4.5 11V7.5H1M7.5 11V7.5H11" fill="none" stroke="currentColor" strokeWidth="1.3" /></svg>
    </button>
  );
}

export function InPageMenu() {
  const s = useServices();
  const [fullscreen, setFullscreen] = useState(false);
  const [nodes, setNodes] = useState<MenuNode[] | null>(null);
  useEffect(() => {
    const off = s.host.listen<boolean>("window:fullscreen-changed", (on) => setFullscreen(on === true));
    void s.host.invoke<boolean>("window_is_fullscreen", {}).then((on) => setFullscreen(on === true)).catch(() => {});
    return off;
  }, [s]);
  useEffect(() => {
    if (!nodes) return;
    const onKey = (e: KeyboardEvent) => { if (e.key === "Escape") setNodes(null); };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [nodes]);
  if (!fullscreen) return null;
  const toggle = () => {
    if (nodes) return setNodes(null);
    // Read at each opening, so the states and Open Recent are the live ones.
    void s.api.menuSnapshot().then((n) => setNodes(Array.isArray(n) ? n : []))
      .catch((err) => s.notices.push({ level: "error", source: "Orvanta", title: "The menu could not be read", body: String(err) }));
  };
  const choose = (id: string) => {
    setNodes(null);
    if (id === QUIT_ID) {
      void s.host.commands.appQuit().catch((err) => s.notices.push({ level: "error", source: "Orvanta", title: "Orvanta could not quit", body: errorText(err) }));
      return;
    }
    void s.api.menuInvoke(id).catch((err) => s.notices.push({ level: "error", source: "Orvanta", title: "The menu item failed", body: String(err) }));
  };
  return (
    <div className="inpage-menu">
      <button type="button" className="inpage-menu-button" aria-label="Application menu" aria-expanded={!!nodes} onClick={toggle}>☰</button>
      {nodes && <MenuList nodes={[...nodes, ...QUIT]} onChoose={choose} keysOf={(e) => itemKeys(s, e)} />}
      <CaptionButton s={s} />
    </div>
  );
}
