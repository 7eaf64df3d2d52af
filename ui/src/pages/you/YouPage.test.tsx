import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { PaperRow } from "../../bridge/api";
import { createServices, ServicesContext } from "../../app/services";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import YouPage from "./YouPage";

afterEach(cleanup);

const row = (id: string): PaperRow => ({ id, folderPath: `/lib/${id}`, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title: id, year: 2024, published: null,
  primaryCategory: null, venue: null, venueId: null, authors: [], tags: [], mainAttachmentKind: null, addedAt: 1 });

function setup(kvInit: Record<string, string> = {}) {
  const { host } = fakeHost({ universe_settings_get: () => ({ git_autocommit: { enabled: true } }), task_list: () => [] });
  const kv = memoryKV({ [key("recent-papers.v1")]: JSON.stringify({ opens: { p1: Date.now() }, imports: {} }), ...kvInit });
  const services = createServices(host, kv);
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
  // Times in milliseconds, as the index answers them: two papers added today 11 s
  // apart, one two days ago (by another window or device: no import here), one
  // eight days ago and one long ago.
  const now = Date.now();
  services.papers.store.set((s) => ({ ...s, rows: [row("p1"), { ...row("p2"), addedAt: now - 2 * 86_400_000 },
    { ...row("p3"), addedAt: now - 11_000 }, { ...row("p4"), addedAt: now }, { ...row("p5"), addedAt: now - 8 * 86_400_000 }] }));
  services.notes.store.set((s) => ({ ...s, tree: [{ name: "Plan.md", path: "/lib/notes/Plan.md", kind: "note" }] }));
  return { services, kv };
}

describe("the You page", () => {
  it("shows the account, the week's reading and the ways to settings and the guide", () => {
    const { services } = setup({ [key("session.v1")]: JSON.stringify({ token: "t", expiresAt: Date.now() + 1e6, emailVerified: true, user: { email: "ana@example.org" } }), [key("feedback-history.v1")]: JSON.stringify({ sentCount: 2 }) });
    render(<ServicesContext.Provider value={services}><YouPage tabId="t" entityKey="main" active /></ServicesContext.Provider>);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("ana");
    const stats = Object.fromEntries([...document.querySelectorAll(".you-stats div")].map((d) => [d.querySelector("dt")!.textContent, d.querySelector("dd")!.textContent]));
    expect(stats).toMatchObject({ "Opened this week": "1", "Imported this week": "3", Documents: "5", Notes: "1", "Feedback sent": "2" });
    fireEvent.click(screen.getByText(/Orvanta Zero to Hero/));
    expect(services.tabs.active()).toMatchObject({ kind: "setup-guidance" });
    fireEvent.click(screen.getByText("Account"));
    expect(services.ui.get().settings).toEqual({ open: true, pane: "account" });
  });
});
