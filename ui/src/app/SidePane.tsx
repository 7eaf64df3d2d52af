import { Suspense, type PointerEvent as ReactPointerEvent } from "react";
import { Icon } from "../components/Icon";
import { pinnedTab } from "../formats/spacePanel";
import { TAB_KINDS } from "../formats/tabs";
import { useStore } from "../lib/store";
import { pageFor } from "../pages/registry";
import { ErrorBoundary } from "./ErrorBoundary";
import { useServices } from "./services";
import { useTabTitle } from "./TabBar";

const STEP = 24;

// The side pane: one page or space kept beside the tabs (or under them), with
// a divider that the pointer drags and the arrow keys move.
export function SidePane() {
  const { spacePanel, errors } = useServices();
  const p = useStore(spacePanel.store);
  const title = useTabTitle();
  if (!p.open) return null;
  const view = pinnedTab(p);
  const right = p.placement === "right";
  const Page = view ? pageFor(view.kind) : null;
  const name = view ? title(view) : "Side pane";
  const drag = (e: ReactPointerEvent<HTMLDivElement>) => {
    e.preventDefault();
    const el = e.currentTarget;
    el.setPointerCapture?.(e.pointerId);
    let last = right ? e.clientX : e.clientY;
    const move = (ev: PointerEvent) => {
      const at = right ? ev.clientX : ev.clientY;
      // The pane grows as the divider moves away from it.
      spacePanel.resize(last - at);
      last = at;
    };
    const up = () => { el.removeEventListener("pointermove", move); el.removeEventListener("pointerup", up); };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
  };
  return (
    <>
      <div className="pane-divider side-pane-divider" role="separator" tabIndex={0} aria-label="Resize side pane"
        aria-orientation={right ? "vertical" : "horizontal"} aria-valuenow={right ? p.width : p.height}
        onPointerDown={drag}
        onKeyDown={(e) => {
          const grow = right ? "ArrowLeft" : "ArrowUp";
          const shrink = right ? "ArrowRight" : "ArrowDown";
          if (e.key === grow || e.key === shrink) {
            e.preventDefault();
            spacePanel.resize((e.key === grow ? 1 : -1) * (e.shiftKey ? STEP * 4 : STEP));
          }
        }} />
      <aside id="side-pane" className={`side-pane place-${p.placement}`} aria-label={`Side pane: ${name}`}
        style={right ? { width: p.width } : { height: p.height }}
        onKeyDown={(e) => { if (e.key === "Escape" && e.target === e.currentTarget) spacePanel.setOpen(false); }}>
        <header className="pane-head">
          {view && <span className="muted small">{view.kind === "space" ? "Space" : TAB_KINDS[view.kind].label}</span>}
          <span className="ellipsis">{name}</span>
          <span className="spacer" />
          {view && <button id="side-pane-to-tabs" className="icon-btn" title="Move back to the tabs" aria-label="Move back to the tabs" onClick={() => spacePanel.toTabs()}><Icon name="doc" size={13} /></button>}
          <button className="icon-btn" title={right ? "Dock at the bottom" : "Dock at the right"} aria-label={right ? "Dock at the bottom" : "Dock at the right"}
            onClick={() => spacePanel.setPlacement(right ? "bottom" : "right")}><Icon name="split" size={13} /></button>
          <button id="side-pane-close" className="icon-btn" title="Hide the side pane" aria-label="Hide the side pane" onClick={() => spacePanel.setOpen(false)}><Icon name="close" size={13} /></button>
        </header>
        <div className="pane-body">
          {Page && view ? (
            <ErrorBoundary errors={errors} inline="page">
              <Suspense fallback={<div className="page loading"><span className="spinner" /></div>}>
                <Page tabId={`side-pane:${view.kind}:${view.entityKey}`} entityKey={view.entityKey} active />
              </Suspense>
            </ErrorBoundary>
          ) : (
            <div className="empty">
              <h2>Nothing in the side pane</h2>
              <p className="muted">Choose <b>Move to side pane</b> in a tab's menu or the command palette to keep a page here while you work in the tabs.</p>
            </div>
          )}
        </div>
      </aside>
    </>
  );
}
