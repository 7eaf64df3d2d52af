import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { api } from "../../bridge/api";
import { memoryKV } from "../../lib/memoryKV";
import { NoticeCentre } from "../../stores/notices";
import { FIRST_PASS_DELAY_MS, startZoteroBackgroundSync, ZoteroSyncStore } from "../../stores/zoteroSync";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { ZoteroSyncSection } from "./ZoteroSyncSection";

const settings = (zotero: Record<string, unknown>) => ({
  openalex: { api_key: "", polite_mailto: "" },
  zotero: { source: "web", user_id: "55", api_key: "", data_dir: "", sync_mode: "two_way", sync_interval_minutes: 0, sync_conflict: "zotero", sync_import_new: true, ...zotero },
});
const status = { library: "users/55", source: "web", libraryVersion: 9, lastSync: "", lastError: null, linkedPapers: 3, collectionFolders: {} };
const result = (more: Record<string, unknown> = {}) => ({
  ok: true, error: null, full: false, checked: 2, updated: 1, pushed: 1, imported: 0, linked: 0, removedInZotero: 1, duplicates: 0,
  annotationsChanged: 0, notesUpdated: 0, pdfsAdded: 0, attachmentsAdded: 0, linkedFilesMissing: 0,
  conflicts: [
    { paperId: "p1", title: "Deep Nets", field: "venue", local: "A", remote: "B", winner: "zotero" },
    { paperId: "p2", title: "Shallow Nets", field: "venue", local: "C", remote: "D", winner: "zotero" },
    { paperId: "p1", title: "Deep Nets", field: "title", local: "E", remote: "F", winner: "zotero" },
  ],
  failures: [{ key: "K1", title: "Broken", reason: "tags.yaml is unreadable" }],
  changedPaperIds: ["p1"], collections: [], deletedCollections: [], papers: [], removedPapers: [{ paperId: "p9", title: "Deep Nets" }], ...more,
});

function setup(handlers: Handlers) {
  const { host, calls } = fakeHost({ zotero_sync_status: () => status, ...handlers });
  const notices = new NoticeCentre({ kv: memoryKV(), system: () => {} });
  const sync = new ZoteroSyncStore(host, api(host), notices);
  return { sync, calls, notices };
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the Zotero sync settings", () => {
  it("runs a sync by hand and shows conflicts by field, failures and removals", async () => {
    const { sync, calls } = setup({ universe_settings_get: () => settings({}), zotero_sync: () => result() });
    render(<ZoteroSyncSection sync={sync} root="/lib" />);
    fireEvent.click(await screen.findByText("Sync now"));
    expect(await screen.findByText("3 conflicts")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "venue" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "title" })).toBeTruthy();
    expect(screen.getByText("1 failed")).toBeTruthy();
    expect(screen.getByText(/tags.yaml is unreadable/)).toBeTruthy();
    expect(screen.getByText(/1 paper was removed in Zotero/)).toBeTruthy();
    expect([...screen.getByLabelText("Papers removed in Zotero").querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Deep Nets"]);
    const call = calls.find((c) => c.cmd === "zotero_sync")!;
    expect(call.args.background).toBe(false);
    expect(call.args.args).toEqual({ rootPath: "/lib", source: "web", userId: "55", dataDir: "", mode: "two_way", conflict: "", importNew: true, full: false });
    expect(String(call.args.channel)).toMatch(/^__CHANNEL__:\d+$/);

    fireEvent.click(screen.getByText("Full re-read"));
    await waitFor(() => expect(calls.filter((c) => c.cmd === "zotero_sync")).toHaveLength(2));
    expect((calls.filter((c) => c.cmd === "zotero_sync")[1].args.args as { full: boolean }).full).toBe(true);
  });

  it("saves its choices in the library's zotero settings and shows a stopped run's reason", async () => {
    let saved: Record<string, unknown> | null = null;
    const { sync, notices } = setup({
      universe_settings_get: () => settings({ sync_mode: "off" }),
      universe_settings_set: (a) => { saved = (a.args as { settings: { zotero: Record<string, unknown> } }).settings.zotero; return null; },
      zotero_sync: () => result({ ok: false, error: "Zotero refused the API key. Make a key that may read this library at zotero.org/settings/keys and save it here.", conflicts: [], failures: [] }),
    });
    render(<ZoteroSyncSection sync={sync} root="/lib" />);
    const mode = (await screen.findByLabelText("Mode")) as HTMLSelectElement;
    await waitFor(() => expect(mode.value).toBe("off"));
    fireEvent.change(mode, { target: { value: "pull" } });
    fireEvent.change(screen.getByLabelText("When both sides changed a field"), { target: { value: "local" } });
    fireEvent.change(screen.getByLabelText("Every (minutes)"), { target: { value: "-3" } });
    fireEvent.click(screen.getByText("Save sync settings"));
    await waitFor(() => expect(saved).not.toBeNull());
    expect(saved).toMatchObject({ sync_mode: "pull", sync_conflict: "local", sync_interval_minutes: 1, sync_import_new: true, api_key: "" });
    fireEvent.click(screen.getByText("Sync now"));
    expect(await screen.findByText("Zotero refused the API key. Make a key that may read this library at zotero.org/settings/keys and save it here.")).toBeTruthy();
    expect(notices.store.get().items.some((n) => n.title === "Zotero sync stopped")).toBe(true);
  });
});

