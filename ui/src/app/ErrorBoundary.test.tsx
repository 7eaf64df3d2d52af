import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { ErrorBoundary } from "./ErrorBoundary";
import { createServices } from "./services";

function Broken(): never {
  throw new TypeError("rows is undefined");
}

function crash(handlers: Handlers, stored: Record<string, string> = {}) {
  const fake = fakeHost({ update_server_default_url: () => "https://updates.example.org/feed", ...handlers });
  const s = createServices(fake.host, memoryKV(stored));
  vi.spyOn(console, "error").mockImplementation(() => {});
  render(<ErrorBoundary errors={s.errors} updates={s.updates}><Broken /></ErrorBoundary>);
  return { ...fake, s, status: () => screen.queryByTestId("crash-update-status")?.textContent ?? null };
}

afterEach(() => { cleanup(); vi.restoreAllMocks(); });

describe("the render-crash screen", () => {
  it("checks for an update and installs it, saying each step (the download asked for, with the automatic one off)", async () => {
    let finish: () => void = () => {};
    const { emit, calls, status } = crash({
      updater_check: () => ({ version: "2.1.0", currentVersion: "2.0.0", downloaded: false }),
      updater_download: () => new Promise<null>((r) => { finish = () => r(null); }),
      updater_install: () => null,
    }, { "paperloom.auto-download-updates.v1": "0" });
    expect(screen.getByText("Something went wrong")).toBeTruthy();
    expect(screen.getByText("TypeError: rows is undefined")).toBeTruthy();
    expect(status()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await waitFor(() => expect(status()).toBe("Version 2.1.0 is available. Installing it restarts the app."));
    fireEvent.click(screen.getByRole("button", { name: "Install update" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "updater_download")).toBe(true));
    act(() => emit("updater://progress", { downloaded: 250, total: 1000 }));
    expect(status()).toBe("Downloading version 2.1.0: 25%");
    await act(async () => { finish(); });
    await waitFor(() => expect(calls.some((c) => c.cmd === "updater_install")).toBe(true));
  });

  it("with the automatic download on, the check fetches the update and Install only installs it", async () => {
    let finish: () => void = () => {};
    const { emit, calls, status } = crash({
      updater_check: () => ({ version: "2.1.0", currentVersion: "2.0.0", downloaded: false }),
      updater_download: () => new Promise<null>((r) => { finish = () => r(null); }),
      updater_install: () => null,
    });
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "updater_download")).toBe(true));
    act(() => emit("updater://progress", { downloaded: 500, total: 1000 }));
    expect(status()).toBe("Downloading version 2.1.0: 50%");
    await act(async () => { finish(); });
    await waitFor(() => expect(status()).toBe("Version 2.1.0 is available. Installing it restarts the app."));
    fireEvent.click(screen.getByRole("button", { name: "Install update" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "updater_install")).toBe(true));
    expect(calls.filter((c) => c.cmd === "updater_download")).toHaveLength(1);
  });

  it("says when there is no update, and what failed", async () => {
    const none = crash({ updater_check: () => null });
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await waitFor(() => expect(none.status()).toBe("No update is available."));
    cleanup();

    const failed = crash({ updater_check: () => Promise.reject("the feed is not signed") });
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    await waitFor(() => expect(failed.status()).toBe("The update failed: the feed is not signed"));
    expect(screen.getByRole("button", { name: "Reload app" })).toBeTruthy();
  });
});
