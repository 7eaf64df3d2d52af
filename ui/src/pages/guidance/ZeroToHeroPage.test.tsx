import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { PaperRow } from "../../bridge/api";
import { createServices, ServicesContext } from "../../app/services";
import { key, readPref } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import ZeroToHeroPage from "./ZeroToHeroPage";

afterEach(cleanup);

const row = (id: string): PaperRow => ({ id, folderPath: `/lib/${id}`, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title: id, year: 2024, published: null,
  primaryCategory: null, venue: null, venueId: null, authors: [], tags: [], mainAttachmentKind: null, addedAt: 1 });

function setup(kvInit: Record<string, string> = {}) {
  const { host } = fakeHost({ universe_settings_get: () => ({ git_autocommit: { enabled: true } }), task_list: () => [] });
  const kv = memoryKV({ [key("recent-papers.v1")]: JSON.stringify({ opens: { p1: Date.now() }, imports: {} }), ...kvInit });
  const services = createServices(host, kv);
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
  services.papers.store.set((s) => ({ ...s, rows: [row("p1")] }));
  services.notes.store.set((s) => ({ ...s, tree: [{ name: "Plan.md", path: "/lib/notes/Plan.md", kind: "note" }] }));
  return { services, kv };
}

describe("Orvanta Zero to Hero", () => {
  it("reads each milestone from the library, offers the rest, and its switch is the guidance preference", async () => {
    const { services, kv } = setup({ [key("setup-milestones.v1")]: JSON.stringify({ version: 1, done: { palette: 1 } }) });
    render(<ServicesContext.Provider value={services}><ZeroToHeroPage tabId="t" entityKey="main" active /></ServicesContext.Provider>);
    await waitFor(() => expect(document.querySelector('[data-milestone="sync"]')!.getAttribute("data-done")).toBe("true"));
    const done = [...document.querySelectorAll('[data-done="true"]')].map((e) => e.getAttribute("data-milestone"));
    expect(done).toEqual(["import", "open", "note", "palette", "sync"]);
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("5");
    expect(document.querySelector('[data-milestone="sync"] button')).toBeNull();
    fireEvent.click(document.querySelector('[data-milestone="discover"] button')!);
    expect(services.tabs.active()).toMatchObject({ kind: "search" });
    fireEvent.click(document.querySelector('[data-milestone="lock"] button')!);
    expect(services.ui.get().settings).toEqual({ open: true, pane: "privacy" });
    fireEvent.click(screen.getByLabelText("Offer this guide on the dashboard"));
    expect(readPref(kv, "showSetupGuidance")).toBe(false);
  });

});
