import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

export type MenuEntry =
  | { label: string; run: () => void; hint?: string; danger?: boolean; disabled?: boolean; swatch?: string; checked?: boolean }
  | { separator: true }
  | { heading: string };

// A context menu at a point: arrow keys move, Enter runs, Escape closes and gives
// the focus back to where it came from.
export function Menu({ x, y, entries, onClose, label, children }: { x: number; y: number; entries: MenuEntry[]; onClose: () => void; label: string; children?: ReactNode }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: x, top: y });
  useLayoutEffect(() => {
    const r = ref.current?.getBoundingClientRect();
    if (!r) return;
    setPos({ left: Math.max(4, Math.min(x, window.innerWidth - r.width - 4)), top: Math.max(4, Math.min(y, window.innerHeight - r.height - 4)) });
  }, [x, y]);
  useEffect(() => {
    const prev = document.activeElement as HTMLElement | null;
    // The tooltip of what opened the menu (the button, the row under the pointer)
    // would stay over the menu's first items: the titles rest while it is open.
    const resting = new Map<Element, string>();
    const hovered = [...document.querySelectorAll("[title]:hover")];
    for (const el of [...(prev ? [prev.closest("[title]")] : []), ...hovered]) {
      if (!el || resting.has(el) || ref.current?.contains(el)) continue;
      resting.set(el, el.getAttribute("title") ?? "");
      el.removeAttribute("title");
    }
    ref.current?.querySelector<HTMLElement>("[role=menuitem]:not([disabled]), [role=menuitemradio]")?.focus();
    const away = (e: MouseEvent) => { if (!ref.current?.contains(e.target as Node)) onClose(); };
    window.addEventListener("mousedown", away, true);
    window.addEventListener("blur", onClose);
    return () => {
      window.removeEventListener("mousedown", away, true);
      window.removeEventListener("blur", onClose);
      if (prev && document.contains(prev)) prev.focus();
      resting.forEach((title, el) => { if (!el.hasAttribute("title")) el.setAttribute("title", title); });
    };
  }, [onClose]);
  const move = (step: number) => {
    const items = [...(ref.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled]), [role=menuitemradio]") ?? [])];
    const i = items.indexOf(document.activeElement as HTMLElement);
    items[(i + step + items.length) % items.length]?.focus();
  };
  return (
    <div ref={ref} className="menu" role="menu" aria-label={label} style={{ left: pos.left, top: pos.top }}
      onKeyDown={(e) => {
        if (e.key === "ArrowDown") { e.preventDefault(); move(1); }
        else if (e.key === "ArrowUp") { e.preventDefault(); move(-1); }
        else if (e.key === "Home") { e.preventDefault(); move(-1000); }
        else if (e.key === "Escape" || e.key === "Tab") { e.preventDefault(); e.stopPropagation(); onClose(); }
      }}>
      {children}
      {entries.map((e, i) => {
        if ("separator" in e) return <div key={i} className="menu-sep" role="separator" />;
        if ("heading" in e) return <div key={i} className="menu-heading">{e.heading}</div>;
        return (
          <button key={i} role={e.checked !== undefined ? "menuitemradio" : "menuitem"} aria-checked={e.checked} disabled={e.disabled}
            className={`menu-item ${e.danger ? "danger" : ""}`} tabIndex={-1}
            onClick={() => { onClose(); e.run(); }}>
            {e.swatch && <span className="swatch" style={{ background: e.swatch }} />}
            <span className="ellipsis">{e.label}</span>
            {e.checked && <span className="menu-check" aria-hidden>✓</span>}
            {e.hint && <kbd>{e.hint}</kbd>}
          </button>
        );
      })}
    </div>
  );
}
