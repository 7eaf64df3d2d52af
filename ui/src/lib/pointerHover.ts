import { useCallback, useRef } from "react";

// Hover that follows the hand, not the layout. A palette that opens under a
// resting pointer gets a mousemove from the engine although nothing moved, and
// that would steal the highlight the keyboard set (Enter then goes to the row
// under the pointer). Rows take the highlight only once the pointer has moved
// since the first move seen after `opened` last changed.
export function usePointerHover(setHi: (i: number) => void, opened: unknown = true): (e: { clientX: number; clientY: number }, i: number) => void {
  const last = useRef<{ x: number; y: number } | null>(null);
  const session = useRef(opened);
  if (session.current !== opened) {
    session.current = opened;
    last.current = null;
  }
  return useCallback((e, i) => {
    const seen = last.current;
    last.current = { x: e.clientX, y: e.clientY };
    if (!seen || (seen.x === e.clientX && seen.y === e.clientY)) return;
    setHi(i);
  }, [setHi]);
}
