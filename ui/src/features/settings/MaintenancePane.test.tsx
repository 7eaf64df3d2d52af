import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import MaintenancePane from "./MaintenancePane";

afterEach(cleanup);

describe("the Universe and Maintenance pane", { timeout: 20_000 }, () => {
  it("rebuilds with progress, reconciles, migrates and lists the schema", async () => {
    let emitNow: (e: string, p: unknown) => void = () => {};
    const { host, calls, emit } = fakeHost({
      task_list: () => [],
      papers_list: () => [],
      migrate_sidecars_to_index: (a) => {
        queueMicrotask(() => emitNow("migration:progress", { rootPath: "/lib", scanned: 10, imported: 9, errors: 1, edges: 0, externalsTracked: 0, done: false }));
        return { rootPath: (a.args as { rootPath: string }).rootPath, scanned: 25, imported: 24, errors: 1, edges: 7, externalsTracked: 3, done: true };
      },
      reconcile_index: () => ({ scanned: 25, reindexed: 1, deleted: 0, backfilled: 0, connectionsRebuilt: false, complete: true, problem: null,
        unindexed: [{ folder: "/lib/p7", reason: "read metadata.yaml: file too large: /lib/p7/metadata.yaml holds 5242880 bytes, more than the 4194304 a sidecar may hold" }] }),
      migrate_metadata_yaml_v1: () => 4,
      migrate_comment_to_notes_v1: () => 0,
      db_migration_status: () => [{ id: "0001_authors_author_id", description: "Add author_id", applied: true, appliedAt: 1700000000000 }],
    });
    emitNow = emit;
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    render(<ServicesContext.Provider value={services}><MaintenancePane /></ServicesContext.Provider>);
    fireEvent.click(await screen.findByLabelText("Start from an empty index"));
    fireEvent.click(screen.getByRole("button", { name: "Rebuild index" }));
    expect(await screen.findByText(/Done: 25 folders, 24 indexed, 1 failed, 7 citations/)).toBeTruthy();
    expect(calls.find((c) => c.cmd === "migrate_sidecars_to_index")!.args).toEqual({ args: { rootPath: "/lib", clean: false } });
    fireEvent.click(screen.getByRole("button", { name: "Bring index up to date" }));
    expect(await screen.findByText(/1 re-indexed.*, 1 left out/)).toBeTruthy();
    const left = screen.getByRole("alert", { name: "Papers left out of the index" });
    expect(left.textContent).toContain("/lib/p7/metadata.yaml holds 5242880 bytes");
    fireEvent.click(screen.getByRole("button", { name: "Rewrite in the current form" }));
    expect(await screen.findByText("4 files rewritten")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Move comments into notes" }));
    expect(await screen.findByText("0 comments moved")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show" }));
    expect(await screen.findByText("0001_authors_author_id")).toBeTruthy();
    await act(async () => {});
    expect(calls.some((c) => c.cmd === "papers_list")).toBe(true);  // the documents reloaded after the rebuild
  });
});
