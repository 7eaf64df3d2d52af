// The laser pointer: while on, a red dot with a short fading trail follows the
// pointer over the whole window, for showing a page to others. The native side
// hears of it so the Tools menu's check mark follows.
const TRAIL_MS = 350;
const DOT_RADIUS = 6;

export interface LaserDeps {
  setActive: (active: boolean) => Promise<unknown>;
}

export class LaserPointer {
  private layer: HTMLCanvasElement | null = null;
  private points: { x: number; y: number; t: number }[] = [];
  private frame = 0;
  private readonly off: (() => void)[] = [];
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: LaserDeps) {}

  get active(): boolean {
    return this.layer !== null;
  }

  toggle(): void {
    this.set(!this.active);
  }

  set(on: boolean): void {
    if (on === this.active) return;
    if (on) this.start();
    else this.stop();
    void this.deps.setActive(on).catch(() => {});
    for (const fn of this.listeners) fn();
  }

  // Told when the laser goes on or off (the menu's check mark follows).
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => { this.listeners.delete(fn); };
  }

  private start(): void {
    const c = document.createElement("canvas");
    c.className = "laser-layer";
    c.setAttribute("aria-hidden", "true");
    document.body.appendChild(c);
    document.body.classList.add("laser-on");
    this.layer = c;
    const move = (e: PointerEvent) => {
      this.points.push({ x: e.clientX, y: e.clientY, t: performance.now() });
      this.schedule();
    };
    const key = (e: KeyboardEvent) => { if (e.key === "Escape") this.set(false); };
    const resize = () => this.schedule();
    window.addEventListener("pointermove", move, { capture: true, passive: true });
    window.addEventListener("keydown", key, true);
    window.addEventListener("resize", resize);
    this.off.push(() => window.removeEventListener("pointermove", move, { capture: true }),
      () => window.removeEventListener("keydown", key, true), () => window.removeEventListener("resize", resize));
  }

  private stop(): void {
    cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.off.splice(0).forEach((f) => f());
    this.layer?.remove();
    this.layer = null;
    this.points = [];
    document.body.classList.remove("laser-on");
  }

  private schedule(): void {
    if (!this.frame) this.frame = requestAnimationFrame(() => { this.frame = 0; this.draw(); });
  }

  private draw(): void {
    const c = this.layer;
    if (!c) return;
    const dpr = window.devicePixelRatio || 1;
    const w = window.innerWidth, h = window.innerHeight;
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
      c.width = Math.round(w * dpr);
      c.height = Math.round(h * dpr);
    }
    const g = c.getContext("2d");
    if (!g) return;
    const now = performance.now();
    this.points = this.points.filter((p) => now - p.t < TRAIL_MS);
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    g.lineCap = "round";
    g.lineJoin = "round";
    for (let i = 1; i < this.points.length; i++) {
      const a = this.points[i - 1], b = this.points[i];
      const life = 1 - (now - b.t) / TRAIL_MS;
      g.strokeStyle = `rgba(239, 68, 68, ${0.55 * life})`;
      g.lineWidth = DOT_RADIUS * 1.4 * life + 1;
      g.beginPath();
      g.moveTo(a.x, a.y);
      g.lineTo(b.x, b.y);
      g.stroke();
    }
    const last = this.points.at(-1);
    if (last) {
      g.fillStyle = "rgba(239, 68, 68, 0.95)";
      g.shadowColor = "rgba(239, 68, 68, 0.8)";
      g.shadowBlur = 12;
      g.beginPath();
      g.arc(last.x, last.y, DOT_RADIUS, 0, Math.PI * 2);
      g.fill();
      g.shadowBlur = 0;
    }
    // The trail fades on its own after the pointer stops.
    if (this.points.length > 1) this.schedule();
  }
}

// Not while a code editor or a canvas has the focus: there the keys are theirs.
export function laserAllowed(active: Element | null = document.activeElement): boolean {
  return !active?.closest?.(".cm-editor, .excalidraw, .monaco-editor");
}
