import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { key } from "../formats/prefs";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { holderText, seenText } from "./HeldLibrary";
import { Root, rootMode } from "./Root";
import { createServices, ServicesContext } from "./services";

const session = JSON.stringify({ token: "t", expiresAt: Date.now() + 1e9, emailVerified: true, user: { email: "ana@example.org" } });
const emptyState = { schemaVersion: 3, workspaces: [], folders: [], lists: [], shortcuts: {} };

function mount(handlers: Handlers, init: Record<string, string> = {}) {
  const { host, calls, emit } = fakeHost({
    task_list: () => [], app_get_recent_roots: () => ["/home/ana/Lib"], app_get_last_root: () => null,
    app_documents_dir: () => "/home/ana", ...handlers,
  });
  const kv = memoryKV(init);
  const services = createServices(host, kv);
  render(<ServicesContext.Provider value={services}><Root /></ServicesContext.Provider>);
  return { services, calls, emit, kv };
}

afterEach(cleanup);

describe("root modes", () => {
  it("chooses by session, library and picker", () => {
    expect(rootMode(false, true, false)).toBe("signedOut");
    expect(rootMode(true, false, false)).toBe("picker");
    expect(rootMode(true, true, true)).toBe("picker");
    expect(rootMode(true, true, false)).toBe("workspace");
  });

  it("shows the sign-in screen without a session", () => {
    mount({});
    expect(screen.getByText("Sign in to Orvanta")).toBeTruthy();
    expect(screen.getByText("Sign in with your browser")).toBeTruthy();
  });

  it("signs in with the e-mailed code through http_fetch", async () => {
    const bodies: string[] = [];
    mount({
      http_fetch: (a) => {
        const init = a.init as { body?: string };
        bodies.push(String(a.url));
        if (String(a.url).endsWith("/api/auth/login")) return { ok: true, status: 202, statusText: "Accepted", body: JSON.stringify({ challenge: "c1" }) };
        return { ok: true, status: 200, statusText: "OK", body: JSON.stringify({ token: "tok", email_verified: true, user: { email: JSON.parse(init.body!).code ? "ana@example.org" : "" } }) };
      },
    }, { [key("orvanta-site-url.v1")]: "http://site.test" });
    fireEvent.click(screen.getByText("Use email and password instead"));
    fireEvent.change(document.getElementById("signin-email")!, { target: { value: "ana@example.org" } });
    fireEvent.change(document.getElementById("signin-password")!, { target: { value: "pw" } });
    fireEvent.click(document.getElementById("signin-submit")!);
    await screen.findByText("Enter the sign-in code");
    fireEvent.change(document.getElementById("signin-code")!, { target: { value: " 123456 " } });
    fireEvent.click(document.getElementById("signin-verify")!);
    await screen.findByText("Choose a library");
    expect(bodies).toEqual(["http://site.test/api/auth/login", "http://site.test/api/auth/login/verify"]);
  });

  it("opens a recent library from the picker into the workspace, where a missing command is a readable notice", async () => {
    const { calls } = mount({
      fs_exists: () => true,
      universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
      workspace_subscribe: () => emptyState, app_set_last_root: () => null,
    }, { [key("session.v1")]: session });
    fireEvent.click(await screen.findByText("Lib"));
    await waitFor(() => expect(document.querySelector('[data-root-mode="workspace"]')).toBeTruthy());
    // The page is loaded lazily, which a loaded machine makes slow.
    expect(await screen.findByText(/cannot list the library's documents yet/, {}, { timeout: 15_000 })).toBeTruthy();
    expect(calls.find((c) => c.cmd === "universe_lock_acquire")?.args).toEqual({ rootPath: "/home/ana/Lib", force: false });
  }, 20_000);

  it("asks before opening a library that another program holds; cancelling leaves the picker, confirming forces the lock", async () => {
    const { calls } = mount({
      fs_exists: () => true,
      universe_lock_acquire: (a) => a.force
        ? { acquired: true, holder: null, heartbeatAgeMs: null }
        : { acquired: false, holder: { pid: 42, hostname: "lab-pc", appVersion: "1", acquiredAtMs: 0, heartbeatAtMs: 0 }, heartbeatAgeMs: 12_400 },
      workspace_subscribe: () => emptyState, app_set_last_root: () => null,
    }, { [key("session.v1")]: session });
    fireEvent.click(await screen.findByText("Lib"));
    const dialog = await screen.findByRole("dialog", { name: "This universe looks open elsewhere" });
    expect(dialog.querySelector("#held-text")!.textContent).toBe(
      "Lib is open in \"lab-pc\" (pid 42). It was last seen 12 seconds ago. Opening it in two places at once can silently lose workspace changes and corrupt the search index. Open here anyway?");
    fireEvent.click(screen.getByText("Cancel"));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector('[data-root-mode="picker"]')).toBeTruthy();
    fireEvent.click(await screen.findByText("Lib"));
    fireEvent.click(await screen.findByText("Open anyway"));
    await waitFor(() => expect(document.querySelector('[data-root-mode="workspace"]')).toBeTruthy());
    expect(calls.filter((c) => c.cmd === "universe_lock_acquire").map((c) => c.args.force)).toEqual([false, false, true]);
  });

  it("names another instance when the holder is unknown", () => {
    expect(holderText(null)).toBe("another instance");
    expect(holderText({ pid: 7, hostname: "", appVersion: "", acquiredAtMs: 0, heartbeatAtMs: 0 })).toBe("another instance");
    expect(seenText(1000)).toBe(" It was last seen 1 second ago.");
    expect(seenText(null)).toBe("");
  });

  it("covers everything with the lock screen while the lock is on", async () => {
    mount({ applock_has_passcode: () => true, applock_verify_passcode: (a) => a.passcode === "1234" }, { [key("app-lock-enabled.v1")]: "1" });
    expect(screen.getByText("App locked")).toBeTruthy();
    for (const d of "1235") fireEvent.keyDown(window, { key: d });
    fireEvent.keyDown(window, { key: "Enter" });
    expect(await screen.findByText("Incorrect passcode")).toBeTruthy();
    for (const d of "1234") fireEvent.keyDown(window, { key: d });
    await act(async () => { fireEvent.keyDown(window, { key: "Enter" }); });
    await screen.findByText("Sign in to Orvanta");
  });

  it("a library created in the picker opens with onboarding, whose answers are kept, then the workspace", async () => {
    const made: string[] = [];
    const { kv, calls } = mount({
      fs_exists: (a) => made.includes(a.filePath as string),
      fs_ensure_dir: (a) => void made.push(a.dirPath as string),
      git_init: () => null,
      universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
      workspace_subscribe: () => emptyState, app_set_last_root: () => null,
    }, { [key("session.v1")]: session });
    await screen.findByText("Choose a library");
    fireEvent.click(document.getElementById("picker-create")!);
    fireEvent.change(document.getElementById("create-name")!, { target: { value: "Fresh" } });
    fireEvent.change(document.getElementById("create-parent")!, { target: { value: "/home/ana" } });
    fireEvent.click(document.getElementById("create-submit")!);
    await waitFor(() => expect(document.querySelector('[data-root-mode="onboarding"]')).toBeTruthy());
    expect(screen.getByText("Welcome to your new library")).toBeTruthy();
    fireEvent.click(document.getElementById("onboarding-theme-dark")!);
    fireEvent.click(document.getElementById("onboarding-next")!);
    fireEvent.click(document.getElementById("onboarding-notifications")!);
    await act(async () => { fireEvent.click(document.getElementById("onboarding-finish")!); });
    await waitFor(() => expect(document.querySelector('[data-root-mode="workspace"]')).toBeTruthy());
    expect(kv.getItem(key("theme.v1"))).toBe("dark");
    expect(kv.getItem(key("desktop-notifications.v1"))).toBe("0");
    expect(calls.find((c) => c.cmd === "git_init")?.args).toEqual({ cwd: "/home/ana/Fresh" });
  });

  // Three starts a minute apart; the first two end by the program's quit or by
  // stopping. Only stopped pages make the third reopen on the dashboard.
  it.each([
    { end: "the program's quit", quits: true, notice: false },
    { end: "stopping", quits: false, notice: true },
  ])("starts that ended by $end: the reopened-on-the-dashboard notice shows: $notice", async ({ quits, notice }) => {
    let data: Record<string, string> = {};
    for (let start = 0; start < 3; start++) {
      const { emit, kv, calls } = mount({ crash_report_take_previous: () => null }, data);
      await screen.findByText("Sign in to Orvanta");
      if (start < 2 && quits) emit("app:quitting", null);
      data = Object.fromEntries(kv.data);
      if (start < 2) {
        expect(JSON.parse(data[key("page-health.v1")]).settled).toBe(quits);
        cleanup();
        continue;
      }
      // The notice follows the answer about the previous run's crash.
      await waitFor(() => expect(calls.some((c) => c.cmd === "crash_report_take_previous")).toBe(true));
      await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
    }
    expect(!!screen.queryByText("Reopened on the dashboard")).toBe(notice);
  });

  // The page's own process ended and the page was loaded again (once, or a third
  // time in a row, which makes it reopen on the dashboard): the report comes as
  // the prompt, with what was showing and where the page reopened, and not as
  // the dialog of a previous session that ended.
  it.each([
    { starts: 1, title: "Orvanta's page stopped and had to reload. Report it?", reopened: "the same tab" },
    { starts: 3, title: "Orvanta's page kept stopping, so it reopened on the dashboard. Report it?", reopened: "the dashboard (reload-loop guard)" },
    // Its tabs say it came back on the dashboard, not on the paper it showed: the report says so.
    { starts: 1, title: "Orvanta's page stopped and had to reload. Report it?", reopened: "the dashboard",
      tabs: JSON.stringify({ tabs: [{ id: "d1", kind: "dashboard", entityKey: "main", openedAt: 1 }], activeTabId: "d1" }) },
  ])("a page that lost its process and loaded again ($starts start(s) in a row, reopened on $reopened) offers the report of it", async ({ starts, title, reopened, tabs }) => {
    const report = {
      cause: "webcontent", summary: "Orvanta's page process crashed", signal: null, version: "1.2.3", sessionMinutes: 4, display: "x11",
      details: "Page: window main of Orvanta 1.2.3 (pid 7), loaded …\nVerdict: Orvanta's page process crashed",
    };
    let data: Record<string, string> = { [key("last-screen.v1")]: "paper tab", ...(tabs ? { [key("library-tabs.v1")]: tabs } : {}) };
    for (let start = 1; start <= starts; start++) {
      const last = start === starts;
      const { kv, calls } = mount({ crash_report_take_previous: () => (last ? report : null) }, data);
      await screen.findByText("Sign in to Orvanta");
      if (!last) {
        data = Object.fromEntries(kv.data);
        cleanup();
        continue;
      }
      await waitFor(() => expect(calls.some((c) => c.cmd === "crash_report_take_previous")).toBe(true));
      expect(await screen.findByText(title)).toBeTruthy();
      expect(screen.queryByRole("dialog")).toBeNull();
      expect(screen.queryByText("Reopened on the dashboard")).toBeNull();
      const log = JSON.parse(kv.getItem("pl.errorLog.v1")!) as { entries: { errorName: string; op: string; details: string }[] };
      expect(log.entries[0]).toMatchObject({
        errorName: "NativeCrash", op: "webcontent",
        details: `${report.details}\nShowing when it ended: paper tab\nReopened on: ${reopened}`,
      });
    }
  });

  it("opening an existing library goes straight to the workspace", () => {
    expect(rootMode(true, true, false, false)).toBe("workspace");
    expect(rootMode(true, true, false, true)).toBe("onboarding");
    expect(rootMode(true, true, true, true)).toBe("picker");
    expect(rootMode(false, true, false, true)).toBe("signedOut");
  });
});
