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

  it("counts the papers added in the last seven days, from their times in milliseconds", () => {
    const now = Date.now();
    const { host } = fakeHost({ task_list: () => [], fs_exists: () => false });
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    services.papers.store.set((s) => ({ ...s, rows: [row("p1", "Today", { addedAt: now }), row("p2", "Eleven seconds before", { addedAt: now - 11_000 }),
      row("p3", "Eight days ago", { addedAt: now - 8 * 86_400_000 }), row("p4", "Undated", { addedAt: null }), row("p5", "Long ago")] }));
    render(<ServicesContext.Provider value={services}><Suspense fallback={null}><DashboardPage tabId="t" entityKey="main" active /></Suspense></ServicesContext.Provider>);
    expect(screen.getByRole("region", { name: "Greeting" }).textContent).toContain("2 documents added this week");
  });

  it.each([
    ["while the list is loading", { loading: true, complete: false, rows: [] }, "Loading this library's documents…", "…"],
    ["before the list was asked for", { loading: false, complete: false, rows: [] }, "Loading this library's documents…", "…"],
    ["once an empty list has come", { loading: false, complete: true, rows: [] }, "Import a paper to start your library.", "0"],
  ])("offers the first import only to a library known to be empty: %s", (_, state, activity, count) => {
    const { host } = fakeHost({ task_list: () => [], fs_exists: () => false });
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    services.papers.store.set((s) => ({ ...s, ...state }));
    render(<ServicesContext.Provider value={services}><Suspense fallback={null}><DashboardPage tabId="t" entityKey="main" active /></Suspense></ServicesContext.Provider>);
    expect(screen.getByRole("region", { name: "Recently added" }).textContent).toContain(activity);
    expect(screen.queryByText("Import a paper to start your library.") !== null).toBe(activity.startsWith("Import"));
    const glance = screen.getByRole("region", { name: "At a glance" });
    expect(within(glance).getByText("Documents").nextElementSibling?.textContent).toBe(count);
  });

  describe("the OpenReview block", () => {
    const entry = (forumId: string, title: string, label: string, unseen: number | null, ratings: number[] = []) => ({
      summary: { forumId, venueShort: "ICLR 2025", venueLabel: null, number: 7, title, status: { kind: "underReview", label }, cdateMs: 1, forumUrl: `u/${forumId}` },
      digest: unseen === null ? null : { forumId, title, status: { kind: "underReview", label }, unseen, lastActivityMs: 1, seenAtMs: 0, scores: ratings.map((value) => ({ score: { value, label: "", max: 10 } })) },
    });
    const show = (handlers: Record<string, (a: Record<string, unknown>) => unknown>) => {
      const { host, calls } = fakeHost({ task_list: () => [], fs_exists: () => false, ...handlers });
      const services = createServices(host, memoryKV());
      services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
      render(<ServicesContext.Provider value={services}><Suspense fallback={null}><DashboardPage tabId="t" entityKey="main" active /></Suspense></ServicesContext.Provider>);
      return { services, calls, block: () => screen.getByRole("region", { name: "OpenReview" }) };
    };

    it("lists the submissions with status, average score and what is new, opening a forum or the OpenReview page", async () => {
      const { services, block } = show({
        openreview_account: () => ({ profileId: "~Ada1", name: "Ada", email: "a@x" }),
        openreview_list_submissions: () => [entry("F1", "Sparse Graphs", "Under review", 2, [6, 7]), entry("F2", "Dense Things", "Accepted", null)],
      });
      await waitFor(() => expect(block().querySelectorAll(".dash-item").length).toBe(2));
      const items = [...block().querySelectorAll(".dash-item")].map((b) => b.textContent);
      expect(items).toEqual(["Sparse GraphsUnder review · avg 6.502", "Dense ThingsAccepted"]);
      expect(within(block()).getByLabelText("2 new")).toBeTruthy();
      fireEvent.click(within(block()).getByText("Sparse Graphs"));
      expect(services.tabs.active()).toMatchObject({ kind: "openreview-forum", entityKey: "F1" });
      fireEvent.click(within(block()).getByText("All submissions"));
      expect(services.tabs.active()).toMatchObject({ kind: "openreview", entityKey: "main" });
    });

    it("signed out, it asks no list and offers the settings pane", async () => {
      const { services, calls, block } = show({ openreview_account: () => null });
      fireEvent.click(await within(block()).findByText("Open OpenReview settings"));
      expect(services.ui.get().settings).toMatchObject({ open: true, pane: "openreview" });
      expect(calls.some((c) => c.cmd === "openreview_list_submissions")).toBe(false);
    });

    it("shows a failed list readably and tries again on request", async () => {
      let fail = true;
      const { block } = show({
        openreview_account: () => ({ profileId: "~Ada1" }),
        openreview_list_submissions: () => {
          if (fail) throw JSON.stringify({ code: "rate-limited", message: "OpenReview is busy.", status: 429, retryAfterSecs: 30 });
          return [];
        },
      });
      expect((await within(block()).findByRole("alert")).textContent).toBe("OpenReview is busy. Try again in 30 s.");
      fail = false;
      fireEvent.click(within(block()).getByText("Try again"));
      expect(await within(block()).findByText("You have no submissions on OpenReview.")).toBeTruthy();
    });
  });
});
