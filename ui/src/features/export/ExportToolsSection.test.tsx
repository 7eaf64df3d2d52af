import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { CHANNEL_EVENT } from "../../bridge/transport";
import { fakeHost } from "../../testing/fakeHost";
import { ExportToolsStore, type ToolStatus } from "../../stores/exportTools";
import { ExportToolsPanel } from "./ExportToolsSection";

afterEach(cleanup);

const missing = (tool: "pandoc" | "typst", o: Partial<ToolStatus> = {}): ToolStatus => ({
  tool, source: "missing", path: null, version: null, outdated: null,
  download: { version: tool === "pandoc" ? "3.13" : "0.15.1", sizeBytes: tool === "pandoc" ? 36101020 : 17462992 }, downloaded: false,
  needed: tool === "pandoc" ? "3.2" : "0.12", install: `Install ${tool === "pandoc" ? "Pandoc 3.2" : "Typst 0.12"} or newer, then choose Look again.`, ...o,
});
const downloaded = (tool: "pandoc" | "typst"): ToolStatus => ({ ...missing(tool), source: "downloaded", path: `/data/tools/${tool}`, version: "0.15.1", downloaded: true });

describe("export tools in the settings", () => {
  it("offers no download where none can succeed: a usable copy installed, or no checked release; it says how to install one", async () => {
    const installed: ToolStatus = { ...missing("pandoc"), source: "installed", path: "/usr/local/bin/pandoc", version: "3.10.0", download: null };
    const { host } = fakeHost({ export_tools_status: () => [installed, missing("typst", { download: null })] });
    const store = new ExportToolsStore(host);
    await store.load(false);
    render(<ExportToolsPanel store={store} />);
    expect(screen.queryByText(/Download/)).toBeNull();
    expect(screen.getByTestId("export-tool-pandoc-where").textContent).toBe("Installed: version 3.10.0 at /usr/local/bin/pandoc");
    expect(screen.queryByTestId("export-tool-pandoc-install")).toBeNull();
    expect(screen.getByTestId("export-tool-typst-install").textContent).toBe("Install Typst 0.12 or newer, then choose Look again.");
  });

  it("shows where each tool is, downloads with progress and shows the new status", async () => {
    let finish: (() => void) | null = null;
    let channel = "";
    const { host, calls, target } = fakeHost({
      export_tools_status: () => [missing("pandoc", { outdated: "2.17.1" }), missing("typst")],
      export_tool_download: (a) => {
        channel = String(a.channel);
        return new Promise((resolve) => { finish = () => resolve(downloaded("typst")); });
      },
    });
    const store = new ExportToolsStore(host);
    await store.load(false);
    render(<ExportToolsPanel store={store} />);
    expect(screen.getByTestId("export-tool-pandoc-where").textContent).toBe("Only version 2.17.1 was found; Pandoc 3.2 or newer is needed.");
    expect(screen.getByTestId("export-tool-typst-where").textContent).toBe("Not found on this computer; Typst 0.12 or newer is needed.");

    fireEvent.click(screen.getByText(/Download Typst 0\.15\.1/));
    await waitFor(() => expect(channel).not.toBe(""));
    const id = Number(channel.split(":")[1]);
    act(() => { target.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id, index: 0, message: { type: "progress", received: 1048576, total: 2097152 } }) })); });
    expect(screen.getByRole("status").textContent).toBe("1.0 MB of 2.0 MB");
    expect((screen.getByLabelText("Downloading Typst") as HTMLProgressElement).value).toBe(50);
    await act(async () => { finish!(); });
    await waitFor(() => expect(screen.getByTestId("export-tool-typst-where").textContent).toBe("Downloaded copy: version 0.15.1 at /data/tools/typst"));
    expect(screen.getByText("Remove the downloaded copy")).toBeTruthy();
    const call = calls.find((c) => c.cmd === "export_tool_download")!;
    expect(call.args.tool).toBe("typst");
    expect(String(call.args.id)).toMatch(/^export-tool-typst-/);
  });

  it("cancels a running download by its id and shows the refusal", async () => {
    let fail: ((e: string) => void) | null = null;
    const { host, calls } = fakeHost({
      export_tools_status: () => [missing("pandoc"), missing("typst")],
      export_tool_download: () => new Promise((_r, reject) => { fail = reject; }),
      export_tool_download_cancel: () => null,
    });
    const store = new ExportToolsStore(host);
    await store.load();
    render(<ExportToolsPanel store={store} />);
    fireEvent.click(screen.getByText(/Download Pandoc 3\.13/));
    await waitFor(() => expect(fail).not.toBeNull());
    fireEvent.click(screen.getByText("Cancel"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "export_tool_download_cancel")).toBe(true));
    const id = calls.find((c) => c.cmd === "export_tool_download")!.args.id;
    expect(calls.find((c) => c.cmd === "export_tool_download_cancel")!.args.id).toBe(id);
    await act(async () => { fail!("Download cancelled."); });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Download cancelled."));
    expect(screen.getByText(/Download Pandoc 3\.13/)).toBeTruthy();  // offered again
  });

  it("removes the downloaded copy and refreshes on request", async () => {
    const { host, calls } = fakeHost({
      export_tools_status: (a) => (a.refresh ? [missing("pandoc"), downloaded("typst")] : [missing("pandoc"), missing("typst")]),
      export_tool_remove: () => missing("typst"),
    });
    const store = new ExportToolsStore(host);
    await store.load();
    render(<ExportToolsPanel store={store} />);
    fireEvent.click(screen.getByText("Look again"));
    await waitFor(() => expect(screen.getByText("Remove the downloaded copy")).toBeTruthy());
    fireEvent.click(screen.getByText("Remove the downloaded copy"));
    await waitFor(() => expect(screen.getByTestId("export-tool-typst-where").textContent).toBe("Not found on this computer; Typst 0.12 or newer is needed."));
    expect(calls.filter((c) => c.cmd === "export_tools_status").map((c) => c.args.refresh)).toEqual([false, true]);
    expect(calls.find((c) => c.cmd === "export_tool_remove")!.args).toEqual({ tool: "typst" });
  });
});
