import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { api } from "../../bridge/api";
import { NoticeCentre } from "../../stores/notices";
import { ZoteroStore } from "../../stores/zotero";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { ZoteroImportSection } from "./ZoteroImportSection";
import { ZoteroSettingsSection } from "../../features/zotero/ZoteroSettingsSection";

const settings = (zotero: Record<string, unknown>) => ({
  openalex: { api_key: "", polite_mailto: "" },
  zotero: { source: "local", user_id: "", api_key: "", data_dir: "", sync_mode: "off", sync_interval_minutes: 15, sync_conflict: "zotero", sync_import_new: true, ...zotero },
});

const report = {
  ok: true, error: null, batchId: 3, totalItems: 2, imported: 1, skippedExisting: 1, failed: 0, pdfsDownloaded: 1, filesImported: 0,
  linksImported: 0, standaloneImported: 0, linkedFilesMissing: 0, snapshotsSkipped: 0, attachmentsFailed: 0, notesWritten: 1,
  annotationsImported: 4, annotationsNoted: 0, collectionsImported: 0, collections: [], failures: [], attachmentIssues: [], cancelled: false, remaining: 0,
};

function mount(handlers: Handlers, onImported?: () => void) {
  const { host, calls } = fakeHost({
    zotero_default_data_dir: () => "/home/u/Zotero",
    secret_store_get: () => null,
    ...handlers,
  });
  const a = api(host);
  const notices = new NoticeCentre({ kv: memoryKV(), system: () => {} });
  const zotero = new ZoteroStore(host, a, notices);
  render(<ZoteroImportSection zotero={zotero} root="/lib" onImported={onImported} />);
  return { calls, zotero, notices, host, a };
}

afterEach(cleanup);

