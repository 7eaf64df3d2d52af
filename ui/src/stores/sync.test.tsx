import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../app/services";
import { SyncConflictDialog } from "../app/SyncConflict";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { remoteCopyPath, resolutionsFor, type ConflictedFile } from "./sync";

afterEach(cleanup);

const file = (path: string, o: Partial<ConflictedFile> = {}): ConflictedFile => ({
  path, base: "b", ours: "o", theirs: "t", binary: false, baseExists: true, oursExists: true, theirsExists: true, ...o,
});

describe("conflict resolutions", () => {
  it.each([
    ["ours", file("a.md"), { path: "a.md", resolved: { kind: "ours" } }],
    ["theirs", file("a.md"), { path: "a.md", resolved: { kind: "theirs" } }],
    ["both", file("notes/a.md"), { path: "notes/a.md", resolved: { kind: "ours" }, copyTheirsTo: "notes/a (remote copy).md" }],
    // A side that is gone deletes the file; "both" of a file one side deleted keeps the other.
    ["ours", file("gone.md", { oursExists: false, ours: null }), { path: "gone.md", resolved: { kind: "deleted" } }],
    ["both", file("gone.md", { oursExists: false, ours: null }), { path: "gone.md", resolved: { kind: "theirs" } }],
    ["theirs", file("img.png", { binary: true, base: null, ours: null, theirs: null }), { path: "img.png", resolved: { kind: "theirs" } }],
  ] as const)("%s of %s", (side, f, expected) => {
    expect(resolutionsFor([f], () => side)).toEqual([expected]);
  });

  it("never names a copy after a conflicting file or another copy", () => {
    const files = [file("a.md"), file("a (remote copy).md")];
    expect(resolutionsFor(files, () => "both").map((r) => r.copyTheirsTo)).toEqual(["a (remote copy 2).md", "a (remote copy) (remote copy).md"]);
    expect(remoteCopyPath("README", new Set())).toBe("README (remote copy)");
    expect(remoteCopyPath(".hidden/x", new Set())).toBe(".hidden/x (remote copy)");
  });
});

const ROOT = "/home/ana/Lib";
const preview = { head: "a".repeat(40), upstream: "b".repeat(40), unrelated: false, files: [file("notes/plan.md", { ours: "mine", theirs: "yours" }), file("notes/todo.md")] };

function mount(handlers: Handlers) {
  const { host, calls, emit } = fakeHost({ task_list: () => [], ...handlers });
  const services = createServices(host, memoryKV());
  services.library.store.set((s) => ({ ...s, root: ROOT, status: "open" }));
  const off = services.sync.start();
  render(<ServicesContext.Provider value={services}><SyncConflictDialog /></ServicesContext.Provider>);
  return { services, calls, emit, off };
}

describe("the conflict flow", () => {
  it("opens on a conflict of the open library, shows both versions and merges with the side chosen per file", async () => {
    const { services, calls, emit } = mount({ universe_git_merge_preview: () => preview, universe_git_merge_resolved: () => true });
    act(() => emit("universe:autocommit", { kind: "syncConflict", rootPath: "/other", upstream: "c", files: ["x"] }));
    expect(services.ui.get().syncConflict).toBeNull();
    act(() => emit("universe:autocommit", { kind: "syncConflict", rootPath: ROOT, upstream: preview.upstream, files: ["notes/plan.md", "notes/todo.md"] }));
    expect(services.notices.store.get().items[0]).toMatchObject({ level: "warning", key: "sync-conflict", action: { type: "resolve-sync-conflict" } });
    expect(await screen.findByText("mine")).toBeTruthy();
    expect(screen.getByText("yours")).toBeTruthy();
    const plan = screen.getByRole("radiogroup", { name: "Version of notes/plan.md" });
    fireEvent.click(plan.querySelector('[role=radio]:nth-child(2)')!);
    expect(plan.querySelector('[aria-checked=true]')!.textContent).toBe("Remote");
    fireEvent.click(screen.getByText("Merge"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "universe_git_merge_resolved")).toBe(true));
    expect(calls.find((c) => c.cmd === "universe_git_merge_resolved")!.args).toEqual({ args: {
      rootPath: ROOT, head: preview.head, upstream: preview.upstream,
      resolutions: [{ path: "notes/plan.md", resolved: { kind: "theirs" } }, { path: "notes/todo.md", resolved: { kind: "ours" } }],
    } });
    await waitFor(() => expect(services.ui.get().syncConflict).toBeNull());
    expect(services.notices.store.get().items[0]).toMatchObject({ level: "success", title: "Conflict resolved" });
    expect(services.notices.store.get().items.some((n) => n.key === "sync-conflict")).toBe(false);
  });

  it("shows the native refusal and keeps the dialog open", async () => {
    const { services } = mount({ universe_git_merge_preview: () => preview, universe_git_merge_resolved: () => { throw "The remote changed since the conflict was read. Nothing was merged."; } });
    act(() => services.ui.set((u) => ({ ...u, syncConflict: ROOT })));
    fireEvent.click(await screen.findByText("Merge"));
    expect(await screen.findByText("The remote changed since the conflict was read. Nothing was merged.")).toBeTruthy();
    expect(services.ui.get().syncConflict).toBe(ROOT);
  });

  it("says a merge waits when local edits touch the merged files", async () => {
    const { services } = mount({ universe_git_merge_preview: () => preview, universe_git_merge_resolved: () => false });
    act(() => services.ui.set((u) => ({ ...u, syncConflict: ROOT })));
    fireEvent.click(await screen.findByText("Merge"));
    await waitFor(() => expect(services.notices.store.get().items[0]?.title).toBe("The merge waits for your open edits"));
  });

  it("offers only the reset for histories with nothing in common", async () => {
    const { services } = mount({ universe_git_merge_preview: () => ({ ...preview, unrelated: true, files: [] }) });
    act(() => services.ui.set((u) => ({ ...u, syncConflict: ROOT })));
    expect(await screen.findByText(/nothing in common/)).toBeTruthy();
    expect(screen.queryByText("Merge")).toBeNull();
    expect(screen.getByText("Reset to remote…")).toBeTruthy();
  });

  it("resets to the remote only after a confirmation that says what leaves, and names the backup afterwards", async () => {
    const { services, calls, emit } = mount({
      universe_git_merge_preview: () => preview,
      universe_git_reset_preview: () => ({ head: preview.head, commits: 2, files: 3, oldestAt: Date.UTC(2026, 0, 2) }),
      universe_git_reset_to_remote: () => null,
    });
    act(() => services.ui.set((u) => ({ ...u, syncConflict: ROOT })));
    fireEvent.click(await screen.findByText("Reset to remote…"));
    expect(await screen.findByText(/This device's 2 commits since .* and 3 changed files leave the library/)).toBeTruthy();
    expect(calls.some((c) => c.cmd === "universe_git_reset_to_remote")).toBe(false);
    fireEvent.click(screen.getByText("Reset to remote"));
    await waitFor(() => expect(calls.find((c) => c.cmd === "universe_git_reset_to_remote")?.args).toEqual({ args: { rootPath: ROOT, upstream: preview.upstream, head: preview.head } }));
    act(() => emit("universe:autocommit", { kind: "hardResetToRemote", rootPath: ROOT, backup: "refs/orvanta/before-reset/2026-12-17-183205" }));
    expect(services.notices.store.get().items[0]).toMatchObject({ title: "The library now matches the remote", body: "This device's commits are kept in refs/orvanta/before-reset/2026-12-17-183205." });
  });
});
