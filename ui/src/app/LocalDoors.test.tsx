import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { importRoute, LocalDoors } from "./LocalDoors";
import { createServices, ServicesContext } from "./services";
import { WordAddinSection } from "./settings/sections/WordAddin";
import { BrowserExtensionSection } from "./settings/sections/BrowserExtension";

afterEach(cleanup);

const ROOT = "/home/ana/Lib";

function mount(node: ReactElement, handlers: Handlers = {}) {
  const { host, calls, emit } = fakeHost({ task_list: () => [], import_bridge_take_pending: () => [], ...handlers });
  const services = createServices(host, memoryKV());
  services.library.store.set((s) => ({ ...s, root: ROOT, status: "open" }));
  render(<ServicesContext.Provider value={services}>{node}</ServicesContext.Provider>);
  return { services, calls, emit };
}

describe("imports handed over by the browser extension and import links", () => {
  it("asks before importing, names the link and the library, and takes the links that waited", async () => {
    const { calls, emit } = mount(<LocalDoors />, {
      import_bridge_take_pending: () => [{ url: "https://arxiv.org/abs/2401.00001", kind: "arxiv", parentDir: ROOT }],
      arxiv_import: () => ({ ok: false, error: "offline" }),
    });
    expect(await screen.findByText("https://arxiv.org/abs/2401.00001")).toBeTruthy();
    expect(screen.getByText(ROOT)).toBeTruthy();
    await act(async () => emit("import-bridge:request", { url: "https://openreview.net/forum?id=x", kind: "openreview", parentDir: ROOT }));
    expect(screen.getByText(/1 more waiting/)).toBeTruthy();
    expect(calls.some((c) => c.cmd.endsWith("arxiv_import"))).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    await waitFor(() => expect(calls.some((c) => c.cmd.endsWith("arxiv_import"))).toBe(true));
    // The second card comes next; cancelling imports nothing.
    expect(await screen.findByText("https://openreview.net/forum?id=x")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(calls.some((c) => c.cmd.endsWith("manual_import"))).toBe(false);
  });

  it("routes arXiv links to the arXiv import and the others to the link import", () => {
    expect(importRoute("arxiv")).toBe("arxiv");
    expect(importRoute("pmlr")).toBe("manual");
    expect(importRoute("openreview")).toBe("manual");
  });
});

describe("the Word add-in's pairing prompt", () => {
  it("shows the label as text, answers through the command, and closes when the request ends", async () => {
    const { calls, emit } = mount(<LocalDoors />, { word_addin_pair_respond: () => true });
    await act(async () => emit("word-addin:pair-request", { id: "r1", code: "AB12", label: "<img src=x onerror=alert(1)>" }));
    expect(screen.getByText("<img src=x onerror=alert(1)>")).toBeTruthy();
    expect(document.querySelector("img")).toBeNull();
    expect(screen.getByText("AB12")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(calls.find((c) => c.cmd.endsWith("word_addin_pair_respond"))?.args).toMatchObject({ id: "r1", allow: true });

    await act(async () => emit("word-addin:pair-request", { id: "r2", code: "CD34", label: "Word" }));
    expect(screen.getByRole("dialog")).toBeTruthy();
    await act(async () => emit("word-addin:pair-closed", "other"));
    expect(screen.getByRole("dialog")).toBeTruthy();
    await act(async () => emit("word-addin:pair-closed", "r2"));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("opens the paper Word asks for", async () => {
    const { services, emit } = mount(<LocalDoors />);
    await act(async () => emit("word-addin:open-paper", { id: "p42" }));
    expect(services.tabs.store.get().tabs.some((t) => t.entityKey === "p42")).toBe(true);
  });
});

const status = (over: Record<string, unknown> = {}) => ({
  enabled: false, usesCertificate: false, httpsPort: null, httpPort: 53117, manifestInstalled: null, certificate: null,
  connections: [], pending: null, manifestUrl: "https://addin.example/word/manifest.xml", ...over,
});

describe("Settings, Integrations, Microsoft Word", () => {
  it("shows the connection as soon as the user accepts it in the prompt", async () => {
    const asking = status({ enabled: true, pending: { id: "r1", label: "Word on Mac" } });
    const connected = status({ enabled: true, connections: [{ id: "c1", label: "Word on Mac", createdAt: 1700000000, lastUsedAt: null }] });
    let answered = false;
    const { emit } = mount(<><LocalDoors /><WordAddinSection /></>, {
      word_addin_status: () => (answered ? connected : asking),
      word_addin_pair_respond: () => { answered = true; return true; },
    });
    await act(async () => emit("word-addin:pair-request", { id: "r1", code: "AB12", label: "Word on Mac" }));
    expect((await screen.findByText(/waiting for your answer/)).textContent).toContain("Word on Mac");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await waitFor(() => expect(screen.queryByText("No copy of Word is connected.")).toBeNull());
    expect(document.querySelector("#word-addin-status + * li, li.git-account")?.textContent).toContain("Word on Mac");
    expect(screen.queryByText(/waiting for your answer/)).toBeNull();
  });

  it("turns the add-in on, lists connections, disconnects one and removes all", async () => {
    const on = status({ enabled: true, connections: [{ id: "c1", label: "Word on Mac", createdAt: 1700000000, lastUsedAt: null }] });
    const { calls } = mount(<WordAddinSection />, {
      word_addin_status: () => status(),
      word_addin_enable: () => on,
      word_addin_disconnect: () => status({ enabled: true }),
      word_addin_remove: () => status(),
    });
    const toggle = await screen.findByLabelText("Let the Word add-in use Orvanta");
    fireEvent.click(toggle);
    expect(await screen.findByText("Word on Mac")).toBeTruthy();
    expect(screen.getByText(/Not used since Orvanta started/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Disconnect" }));
    await waitFor(() => expect(screen.getByText("No copy of Word is connected.")).toBeTruthy());
    expect(calls.find((c) => c.cmd.endsWith("word_addin_disconnect"))?.args).toMatchObject({ id: "c1" });
    fireEvent.click(screen.getByRole("button", { name: "Remove all connections" }));
    await waitFor(() => expect(calls.some((c) => c.cmd.endsWith("word_addin_remove"))).toBe(true));
  });

  it("saves the manifest where the user chooses and says where, beside the button", async () => {
    mount(<WordAddinSection />, {
      word_addin_status: () => status(),
      dialog_save_file: () => "/home/ana/m.xml",
      word_addin_manifest: () => "<OfficeApp/>",
      fs_write_text: () => null,
    });
    fireEvent.click(await screen.findByRole("button", { name: "Save the manifest…" }));
    const said = await screen.findByRole("status");
    expect(said.textContent).toBe("Saved to /home/ana/m.xml. Upload it in Word: Insert, Add-ins, Upload My Add-in.");
  });

  it("saves the manifest where the user chooses, and shows a failure", async () => {
    const { calls } = mount(<WordAddinSection />, {
      word_addin_status: () => status(),
      dialog_save_file: () => "/tmp/m.xml",
      word_addin_manifest: () => "<OfficeApp/>",
      fs_write_text: () => { throw new Error("disk full"); },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Save the manifest…" }));
    expect(await screen.findByText(/disk full/)).toBeTruthy();
    expect(calls.find((c) => c.cmd.endsWith("fs_write_text"))?.args).toMatchObject({ filePath: "/tmp/m.xml", contents: "<OfficeApp/>" });
  });
});

describe("Settings, Integrations, Browser extension", () => {
  it("shows the versions and writes the managed folder on set-up", async () => {
    const before = { bundledVersion: "0.3.0", folder: "/home/ana/.config/paperloom/browser-extensions/chrome", folderVersion: null, seen: [] };
    const { calls } = mount(<BrowserExtensionSection />, {
      browser_extension_status: () => before,
      browser_extension_set_up: () => ({ ...before, folderVersion: "0.3.0" }),
    });
    expect(await screen.findByText("Version 0.3.0 comes with Orvanta.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Set up" }));
    expect(await screen.findByText(before.folder)).toBeTruthy();
    expect(calls.some((c) => c.cmd.endsWith("browser_extension_set_up"))).toBe(true);
  });
});
