import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { PaperRow } from "../bridge/api";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { CommandPalette } from "./CommandPalette";
import { createServices, ServicesContext } from "./services";
import { registerShortcuts } from "./shortcuts";

const row = (id: string, folderPath: string): PaperRow => ({
  id, folderPath, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title: "Quokka Field Notes", year: null, published: null,
  primaryCategory: null, venue: null, venueId: null, authors: [], tags: [], mainAttachmentKind: null, addedAt: null,
});

afterEach(cleanup);

describe("the palette on a document", () => {
  it("opens the document's own notes beside its file", async () => {
    const { host } = fakeHost({ task_list: () => [] });
    const services = createServices(host, memoryKV());
    services.papers.store.set((s) => ({ ...s, rows: [row("p1", "/lib/p1")] }));
    services.tabs.open("paper", "p1");
    render(<ServicesContext.Provider value={services}><CommandPalette /></ServicesContext.Provider>);
    act(() => services.ui.set((u) => ({ ...u, paletteOpen: true })));
    fireEvent.click(await screen.findByText("Open notes", {}, { timeout: 10_000 }));
    expect(services.tabs.active()).toMatchObject({ kind: "note", entityKey: "/lib/p1/notes.md" });
  }, 30_000);
});

describe("the palette's application actions", () => {
  it("offer the website, opened in the system browser", async () => {
    const { host, calls } = fakeHost({ task_list: () => [], shell_open_external: () => null });
    const services = createServices(host, memoryKV());
    const unregister = registerShortcuts(services);
    render(<ServicesContext.Provider value={services}><CommandPalette /></ServicesContext.Provider>);
    act(() => services.ui.set((u) => ({ ...u, paletteOpen: true })));
    expect(await screen.findByText("Switch light and dark", {}, { timeout: 10_000 })).toBeTruthy();
    fireEvent.click(await screen.findByText("Open the Orvanta website"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "shell_open_external")).toBe(true));
    unregister();
  }, 30_000);
});

describe("typing as soon as the palette opens", () => {
  it("keeps every key: the field has the keyboard and the opening query at once", () => {
    const { host } = fakeHost({ task_list: () => [] });
    const services = createServices(host, memoryKV());
    render(<ServicesContext.Provider value={services}><CommandPalette /></ServicesContext.Provider>);
    act(() => services.ui.set((u) => ({ ...u, paletteOpen: true, paletteQuery: "workspace " })));
    // No timer has run yet: a key typed now lands in the field and stays there.
    const field = screen.getByLabelText("Search commands") as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect(field.value).toBe("workspace ");
    fireEvent.change(field, { target: { value: "workspace s" } });
    act(() => {});
    expect(field.value).toBe("workspace s");
    expect(services.ui.get().paletteQuery).toBe("");
  });
});
