// The previous-session report, the feedback dialog, the updates pane and the
// consent to usage statistics, against a fake native side.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { UPDATE_SERVER_KEY } from "../stores/updates";
import { memoryBand, PING_EVERY_MS, startUsage } from "../stores/usage";
import { FeedbackDialog } from "./FeedbackDialog";
import { PreviousSession, type PreviousCrash } from "./PreviousSession";
import { createServices, ServicesContext } from "./services";
import { SettingsDialog } from "./settings/SettingsDialog";

afterEach(cleanup);

const REPORT: PreviousCrash = {
  cause: "signal", summary: "Crashed: SIGSEGV in libwebkit2gtk-4.1.so.0", details: "Previous session: Orvanta 1.1.117 (pid 4242)\nVerdict: Crashed: SIGSEGV",
  signal: "SIGSEGV", version: "1.1.117", sessionMinutes: 12, display: "wayland",
};

function mount(handlers: Handlers, ui: "report" | "feedback" | "settings", pane?: string, kvInit: Record<string, string> = {}) {
  const { host, calls, emit } = fakeHost({ task_list: () => [], ...handlers });
  const kv = memoryKV(kvInit);
  const s = createServices(host, kv);
  s.account.store.set((a) => ({ ...a, siteUrl: "http://127.0.0.1:8123", session: { token: "tok", expiresAt: null, user: null, emailVerified: true } as never }));
  const view = ui === "report" ? <><PreviousSession /><FeedbackDialog /></> : ui === "feedback" ? <FeedbackDialog /> : <SettingsDialog />;
  if (ui === "settings") s.ui.set((u) => ({ ...u, settings: { open: true, pane: pane ?? null } }));
  render(<ServicesContext.Provider value={s}>{view}</ServicesContext.Provider>);
  return { s, calls, emit, kv };
}

describe("the previous session's report", () => {
  it("tells how it ended, shows and copies the details, and sends them as feedback", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    const { s, calls } = mount({ submit_feedback: () => ({ ok: true, status: 201, body: '{"message":"Thanks!"}' }) }, "report");
    const id = s.errors.capture({ kind: "native_crash", error: new Error(REPORT.summary), details: REPORT.details });
    act(() => s.ui.set((u) => ({ ...u, previousCrash: { report: REPORT, errorId: id } })));
    expect(screen.getByRole("dialog", { name: "Orvanta crashed" })).toBeTruthy();
    expect(screen.getByText(REPORT.summary)).toBeTruthy();
    expect(document.getElementById("previous-session-details")!.textContent).toBe(REPORT.details);
    fireEvent.click(screen.getByText("Copy report"));
    await waitFor(() => expect(writeText).toHaveBeenCalledWith(REPORT.details));
    fireEvent.click(screen.getByText("Send report…"));
    expect(screen.queryByRole("dialog", { name: "Orvanta crashed" })).toBeNull();
    fireEvent.click(await screen.findByText("Send"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "submit_feedback")).toBe(true));
    const args = calls.find((c) => c.cmd === "submit_feedback")!.args.args as Record<string, unknown>;
    expect(String(args.comment)).toContain(REPORT.details);
    expect(args.baseUrl).toBe("http://127.0.0.1:8123");
    expect(args.apiKey).toBe("tok");
    await waitFor(() => expect(s.notices.store.get().items.some((n) => n.title === "Feedback sent" && n.body === "Thanks!")).toBe(true));
  });
});

describe("the feedback dialog", () => {
  it("attaches files and shows the service's answer when it refuses", async () => {
    const { s, calls } = mount({ submit_feedback: () => ({ ok: false, status: 422, body: '{"error":"comment too short"}' }) }, "feedback");
    act(() => s.ui.set((u) => ({ ...u, feedback: { open: true, errorId: null } })));
    fireEvent.change(screen.getByPlaceholderText("What's on your mind?"), { target: { value: "hi" } });
    const attach = document.getElementById("feedback-attach-path") ?? document.getElementById("feedback-attach");
    expect(attach).toBeTruthy();
    if (attach instanceof HTMLInputElement) {
      fireEvent.keyDown(attach, { key: "Enter", currentTarget: { value: "/tmp/trace.log" } });
    }
    fireEvent.click(screen.getByText("Send"));
    await waitFor(() => expect(screen.getByText(/The site answered: comment too short/)).toBeTruthy());
    expect(calls.find((c) => c.cmd === "submit_feedback")).toBeTruthy();
  });

  it("attaches through the file dialog", async () => {
    const { s, calls } = mount({ dialog_select_files: () => ["/home/ana/a.pdf"], submit_feedback: () => ({ ok: true, status: 204, body: "" }) }, "feedback");
    act(() => s.ui.set((u) => ({ ...u, feedback: { open: true, errorId: null } })));
    fireEvent.change(screen.getByPlaceholderText("What's on your mind?"), { target: { value: "with a file" } });
    fireEvent.click(screen.getByText("Attach files…"));
    await screen.findByText("a.pdf");
    fireEvent.click(screen.getByText("Send"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "submit_feedback")).toBe(true));
    expect((calls.find((c) => c.cmd === "submit_feedback")!.args.args as { attachmentPaths: string[] }).attachmentPaths).toEqual(["/home/ana/a.pdf"]);
  });
});