describe("the Zotero section of the Import page", () => {
  it("tests the default data folder and imports from it, showing the report", async () => {
    let imported = 0;
    const { calls } = mount({
      universe_settings_get: () => settings({}),
      zotero_test_local: () => ({ ok: true, error: null, itemCount: 12, attachmentCount: 3 }),
      zotero_import: () => report,
    }, () => { imported += 1; });
    const start = await screen.findByText("Import from /home/u/Zotero");
    fireEvent.click(screen.getByText("Test data folder"));
    expect(await screen.findByText("Found 12 Zotero entries (papers, attachments, notes and highlights together), 3 of them attachments.")).toBeTruthy();
    expect(calls.find((c) => c.cmd === "zotero_test_local")?.args).toEqual({ args: { dataDir: "/home/u/Zotero" } });
    fireEvent.click(start);
    expect(await screen.findByText("Highlights")).toBeTruthy();
    const call = calls.find((c) => c.cmd === "zotero_import")!;
    expect((call.args.args as Record<string, unknown>)).toEqual({ rootPath: "/lib", source: "local", dataDir: "/home/u/Zotero" });
    expect(String(call.args.channel)).toMatch(/^__CHANNEL__:\d+$/);
    await waitFor(() => expect(imported).toBe(1));  // the Library's list reloads
  });

  it("says that a cancelled import was cancelled and how many items it did not reach", async () => {
    mount({
      universe_settings_get: () => settings({}),
      zotero_import: () => ({ ...report, totalItems: 503, imported: 121, skippedExisting: 0, cancelled: true, remaining: 382 }),
    });
    fireEvent.click(await screen.findByText("Import from /home/u/Zotero"));
    expect((await screen.findByText(/Import cancelled/)).textContent)
      .toBe("Import cancelled. 382 of 503 items were not imported; import again to bring them in.");
  });

  it("tells of a cancelled import in its notice, not as a finished one", async () => {
    const { notices } = mount({
      universe_settings_get: () => settings({}),
      zotero_import: () => ({ ...report, totalItems: 503, imported: 0, skippedExisting: 0, cancelled: true, remaining: 503 }),
    });
    fireEvent.click(await screen.findByText("Import from /home/u/Zotero"));
    await screen.findByText(/Import cancelled/);
    const titles = notices.store.get().items.map((n) => n.title);
    expect(titles).toEqual(["Zotero import cancelled"]);
    expect(notices.store.get().items[0].body).toBe("0 new, 0 merged before it stopped; 503 of 503 items were not imported.");
  });

  it("names an item by its title without the blanks Zotero kept around it", async () => {
    mount({
      universe_settings_get: () => settings({}),
      zotero_import: () => ({
        ...report, failed: 1, attachmentsFailed: 1,
        failures: [{ key: "F1", title: "Broken Item ", reason: "no title" }],
        attachmentIssues: [{ itemKey: "A1", itemTitle: " Deep Nets  ", attachment: "x.pdf", kind: "failed", reason: "unreadable" }],
      }),
    });
    fireEvent.click(await screen.findByText("Import from /home/u/Zotero"));
    const failed = await screen.findByLabelText("Items that failed");
    expect(failed.querySelector("li")!.textContent).toBe("Broken Item: no title");
    expect(screen.getByLabelText("Attachments not imported").querySelector("li")!.textContent).toBe("Deep Nets, x.pdf not imported: unreadable");
  });

  it("sees the user id and key saved in the settings while the Import page is open", async () => {
    let saved = settings({ source: "web" });
    let keyStored = false;
    const { host, a, notices } = mount({
      universe_settings_get: () => saved,
      universe_settings_set: (args) => { saved = (args.args as { settings: typeof saved }).settings; keyStored = true; return null; },
      secret_store_get: (args) => (args.key === "zotero-api-key:55" && keyStored ? "kept" : null),
    });
    const start = (await screen.findByText("Import the web library")) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    // The settings window's pane keeps a store of its own.
    const other = new ZoteroStore(host, a, notices);
    await other.load("/lib");
    other.setDraft({ userId: "55" });
    expect(await other.save("/lib", "secret")).toBe(true);
    const ready = (await screen.findByText("Import the web library of user 55")) as HTMLButtonElement;
    await waitFor(() => expect(ready.disabled).toBe(false));
  });

  it("names each attachment it did not import, with the reason", async () => {
    mount({
      universe_settings_get: () => settings({}),
      zotero_import: () => ({
        ...report, attachmentsFailed: 1, snapshotsSkipped: 1,
        attachmentIssues: [
          { itemKey: "A1", itemTitle: "Deep Nets", attachment: "passwd", kind: "failed", reason: "its file lies outside the Zotero storage folder" },
          { itemKey: "A1", itemTitle: "Deep Nets", attachment: "page.html", kind: "skipped", reason: "a saved web page, skipped because the paper has its document" },
        ],
      }),
    });
    fireEvent.click(await screen.findByText("Import from /home/u/Zotero"));
    const list = await screen.findByLabelText("Attachments not imported");
    expect([...list.querySelectorAll("li")].map((li) => li.textContent)).toEqual([
      "Deep Nets, passwd not imported: its file lies outside the Zotero storage folder",
      "Deep Nets, page.html skipped: a saved web page, skipped because the paper has its document",
    ]);
  });

  it("keeps its source choice apart from the settings' one when both are open", async () => {
    const { zotero } = mount({ universe_settings_get: () => settings({ source: "web", user_id: "55" }) });
    render(<ZoteroSettingsSection zotero={zotero} root="/lib" />);
    await waitFor(() => expect(screen.getAllByLabelText("Zotero web library").every((r) => (r as HTMLInputElement).checked)).toBe(true));
    const radios = screen.getAllByLabelText("Zotero web library") as HTMLInputElement[];
    expect(radios).toHaveLength(2);
    expect(new Set(radios.map((r) => r.name)).size).toBe(2);
  });

  it("takes the data folder from the folder dialog and imports from it", async () => {
    const { calls } = mount({
      universe_settings_get: () => settings({}),
      dialog_select_folder: () => "/media/usb/Zotero",
      zotero_import: () => report,
    });
    fireEvent.click(await screen.findByRole("button", { name: "Choose…" }));
    fireEvent.click(await screen.findByText("Import from /media/usb/Zotero"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "zotero_import")).toBe(true));
    expect((calls.find((c) => c.cmd === "zotero_import")!.args.args as Record<string, unknown>).dataDir).toBe("/media/usb/Zotero");
  });

  it("after a typed folder is refused, Choose… puts the picked folder in the field and the next test uses it", async () => {
    let fail = false;
    const refused = "Orvanta may not read /srv/other/Zotero: choose Zotero's data folder with \"Choose…\" (a typed folder is read only inside a library, the program's own folders or a place picked before).";
    const { calls } = mount({
      universe_settings_get: () => settings({}),
      dialog_select_folder: () => { if (fail) throw "no display"; return "/media/usb/Zotero"; },
      zotero_test_local: (a) => ((a.args as { dataDir: string }).dataDir === "/srv/other/Zotero"
        ? { ok: false, error: refused, itemCount: null, attachmentCount: null }
        : { ok: true, error: null, itemCount: 4, attachmentCount: 1 }),
    });
    const field = (await screen.findByLabelText("Data folder")) as HTMLInputElement;
    fireEvent.change(field, { target: { value: "/srv/other/Zotero" } });
    fireEvent.click(screen.getByText("Test data folder"));
    expect(await screen.findByText(refused)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Choose…" }));
    await waitFor(() => expect(field.value).toBe("/media/usb/Zotero"));
    // The refusal was about the folder typed before: gone with it.
    expect(screen.queryByText(refused)).toBeNull();
    expect(calls.filter((c) => c.cmd === "dialog_select_folder")).toHaveLength(1);
    fireEvent.click(screen.getByText("Test data folder"));
    expect(await screen.findByText(/^Found 4 Zotero entries/)).toBeTruthy();
    expect(calls.filter((c) => c.cmd === "zotero_test_local").map((c) => c.args)).toEqual([
      { args: { dataDir: "/srv/other/Zotero" } }, { args: { dataDir: "/media/usb/Zotero" } },
    ]);
    // A dialog that cannot open says so, and the field keeps its folder.
    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "Choose…" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't open the folder dialog: no display");
    expect(field.value).toBe("/media/usb/Zotero");
  });

  it("says nothing of a cancel when the import ran to its end", async () => {
    mount({ universe_settings_get: () => settings({}), zotero_import: () => report });
    fireEvent.click(await screen.findByText("Import from /home/u/Zotero"));
    expect(await screen.findByText("Highlights")).toBeTruthy();
    expect(screen.queryByText(/Import cancelled/)).toBeNull();
  });

  it("keeps the key write-only: saved through the settings, never shown, and tested from the keychain", async () => {
    let stored: Record<string, unknown> | null = null;
    const { calls } = mount({
      universe_settings_get: () => settings({ source: "web", user_id: "55" }),
      universe_settings_set: (a) => { stored = (a.args as { settings: Record<string, unknown> }).settings; return null; },
      secret_store_get: (a) => (a.key === "zotero-api-key:55" && stored ? "kept" : null),
      zotero_test_web: () => ({ ok: false, error: "HTTP 403 Forbidden", itemCount: null, attachmentCount: null }),
    });
    const key = (await screen.findByPlaceholderText(/Paste a key/)) as HTMLInputElement;
    fireEvent.change(key, { target: { value: " abc " } });
    fireEvent.click(screen.getByText("Save"));
    await waitFor(() => expect(stored).not.toBeNull());
    expect((stored!.zotero as Record<string, unknown>).api_key).toBe("abc");
    await screen.findByPlaceholderText("Stored in the keychain");
    expect(key.value).toBe("");
    fireEvent.click(screen.getByText("Test web key"));
    expect(await screen.findByText("HTTP 403 Forbidden")).toBeTruthy();
    expect(calls.find((c) => c.cmd === "zotero_test_web")?.args).toEqual({ args: { userId: "55", apiKey: "" } });
  });

  it("says when an import stopped, and refuses a user id that is no number", async () => {
    mount({
      universe_settings_get: () => settings({}),
      zotero_import: () => ({ ...report, ok: false, error: "Local Zotero SQLite: data dir does not exist: /home/u/Zotero" }),
    });
    fireEvent.click(await screen.findByText("Import from /home/u/Zotero"));
    expect(await screen.findByText("Local Zotero SQLite: data dir does not exist: /home/u/Zotero")).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText("123456"), { target: { value: "12a" } });
    expect(screen.getByText(/The user id is a number/)).toBeTruthy();
    expect((screen.getByText("Save") as HTMLButtonElement).disabled).toBe(true);
  });

  it("tests and imports the folder and user id as typed, before they are saved", async () => {
    const { calls } = mount({
      universe_settings_get: () => settings({}),
      zotero_test_local: () => ({ ok: true, error: null, itemCount: 1, attachmentCount: 0 }),
      zotero_test_web: () => ({ ok: true, error: null, itemCount: 7, attachmentCount: null }),
      zotero_import: () => report,
    });
    await screen.findByText("Import from /home/u/Zotero");
    fireEvent.change(screen.getByPlaceholderText("/home/u/Zotero"), { target: { value: "/data/Zotero " } });
    fireEvent.click(screen.getByText("Test data folder"));
    await screen.findByText("Found 1 Zotero entry (papers, attachments, notes and highlights together), 0 of them attachments.");
    expect(calls.find((c) => c.cmd === "zotero_test_local")?.args).toEqual({ args: { dataDir: "/data/Zotero" } });
    fireEvent.click(screen.getByText("Import from /data/Zotero"));
    await screen.findByText("Highlights");
    expect((calls.find((c) => c.cmd === "zotero_import")!.args.args as Record<string, unknown>).dataDir).toBe("/data/Zotero");
    fireEvent.change(screen.getByPlaceholderText("123456"), { target: { value: "77" } });
    fireEvent.change(screen.getByPlaceholderText(/Paste a key/), { target: { value: "k1" } });
    fireEvent.click(screen.getByText("Test web key"));
    await screen.findByText("The key works: 7 items in the library.");
    expect(calls.find((c) => c.cmd === "zotero_test_web")?.args).toEqual({ args: { userId: "77", apiKey: "k1" } });
    expect(calls.some((c) => c.cmd === "universe_settings_set")).toBe(false);
  });

  it("imports the web library with the stored key once the user id is saved with one", async () => {
    const { calls } = mount({
      universe_settings_get: () => settings({ source: "web", user_id: "55" }),
      secret_store_get: (a) => (a.key === "zotero-api-key:55" ? "kept" : null),
      zotero_import: () => report,
    });
    const start = (await screen.findByText("Import the web library of user 55")) as HTMLButtonElement;
    await waitFor(() => expect(start.disabled).toBe(false));
    fireEvent.click(start);
    await screen.findByText("Highlights");
    // The key stays in the keychain: the native side reads it there.
    expect(calls.find((c) => c.cmd === "zotero_import")!.args.args).toEqual({ rootPath: "/lib", source: "web", userId: "55" });
  });

  it("offers no web import before a key is stored for the user id", async () => {
    const { calls } = mount({
      universe_settings_get: () => settings({ source: "web", user_id: "55" }),
      zotero_import: () => report,
    });
    const start = (await screen.findByText("Import the web library of user 55")) as HTMLButtonElement;
    expect(start.disabled).toBe(true);
    expect(screen.getByText("Save the user id with its API key above to import the web library.")).toBeTruthy();
    // The desktop source stays at hand.
    fireEvent.click(screen.getByText("Zotero desktop (this computer)"));
    expect(await screen.findByText("Import from /home/u/Zotero")).toBeTruthy();
    expect(calls.some((c) => c.cmd === "zotero_import")).toBe(false);
  });
});
