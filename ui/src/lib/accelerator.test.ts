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

  it("leaves the find combination to a text field, by platform, and takes it elsewhere", () => {
    for (const [mac, mod, other] of [[false, "ctrlKey", "metaKey"], [true, "metaKey", "ctrlKey"]] as const) {
      const r = new ShortcutRegistry(mac);
      const ran: string[] = [];
      r.register({ id: "webview.find", category: "Browser", label: "Find in page", defaultAccelerator: "CmdOrCtrl+F", run: () => ran.push("find") });
      r.register({ id: "other", category: "x", label: "o", defaultAccelerator: `${other === "metaKey" ? "Meta" : "Ctrl"}+F`, run: () => ran.push("other") });
      r.register({ id: "shifted", category: "x", label: "s", defaultAccelerator: "CmdOrCtrl+Shift+F", run: () => ran.push("shifted") });
      expect(r.handle(press("f", "KeyF", { [mod]: true }), true)).toBe(false);
      expect(r.handle(press("f", "KeyF", { [mod]: true }), false)).toBe(true);
      // Only the platform's own find combination stays with the field.
      expect(r.handle(press("f", "KeyF", { [other]: true }), true)).toBe(true);
      expect(r.handle(press("F", "KeyF", { [mod]: true, shiftKey: true }), true)).toBe(true);
      expect(ran).toEqual(["find", "other", "shifted"]);
    }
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
