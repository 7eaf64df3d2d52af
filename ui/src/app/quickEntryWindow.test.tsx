import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { Root } from "./Root";
import { createServices, ServicesContext } from "./services";

// Pages load lazily; on a busy machine that takes more than the default second.
const slow = { timeout: 10_000 };
const ROOT = "/home/ana/Lib";
const session = JSON.stringify({ token: "t", expiresAt: Date.now() + 1e9, emailVerified: true, user: { email: "ana@example.org" } });
const state = { schemaVersion: 3, workspaces: [], folders: [], lists: [], shortcuts: {} };
const paper = (id: string, title: string) => ({
  id, folderPath: `${ROOT}/${id}`, pdfPath: null, arxivId: null, openreviewId: null, doi: null, title, year: 2024, published: null,
  primaryCategory: null, venue: null, venueId: null, authors: ["Ada Lovelace"], tags: ["graphs"], mainAttachmentKind: null, addedAt: 0,
});

async function workspace(extra: Handlers = {}) {
  const fake = fakeHost({
    task_list: () => [], app_get_recent_roots: () => [ROOT], app_get_last_root: () => null, app_documents_dir: () => "/home/ana",
    fs_exists: () => true, universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
    workspace_subscribe: () => state, app_set_last_root: () => null, fs_list_dir_tree: () => null, "plugin:event|emit_to": () => null,
    papers_list: () => [paper("p1", "Graph kernels"), paper("p2", "Sparse attention")],
    notes_search: () => ({ hits: [{ path: "notes/Plan.md", absPath: `${ROOT}/notes/Plan.md`, title: "Plan", snippet: "", score: 1 }], scanned: 1, truncated: false }),
    ...extra,
  });
  const services = createServices(fake.host, memoryKV({ [key("session.v1")]: session }));
  // As the page runs it: effects start twice, and an action must still run once.
  render(<StrictMode><ServicesContext.Provider value={services}><Root /></ServicesContext.Provider></StrictMode>);
  fireEvent.click(await screen.findByText("Lib", {}, slow));
  await waitFor(() => expect(document.querySelector('[data-root-mode="workspace"]')).toBeTruthy(), slow);
  await waitFor(() => expect(services.papers.store.get().rows.length).toBe(2), slow);
  const send = (event: string, payload: unknown) => act(async () => { fake.emit(event, payload); });
  const results = () => fake.calls.filter((c) => c.cmd === "plugin:event|emit_to" && c.args.event === "quick-entry:results").map((c) => c.args);
  return { ...fake, services, send, results };
}

afterEach(cleanup);

describe("the window the quick-entry bar targets", () => {
  it("answers a search to the bar's window from memory, then with the note search merged", async () => {
    const w = await workspace();
    await w.send("quick-entry:search", { query: "graph", seq: 7 });
    expect(w.results()[0]).toEqual({
      target: "quick-entry", event: "quick-entry:results",
      payload: { seq: 7, hits: [
        { kind: "paper", title: "Graph kernels", detail: "Ada Lovelace · 2024", target: "p1" },
        { kind: "paper", title: "Sparse attention", detail: "Ada Lovelace · 2024", target: "p2" },
      ] },
    });
    await waitFor(() => expect(w.results()).toHaveLength(2), slow);
    expect(w.calls.find((c) => c.cmd === "notes_search")?.args).toEqual({ args: { rootPath: ROOT, query: "graph", limit: 5 } });
    expect((w.results()[1].payload as { hits: { title: string }[] }).hits.map((h) => h.title)).toEqual(["Graph kernels", "Sparse attention", "Plan"]);
  }, 30_000);

  it("seeds the library search with a search from the bar", async () => {
    const w = await workspace();
    await w.send("quick-entry:run", { kind: "search", query: "sparse" });
    await waitFor(() => expect((document.getElementById("library-search") as HTMLInputElement | null)?.value).toBe("sparse"), slow);
    expect(w.services.tabs.active()).toMatchObject({ kind: "home", entityKey: "papers" });
  }, 30_000);

  it("imports the bar's lines through the import bar at once, and names a line it does not know instead of fetching it", async () => {
    const w = await workspace({
      arxiv_import: () => ({ ok: true, folderPath: null, pdfPath: null }),
      manual_import: () => ({ ok: true, folderPath: null, pdfPath: null }),
    });
    // The library page mounts with the lines waiting, as when its tab was closed.
    act(() => { for (const t of w.services.tabs.store.get().tabs) if (t.kind === "home") w.services.tabs.close(t.id); });
    await w.send("quick-entry:run", { kind: "import", text: "2401.01234\nquokka\n10.1145/3292500.3330701" });
    await waitFor(() => expect(w.calls.filter((c) => c.cmd === "arxiv_import" || c.cmd === "manual_import").map((c) => c.args)).toEqual([
      { urlOrId: "2401.01234", parentDir: ROOT },
      { args: { urlOrId: "10.1145/3292500.3330701", parentDir: ROOT } },
    ]), slow);
    expect(w.services.ui.get().importSeed).toBeNull();
    expect(w.services.notices.store.get().items).toContainEqual(expect.objectContaining({ title: "One line wasn't imported", body: "Not an identifier or link the import knows: quokka" }));
    // Nothing is imported twice, though the page's effects started twice.
    await new Promise((r) => setTimeout(r, 50));
    expect(w.calls.filter((c) => c.cmd === "arxiv_import" || c.cmd === "manual_import")).toHaveLength(2);
  }, 30_000);

  it("opens the item the bar picked", async () => {
    const w = await workspace();
    await w.send("quick-entry:run", { kind: "openItem", itemKind: "paper", target: "p2" });
    expect(w.services.tabs.active()).toMatchObject({ kind: "paper", entityKey: "p2" });
    await w.send("quick-entry:run", { kind: "openItem", itemKind: "board", target: `${ROOT}/notes/Plan.kanban` });
    await waitFor(() => expect(w.services.tabs.active()).toMatchObject({ kind: "kanban", entityKey: `${ROOT}/notes/Plan.kanban` }), slow);
    // A LaTeX project opens in its space.
    await w.send("quick-entry:run", { kind: "openItem", itemKind: "latex", target: `${ROOT}/notes/Thesis` });
    await waitFor(() => expect(w.services.tabs.active()).toMatchObject({ kind: "space", entityKey: `${ROOT}/notes/Thesis/.workspace.space` }), slow);
  }, 30_000);
});
