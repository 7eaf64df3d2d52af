import { describe, expect, it } from "vitest";
import { formatAccelerator, parseAccelerator, ShortcutRegistry, type KeyPress } from "./accelerator";

const press = (key: string, code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key, code, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...mods,
});

describe("accelerators", () => {
  it("reads CmdOrCtrl by platform and the named keys", () => {
    expect(parseAccelerator("CmdOrCtrl+Alt+Right", false)).toEqual({ alt: true, ctrl: true, meta: false, shift: false, key: "arrowright" });
    expect(parseAccelerator("mod+t", true)).toMatchObject({ meta: true, ctrl: false, key: "t" });
    expect(parseAccelerator("", false)).toBeNull();
    expect(formatAccelerator("CmdOrCtrl+Shift+P", false)).toBe("Ctrl+Shift+P");
  });

  it("runs Ctrl+1 typed in a text field, leaves a bare letter to the field", () => {
    const r = new ShortcutRegistry(false);
    const ran: string[] = [];
    r.register({ id: "one", category: "Library", label: "1", defaultAccelerator: "CmdOrCtrl+1", run: () => ran.push("one") });
    r.register({ id: "k", category: "x", label: "k", defaultAccelerator: "K", run: () => ran.push("k") });
    expect(r.handle(press("!", "Digit1", { ctrlKey: true, shiftKey: false }), true)).toBe(true);
    expect(r.handle(press("k", "KeyK"), true)).toBe(false);
    expect(r.handle(press("k", "KeyK"), false)).toBe(true);
    expect(ran).toEqual(["one", "k"]);
  });

  it("runs the first registered action whose condition holds, and user bindings replace defaults", () => {
    const r = new ShortcutRegistry(false);
    const ran: string[] = [];
    let firstOk = true;
    r.register({ id: "a", category: "x", label: "a", defaultAccelerator: "Ctrl+K", when: () => firstOk, run: () => ran.push("a") });
    r.register({ id: "b", category: "x", label: "b", defaultAccelerator: "Ctrl+K", run: () => ran.push("b") });
    r.handle(press("k", "KeyK", { ctrlKey: true }), false);
    firstOk = false;
    r.handle(press("k", "KeyK", { ctrlKey: true }), false);
    r.bindings = { b: "Ctrl+J" };
    expect(r.handle(press("k", "KeyK", { ctrlKey: true }), false)).toBe(false);
    expect(ran).toEqual(["a", "b"]);
  });
});