describe("the feedback draft's attachments", () => {
  it("drops files gone since the draft was written when the dialog opens, and says when a file cannot be added", async () => {
    const draft = { v: 1, name: "", email: "", anonymous: false, comment: "kept", diagnostics: null, attachmentPaths: ["/home/ana/here.log", "/home/ana/gone.png"], overallRating: null };
    const { s, kv } = mount({
      fs_exists: (a) => a.filePath === "/home/ana/here.log",
      dialog_select_files: () => Promise.reject("The file chooser could not be opened."),
    }, "feedback", undefined, { "pl.feedbackDraft.v1": JSON.stringify(draft) });
    act(() => s.ui.set((u) => ({ ...u, feedback: { open: true, errorId: null } })));
    await waitFor(() => expect(screen.queryByText("gone.png")).toBeNull());
    expect(screen.getByText("here.log")).toBeTruthy();
    expect(JSON.parse(kv.getItem("pl.feedbackDraft.v1")!).attachmentPaths).toEqual(["/home/ana/here.log"]);
    fireEvent.click(screen.getByText("Attach files…"));
    await waitFor(() => expect(s.notices.store.get().items.find((n) => n.title === "Couldn't add the attachment")).toMatchObject({
      source: "Feedback", body: "The file chooser could not be opened." }));
  });
});

