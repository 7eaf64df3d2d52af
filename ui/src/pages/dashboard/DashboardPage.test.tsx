import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Suspense } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { PaperRow } from "../../bridge/api";
import { createServices, ServicesContext } from "../../app/services";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import DashboardPage, { greeting } from "./DashboardPage";

afterEach(cleanup);

const row = (id: string, title: string, o: Partial<PaperRow> = {}): PaperRow => ({
  id, folderPath: `/lib/${id}`, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title, year: 2024, published: null,
  primaryCategory: null, venue: null, venueId: null, authors: ["Ada Byron"], tags: [], mainAttachmentKind: null, addedAt: 1, ...o,
});

describe("the dashboard", () => {
  it("greets by the time of day", () => {
    expect(greeting(new Date(2026, 0, 1, 9))).toBe("Good morning");
    expect(greeting(new Date(2026, 0, 1, 14))).toBe("Good afternoon");
    expect(greeting(new Date(2026, 0, 1, 20))).toBe("Good evening");
  });

  it("shows the arranged blocks: reading to continue, the queue, today's agenda; hidden ones stay out", async () => {
    const today = new Date();
    const d = `${today.getFullYear()}-${String(today.getMonth() + 1).padStart(2, "0")}-${String(today.getDate()).padStart(2, "0")}`;
    const calendar = JSON.stringify({ type: "paperloom/calendar", version: 1, id: "c", createdAt: 0, events: [{ id: "e1", title: "Reading group", start: `${d}T23:58`, end: `${d}T23:59`, createdAt: 0, updatedAt: 0 }] });
    const { host } = fakeHost({ task_list: () => [], fs_exists: () => true, fs_read_text: () => calendar });
    const kv = memoryKV({
      [key("recent-papers.v1")]: JSON.stringify({ opens: { p2: 20, p1: 10 }, imports: {} }),
      [key("dashboard-hidden-sections.v1")]: JSON.stringify(["graph"]),
      [key("session.v1")]: JSON.stringify({ token: "t", expiresAt: Date.now() + 1e6, emailVerified: true, user: { email: "ana@example.org" } }),
    });
    const services = createServices(host, kv);
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    services.papers.store.set((s) => ({ ...s, rows: [row("p1", "Attention"), row("p2", "Graph kernels"), row("p3", "Queued one", { tags: ["to-read"] })] }));
    render(<ServicesContext.Provider value={services}><Suspense fallback={null}><DashboardPage tabId="t" entityKey="main" active /></Suspense></ServicesContext.Provider>);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toMatch(/, ana$/);
    const cont = screen.getByRole("region", { name: "Continue reading" });
    expect([...cont.querySelectorAll(".dash-item > .ellipsis:not(.muted)")].map((e) => e.textContent)).toEqual(["Graph kernels", "Attention"]);
    expect(screen.getByRole("region", { name: "Reading queue" }).textContent).toContain("Queued one");
    expect(await screen.findByText("Reading group")).toBeTruthy();
    await waitFor(() => expect(screen.getByRole("region", { name: "Greeting" }).textContent).toContain("1 event today"));
    expect(screen.queryByRole("region", { name: "Knowledge graph" })).toBeNull();
    fireEvent.click(within(cont).getByText("Graph kernels"));
    expect(services.tabs.active()).toMatchObject({ kind: "paper", entityKey: "p2" });
    fireEvent.click(screen.getByText(/Getting started: \d+ of \d+ done/));
    expect(services.tabs.active()).toMatchObject({ kind: "setup-guidance" });
    fireEvent.click(screen.getByText("Customize…"));
    expect(services.ui.get().settings).toEqual({ open: true, pane: "dashboard" });
  });
});