describe("the background Zotero pass", () => {
  const timers = () => ({ setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms), clearTimeout: (h: unknown) => clearTimeout(h as number) });

  it("starts 20 s after the library opens, repeats every interval (15 when unset) and stops when it closes", async () => {
    vi.useFakeTimers();
    const { sync, calls } = setup({ universe_settings_get: () => settings({}), zotero_sync: () => result() });
    const stop = startZoteroBackgroundSync(sync, "/lib", timers());
    const runs = () => calls.filter((c) => c.cmd === "zotero_sync");
    await act(async () => { await vi.advanceTimersByTimeAsync(FIRST_PASS_DELAY_MS - 1); });
    expect(runs()).toHaveLength(0);
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(runs()).toHaveLength(1);
    expect(runs()[0].args.background).toBe(true);
    await act(async () => { await vi.advanceTimersByTimeAsync(15 * 60_000 - 10); });
    expect(runs()).toHaveLength(1);
    await act(async () => { await vi.advanceTimersByTimeAsync(10); });
    expect(runs()).toHaveLength(2);
    stop();
    await act(async () => { await vi.advanceTimersByTimeAsync(60 * 60_000); });
    expect(runs()).toHaveLength(2);
  });

  it("does nothing while sync is off or the connection names no library, and follows a new interval", async () => {
    vi.useFakeTimers();
    let current = settings({ sync_mode: "off" });
    const { sync, calls } = setup({ universe_settings_get: () => current, zotero_sync: () => result() });
    const stop = startZoteroBackgroundSync(sync, "/lib", timers());
    const runs = () => calls.filter((c) => c.cmd === "zotero_sync");
    await act(async () => { await vi.advanceTimersByTimeAsync(FIRST_PASS_DELAY_MS); });
    expect(runs()).toHaveLength(0);
    current = settings({ sync_mode: "pull", user_id: "" });
    await act(async () => { await vi.advanceTimersByTimeAsync(15 * 60_000); });
    expect(runs()).toHaveLength(0);
    current = settings({ sync_mode: "pull", sync_interval_minutes: 2 });
    await act(async () => { await vi.advanceTimersByTimeAsync(15 * 60_000); });
    expect(runs()).toHaveLength(1);
    await act(async () => { await vi.advanceTimersByTimeAsync(2 * 60_000); });
    expect(runs()).toHaveLength(2);
    expect((runs()[1].args.args as { mode: string }).mode).toBe("pull");
    stop();
  });
});