describe("a slow feedback upload", () => {
  it("says it is still sending, with how long and what, until the site answers", async () => {
    vi.useFakeTimers();
    try {
      let answer: (v: unknown) => void = () => {};
      const { s } = mount({ dialog_select_files: () => ["/home/ana/trace.log"], submit_feedback: () => new Promise((r) => { answer = r; }) }, "feedback");
      act(() => s.ui.set((u) => ({ ...u, feedback: { open: true, errorId: null } })));
      fireEvent.change(screen.getByPlaceholderText("What's on your mind?"), { target: { value: "slow" } });
      await act(async () => { fireEvent.click(screen.getByText("Attach files…")); });
      expect(screen.getByText("trace.log")).toBeTruthy();
      await act(async () => { fireEvent.click(screen.getByText("Send")); });
      act(() => { vi.advanceTimersByTime(1000); });
      expect(document.getElementById("feedback-progress")).toBeNull();
      act(() => { vi.advanceTimersByTime(4000); });
      expect(document.getElementById("feedback-progress")!.textContent).toBe(
        "Still sending… 5 s, with 1 attached file. The dialog closes when the site has answered.");
      await act(async () => { answer({ ok: true, status: 201, body: "" }); });
      expect(document.getElementById("feedback-progress")).toBeNull();
      expect(s.notices.store.get().items.some((n) => n.title === "Feedback sent")).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the updates pane", () => {
  it("checks the default server, downloads with progress, and installs after a confirmation", async () => {
    const info = { version: "2.0.0", currentVersion: "1.1.117", notes: "New things", downloaded: false };
    let emitProgress: ((p: unknown) => void) | null = null;
    const { calls, emit } = mount({
      update_server_default_url: () => "https://updates.example/latest.json",
      updater_check: () => info,
      updater_download: () => { emitProgress?.({ downloaded: 512, total: 1024 }); return null; },
      updater_install: () => null,
      updater_clear_cache: () => null,
    }, "settings", "updates");
    emitProgress = (p) => emit("updater://progress", p);
    await waitFor(() => expect((document.getElementById("settings-update-server") as HTMLInputElement).placeholder).toBe("https://updates.example/latest.json"));
    // The download as the user's own step: offered updates are not fetched by themselves.
    fireEvent.click(document.getElementById("settings-update-auto-download")!);
    fireEvent.click(screen.getByText("Check now"));
    await screen.findByText("Version 2.0.0 is available (you have 1.1.117).");
    expect(calls.find((c) => c.cmd === "updater_check")!.args).toEqual({ endpoint: "https://updates.example/latest.json" });
    fireEvent.click(screen.getByText("Download"));
    await screen.findByText("Version 2.0.0 is downloaded and ready to install.");
    // Clearing the cache forgets the installer: it is downloaded again.
    fireEvent.click(screen.getByText("Clear cache"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "updater_clear_cache")).toBe(true));
    fireEvent.click(await screen.findByText("Download"));
    await screen.findByText("Version 2.0.0 is downloaded and ready to install.");
    expect(calls.filter((c) => c.cmd === "updater_download")).toHaveLength(2);
    fireEvent.click(screen.getByText("Install and restart…"));
    expect(calls.some((c) => c.cmd === "updater_install")).toBe(false);
    fireEvent.click(screen.getByText("Install now"));
    await waitFor(() => expect(calls.some((c) => c.cmd === "updater_install")).toBe(true));
    await screen.findByText("Installing… Orvanta restarts when it is done.");
  });

  it("uses the address set in the field and shows a failed check", async () => {
    const { calls, kv } = mount({ update_server_default_url: () => "https://d/latest.json", updater_check: () => { throw new Error("update check failed: 500"); } }, "settings", "updates");
    const field = document.getElementById("settings-update-server") as HTMLInputElement;
    fireEvent.change(field, { target: { value: " https://mine.example/feed.json " } });
    fireEvent.blur(field);
    expect(kv.getItem(UPDATE_SERVER_KEY)).toBe("https://mine.example/feed.json");
    fireEvent.click(screen.getByText("Check now"));
    await screen.findByText("The update check failed.");
    expect(screen.getByText(/update check failed: 500/)).toBeTruthy();
    expect(calls.find((c) => c.cmd === "updater_check")!.args).toEqual({ endpoint: "https://mine.example/feed.json" });
  });

  it("a release refused at the check is not offered, and the reason is shown", async () => {
    mount({ update_server_default_url: () => "https://d/latest.json",
      updater_check: () => { throw new Error("Version 9.9.9 is not offered: it is signed with a key this program does not trust"); } }, "settings", "updates");
    fireEvent.click(screen.getByText("Check now"));
    await screen.findByText("The update check failed.");
    expect(screen.getByText(/signed with a key this program does not trust/)).toBeTruthy();
    expect(screen.queryByText("Download")).toBeNull();
    expect(screen.queryByText(/Version 9\.9\.9 is available/)).toBeNull();
  });

  it("outside an AppImage says so before any download, and offers no install", async () => {
    mount({ update_server_default_url: () => "https://d/latest.json",
      updater_check: () => ({ version: "2.0.0", currentVersion: "1.1.117", downloaded: true, installable: false }) }, "settings", "updates");
    fireEvent.click(screen.getByText("Check now"));
    await screen.findByText(/was not started from an AppImage, so it cannot install version 2\.0\.0 itself/);
    expect(screen.queryByText("Install and restart…")).toBeNull();
  });
});

describe("usage statistics", () => {
  it("consent is a switch in Privacy & security; withdrawing it purges the queue", async () => {
    const { calls, kv } = mount({ analytics_purge: () => null, applock_has_passcode: () => false }, "settings", "privacy");
    const toggle = await screen.findByLabelText("Share usage statistics");
    fireEvent.click(toggle);
    expect(kv.getItem(key("analytics-consent.v1"))).toBe("granted");
    fireEvent.click(toggle);
    expect(kv.getItem(key("analytics-consent.v1"))).toBe("denied");
    await waitFor(() => expect(calls.some((c) => c.cmd === "analytics_purge")).toBe(true));
  });

  it("emits only with consent: a start event with the profile, then pings while focused", async () => {
    vi.useFakeTimers();
    try {
      let consent = true;
      let focused = true;
      const emitted: [string, Record<string, unknown>][] = [];
      const stop = startUsage({
        consent: () => consent, emit: (t, p) => emitted.push([t, p]),
        profile: async () => ({ os: "linux", osVersion: "debian-12", arch: "x86_64", totalMemoryBytes: 8 * 1024 ** 3 }),
        memory: async () => 300 * 1024 * 1024, version: "1.1.117", platform: "linux", signedIn: () => true, focused: () => focused,
      });
      await vi.advanceTimersByTimeAsync(0);
      expect(emitted[0]).toEqual(["app_started", { version: "1.1.117", platform: "linux", signed_in: true, os: "linux", os_version: "debian-12", arch: "x86_64", total_memory: "4GB+" }]);
      await vi.advanceTimersByTimeAsync(PING_EVERY_MS);
      expect(emitted[1]).toEqual(["app_active_ping", { memory: "250-500MB" }]);
      focused = false;
      await vi.advanceTimersByTimeAsync(PING_EVERY_MS);
      consent = false;
      focused = true;
      await vi.advanceTimersByTimeAsync(PING_EVERY_MS);
      expect(emitted).toHaveLength(2);
      stop();
    } finally {
      vi.useRealTimers();
    }
    expect(memoryBand(0)).toBe("0-250MB");
    expect(memoryBand(2048 * 1024 * 1024)).toBe("2-4GB");
  });

  it("an error event reaches analytics_emit as {eventType, props} under args", async () => {
    const { s, calls } = mount({ analytics_emit: () => null }, "feedback", undefined, { [key("analytics-consent.v1")]: "granted" });
    s.errors.capture({ kind: "console", error: new Error("boom") });
    await waitFor(() => expect(calls.some((c) => c.cmd === "analytics_emit")).toBe(true));
    const args = calls.find((c) => c.cmd === "analytics_emit")!.args as { args: { eventType: string; props: Record<string, unknown> } };
    expect(args.args.eventType).toBe("error_occurred");
    expect(args.args.props.message).toBe("boom");
  });
});
