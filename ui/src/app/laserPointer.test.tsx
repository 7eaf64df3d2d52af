import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { laserAllowed } from "./laserPointer";
import { createServices } from "./services";
import { registerShortcuts } from "./shortcuts";

let stop: (() => void) | null = null;
afterEach(() => { stop?.(); stop = null; document.body.innerHTML = ""; });

function setup() {
  const fake = fakeHost({ laser_set_active: () => false, task_list: () => [] });
  const s = createServices(fake.host, memoryKV());
  stop = registerShortcuts(s);
  const reports = () => fake.calls.filter((c) => c.cmd === "laser_set_active").map((c) => c.args.active);
  const press = (init: KeyboardEventInit) => {
    const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
    return s.shortcuts.handle(e, false);
  };
  return { ...fake, s, reports, press };
}
const layers = () => document.querySelectorAll(".laser-layer").length;
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("the laser pointer", () => {
  it("toggles with its shortcut, draws over the window, goes off with Escape, and tells the native side each time", async () => {
    const { s, reports, press } = setup();
    let told = 0;
    s.laser.subscribe(() => told++);
    expect(press({ key: "L", code: "KeyL", ctrlKey: true, shiftKey: true })).toBe(true);
    expect([s.laser.active, layers(), document.body.classList.contains("laser-on")]).toEqual([true, 1, true]);
    window.dispatchEvent(new PointerEvent("pointermove", { clientX: 10, clientY: 20 }));
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect([s.laser.active, layers(), document.body.classList.contains("laser-on")]).toEqual([false, 0, false]);
    press({ key: "L", code: "KeyL", ctrlKey: true, shiftKey: true });
    press({ key: "L", code: "KeyL", ctrlKey: true, shiftKey: true });
    await flush();
    expect(reports()).toEqual([true, false, true, false]);
    expect(told).toBe(4);
  });

  it("leaves the shortcut to a code editor or a canvas with the focus", () => {
    const { s, press } = setup();
    document.body.innerHTML = `<div class="cm-editor"><div id="e" tabindex="0"></div></div><div class="excalidraw"><input id="c"></div><input id="plain">`;
    for (const [id, allowed] of [["e", false], ["c", false], ["plain", true]] as const) {
      (document.getElementById(id) as HTMLElement).focus();
      expect([id, laserAllowed()]).toEqual([id, allowed]);
    }
    (document.getElementById("e") as HTMLElement).focus();
    expect(press({ key: "L", code: "KeyL", ctrlKey: true, shiftKey: true })).toBe(false);
    expect(s.laser.active).toBe(false);
  });

  it("goes off when told for this window or for all, not for another", () => {
    const { s, emit } = setup();
    s.laser.set(true);
    emit("app:laser-deactivated", "main-2");
    expect(s.laser.active).toBe(true);
    emit("app:laser-deactivated", s.host.meta.label);
    expect(s.laser.active).toBe(false);
    s.laser.set(true);
    emit("app:laser-deactivated", null);
    expect(s.laser.active).toBe(false);
  });
});
