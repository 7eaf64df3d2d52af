import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { Notices, runNoticeAction } from "./Notices";
import { createServices, ServicesContext } from "./services";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("a notice's copy actions", () => {
  it("put the file or the text on the clipboard and say so, or say why not", async () => {
    let fail = false;
    const fake = fakeHost({
      clipboard_write_file_url: () => { if (fail) throw "the clipboard is not available"; return null; },
      clipboard_write_text: () => null,
    });
    const s = createServices(fake.host, memoryKV());
    runNoticeAction(s, { type: "copy-file", path: "/lib/p1/paper.pdf" });
    runNoticeAction(s, { type: "copy-text", text: "https://doi.org/10.1/x", what: "link" });
    await flush();
    expect(fake.calls.filter((c) => c.cmd.startsWith("clipboard_")).map((c) => [c.cmd, c.args])).toEqual([
      ["clipboard_write_file_url", { path: "/lib/p1/paper.pdf" }], ["clipboard_write_text", { text: "https://doi.org/10.1/x" }],
    ]);
    fail = true;
    runNoticeAction(s, { type: "copy-file", path: "/lib/p1/paper.pdf" });
    await flush();
    expect(s.notices.store.get().items.map((n) => [n.level, n.title])).toEqual([
      ["error", "Couldn't copy the file"], ["success", "The link is on the clipboard"], ["success", "The file is on the clipboard"],
    ]);
  });
});

describe("a notice's open-url action", () => {
  it("opens the address outside, and a refusal reads as the warning Open URL", async () => {
    let fail = false;
    const fake = fakeHost({ shell_open_external: () => { if (fail) throw "no browser"; return null; } });
    const s = createServices(fake.host, memoryKV());
    runNoticeAction(s, { type: "open-url", url: "https://example.org/a" });
    await flush();
    expect(fake.calls.filter((c) => c.cmd === "shell_open_external").map((c) => c.args)).toEqual([{ url: "https://example.org/a" }]);
    expect(s.notices.store.get().items).toEqual([]);
    fail = true;
    runNoticeAction(s, { type: "open-url", url: "https://example.org/b" });
    await flush();
    expect(s.notices.store.get().items.map((n) => [n.level, n.title, n.body])).toEqual([["warning", "Open URL", "Could not open URL"]]);
  });
});

describe("the notification panel", () => {
  it("closes on Escape, but leaves Escape to a dialog open over it, and gives way to what a notice opens", () => {
    const fake = fakeHost({});
    const s = createServices(fake.host, memoryKV());
    s.notices.push({ level: "info", source: "Updates", title: "Set the update server", action: { type: "open-settings", category: "updates" } });
    render(<ServicesContext.Provider value={s}><Notices /></ServicesContext.Provider>);
    act(() => s.notices.setPanelOpen(true));
    expect(document.querySelector("#notice-panel")).toBeTruthy();
    const dialog = document.createElement("div");
    dialog.className = "modal-backdrop";
    document.body.appendChild(dialog);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(s.notices.store.get().panelOpen).toBe(true);
    dialog.remove();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(s.notices.store.get().panelOpen).toBe(false);
    act(() => s.notices.setPanelOpen(true));
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    expect(s.ui.get().settings).toMatchObject({ open: true, pane: "updates" });
    expect(s.notices.store.get().panelOpen).toBe(false);
    cleanup();
  });
});
