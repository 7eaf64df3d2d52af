import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { key } from "../../formats/prefs";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { createServices, ServicesContext } from "../services";
import { registerShortcuts } from "../shortcuts";
import { passcodeProblem } from "./panes/PrivacySecurity";
import { hostOf } from "./panes/GitAccounts";
import { acceleratorOfPress } from "./panes/KeyboardShortcuts";
import { listedPanes, PANE_ORDER, searchPanes, SETTINGS_PANES, SETTINGS_SECTIONS, type SettingsPane } from "./registry";
import { SettingsDialog } from "./SettingsDialog";

afterEach(cleanup);

const ROOT = "/home/ana/Lib";
const state = { schemaVersion: 3, workspaces: [], folders: [], lists: [], shortcuts: {} };

function mount(handlers: Handlers = {}, opts: { library?: boolean; pane?: string } = {}) {
  const { host, calls, emit } = fakeHost({ task_list: () => [], ...handlers });
  const kv = memoryKV();
  const services = createServices(host, kv);
  if (opts.library) services.library.store.set((s) => ({ ...s, root: ROOT, status: "open", workspace: state as never }));
  const off = registerShortcuts(services);
  services.ui.set((u) => ({ ...u, settings: { open: true, pane: opts.pane ?? null } }));
  render(<ServicesContext.Provider value={services}><SettingsDialog /></ServicesContext.Provider>);
  return { services, calls, emit, kv, off };
}

const nav = () => [...document.querySelectorAll<HTMLElement>("#settings-dialog .settings-group")].map((g) => [
  g.getAttribute("aria-label"), [...g.querySelectorAll("button")].map((b) => b.textContent),
]);

describe("the settings registry", () => {
  const fake = (id: string, title: SettingsPane["title"], extra: Partial<SettingsPane> = {}): SettingsPane =>
    ({ id, title, group: "Application", keywords: "", commands: [], Pane: () => null, ...extra });

  it("lists panes in the dialog's order, leaves out those whose native side is missing, and library panes without a library", () => {
    const panes = [fake("cal", "Calendar"), fake("gen", "General"), fake("ax", "alphaXiv", { commands: ["tts_system_speak"] }),
      fake("uni", "Universe", { group: "Universe", needsLibrary: true })];
    // A build whose native side lacks tts_system_speak: whatever this one lacks.
    const lacking = (commands: readonly string[]) => !commands.includes("tts_system_speak");
    expect(listedPanes(panes, true, lacking).map((p) => p.id)).toEqual(["gen", "uni", "cal"]);
    expect(listedPanes(panes, false, lacking).map((p) => p.id)).toEqual(["gen", "cal"]);
    expect(listedPanes(panes, true).map((p) => p.id)).toEqual(["gen", "ax", "uni", "cal"]);
  });

  it("holds a file for each pane built now, and each title is one of the dialog's", () => {
    const titles = SETTINGS_PANES.map((p) => p.title);
    expect(new Set(titles).size).toBe(titles.length);
    for (const t of titles) expect(PANE_ORDER).toContain(t);
    expect(listedPanes(SETTINGS_PANES, true).map((p) => p.title)).toEqual([
      "General", "Account", "Devices", "Appearance", "Editor", "Git accounts", "OpenReview", "alphaXiv", "Privacy & security", "Universe", "Anomalies", "Integrations", "Maintenance",
      "AI assistant", "Voice & audio", "SSH targets", "Keyboard shortcuts", "Updates", "About", "Dashboard", "Calendar",
    ]);
  });

  it("finds panes by title and by their words", () => {
    const panes = listedPanes(SETTINGS_PANES, true);
    expect(searchPanes(panes, SETTINGS_SECTIONS, "passcode").map((p) => p.title)).toEqual(["Privacy & security"]);
    expect(searchPanes(panes, SETTINGS_SECTIONS, "calend").map((p) => p.title)).toEqual(["Calendar"]);
    expect(searchPanes(panes, SETTINGS_SECTIONS, "")).toHaveLength(panes.length);
    expect(searchPanes(panes, SETTINGS_SECTIONS, "zzqx")).toEqual([]);
  });
});

describe("the settings dialog", () => {
  it("shows the two groups, filters with the search field and opens the first match", async () => {
    mount({}, { library: true });
    expect(nav().map(([g]) => g)).toEqual(["Application", "Universe"]);
    expect(nav()[1][1]).toEqual(["Universe", "Anomalies", "Integrations", "Maintenance"]);
    fireEvent.change(screen.getByPlaceholderText("Search settings…"), { target: { value: "ssh" } });
    expect(nav()).toEqual([["Application", ["SSH targets"]]]);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("SSH targets");
    fireEvent.change(screen.getByPlaceholderText("Search settings…"), { target: { value: "zzqx" } });
    expect(screen.getByText(/No settings match/)).toBeTruthy();
  });

  it("writes a preference, applies it here and tells the other windows after 120 ms", async () => {
    vi.useFakeTimers();
    try {
      const { kv, services } = mount({}, { pane: "appearance" });
      const emitted: unknown[] = [];
      const spy = vi.spyOn(services.host.bridge, "emit").mockImplementation(async (e, p) => { emitted.push([e, p]); });
      fireEvent.change(document.getElementById("settings-theme")!, { target: { value: "dark" } });
      expect(kv.getItem(key("theme.v1"))).toBe("dark");
      expect(document.documentElement.classList.contains("dark")).toBe(true);
      expect(emitted).toEqual([]);
      act(() => { vi.advanceTimersByTime(130); });
      expect(emitted).toEqual([["pl:settings-changed", { from: "main" }]]);
      // The default is stored as no key at all.
      fireEvent.change(document.getElementById("settings-theme")!, { target: { value: "system" } });
      expect(kv.getItem(key("theme.v1"))).toBeNull();
      spy.mockRestore();
    } finally {
      vi.useRealTimers();
    }
  });

  it("re-reads its values when another window changed them", async () => {
    const { kv, emit, services } = mount({}, { pane: "editor" });
    const off = services.broadcast.start();
    const size = () => (document.getElementById("settings-editor-font-size") as HTMLInputElement).value;
    expect(size()).toBe("13");
    kv.setItem(key("editor-font-size.v1"), "18");
    // Its own label is ignored; another window's change is read.
    act(() => emit("pl:settings-changed", { from: "main" }));
    expect(size()).toBe("13");
    act(() => emit("pl:settings-changed", { from: "main-2" }));
    await waitFor(() => expect(size()).toBe("18"));
    off();
  });

  it("sets the app lock's passcode after a matching second entry, with the Part's texts for mistakes", async () => {
    const set: string[] = [];
    const { kv, calls } = mount({ applock_set_passcode: (a) => void set.push(a.passcode as string), applock_set_secure_window: () => null, applock_clear_passcode: () => null }, { pane: "privacy" });
    fireEvent.click(document.getElementById("settings-app-lock")!);
    const type = (a: string, b: string) => {
      fireEvent.change(document.getElementById("settings-passcode")!, { target: { value: a } });
      fireEvent.change(document.getElementById("settings-passcode-again")!, { target: { value: b } });
      fireEvent.click(document.getElementById("settings-passcode-save")!);
    };
    type("12", "12");
    expect(await screen.findByText("Use at least 4 digits.")).toBeTruthy();
    type("1234", "1243");
    expect(await screen.findByText("Passcodes don't match.")).toBeTruthy();
    type("1234", "1234");
    await waitFor(() => expect(kv.getItem(key("app-lock-enabled.v1"))).toBe("1"));
    expect(set).toEqual(["1234"]);
    expect(calls.find((c) => c.cmd === "applock_set_secure_window")?.args).toEqual({ secure: true });
    fireEvent.click(document.getElementById("settings-app-lock")!);
    await waitFor(() => expect(kv.getItem(key("app-lock-enabled.v1"))).toBeNull());
    expect(calls.some((c) => c.cmd === "applock_clear_passcode")).toBe(true);
  });

  it("says so when the keychain refuses the passcode", async () => {
    mount({ applock_set_passcode: () => { throw "keychain locked"; } }, { pane: "privacy" });
    fireEvent.click(document.getElementById("settings-app-lock")!);
    fireEvent.change(document.getElementById("settings-passcode")!, { target: { value: "2468" } });
    fireEvent.change(document.getElementById("settings-passcode-again")!, { target: { value: "2468" } });
    fireEvent.click(document.getElementById("settings-passcode-save")!);
    expect(await screen.findByText("Couldn't save the passcode. Try again.")).toBeTruthy();
  });

  it("keeps a git token in the keychain, lists its host and tests it against a repository", async () => {
    const tokens = new Map<string, string>();
    const { kv, calls } = mount({
      git_credential_set: (a) => void tokens.set(a.host as string, a.token as string),
      git_credential_has: (a) => tokens.has(a.host as string),
      git_credential_test: (a) => ({ ok: a.repoUrl === "https://git.example.org/ana/lib.git", status: 200, message: "Signed in as ana." }),
      git_credential_delete: (a) => void tokens.delete(a.host as string),
    }, { pane: "git-accounts" });
    fireEvent.change(document.getElementById("git-token-host")!, { target: { value: "https://Git.Example.org/ana/lib.git" } });
    fireEvent.change(document.getElementById("git-token-user")!, { target: { value: "ana" } });
    fireEvent.change(document.getElementById("git-token-value")!, { target: { value: "s3cret" } });
    fireEvent.click(document.getElementById("git-token-save")!);
    expect(await screen.findByText(/token saved/)).toBeTruthy();
    expect(tokens.get("git.example.org")).toBe("s3cret");
    // Only the host and the method are kept in the preferences, never the token.
    expect(JSON.parse(kv.getItem(key("git-accounts.v1"))!)).toEqual({ accounts: [{ host: "git.example.org", method: "token", username: "ana" }] });
    fireEvent.change(screen.getByLabelText("Repository to test on git.example.org"), { target: { value: "https://git.example.org/ana/lib.git" } });
    fireEvent.click(screen.getByText("Test"));
    expect(await screen.findByText("Signed in as ana.")).toBeTruthy();
    fireEvent.click(screen.getByText("Remove"));
    await waitFor(() => expect(kv.getItem(key("git-accounts.v1"))).toBeNull());
    expect(calls.filter((c) => c.cmd === "git_credential_delete").map((c) => c.args)).toEqual([{ host: "git.example.org" }]);
  });

  it("reads and writes the library's sync settings", async () => {
    const saved: unknown[] = [];
    const settings = { openalex: { api_key: "", polite_mailto: "" }, git_autocommit: { enabled: true, pull: true, push: true, interval_minutes: 5, commit_message: "" },
      zotero: {}, semantic_scholar: { api_key: "" }, epo: {}, ocr_scanned_pdfs: false, readme_index: true, obsidian_export: {} };
    mount({
      universe_settings_get: () => settings, universe_settings_set: (a) => void saved.push((a.args as { settings: unknown }).settings),
      universe_git_sync_status: () => ({ isGit: true, state: "inSync", paused: false, remoteUrl: "https://git.example.org/ana/lib.git", lastCommitAt: null, lastPullAt: null, lastError: null }),
    }, { library: true, pane: "universe" });
    fireEvent.click(await screen.findByLabelText("Send this device's changes"));
    await waitFor(() => expect(saved).toEqual([{ git_autocommit: { push: false } }]));
    expect(screen.getByText("In step with the remote")).toBeTruthy();
    expect((document.getElementById("settings-remote") as HTMLInputElement).value).toBe("https://git.example.org/ana/lib.git");
  });

  describe("the library's sync", () => {
    const settingsWith = (enabled: boolean) => ({ openalex: { api_key: "", polite_mailto: "" },
      git_autocommit: { enabled, pull: true, push: true, interval_minutes: 5, commit_message: "" },
      zotero: {}, semantic_scholar: { api_key: "" }, epo: {}, ocr_scanned_pdfs: false, readme_index: true, obsidian_export: {} });
    const notGit = { isGit: false, state: "noUpstream", paused: false, remoteUrl: null as string | null, lastCommitAt: null, lastPullAt: null, lastError: null as string | null };
    const inGit = { ...notGit, isGit: true, remoteUrl: "https://git.example.org/ana/lib.git" };

    it("says why Sync now is off, for each reason", async () => {
      const cases = [
        { status: notGit, enabled: true, why: "The library is not a git repository yet." },
        { status: inGit, enabled: false, why: "Switch on \u201cSync in the background\u201d to sync." },
      ];
      for (const c of cases) {
        mount({ universe_settings_get: () => settingsWith(c.enabled), universe_git_sync_status: () => c.status }, { library: true, pane: "universe" });
        await screen.findByLabelText("Sync in the background");
        await waitFor(() => expect(document.getElementById("settings-sync-now-why")?.textContent).toBe(c.why));
        expect((document.getElementById("settings-sync-now") as HTMLButtonElement).disabled).toBe(true);
        expect(document.getElementById("settings-sync-now")!.getAttribute("aria-describedby")).toBe("settings-sync-now-why");
        cleanup();
      }
    });

    it("offers to set up git in a library that is not a repository, and then keeps the remote typed", async () => {
      let status = notGit;
      const { calls } = mount({
        universe_settings_get: () => settingsWith(false), universe_git_sync_status: () => status,
        git_init: () => { status = { ...notGit, isGit: true }; return null; },
        universe_git_set_remote: (a) => { status = { ...status, remoteUrl: (a.args as { url: string }).url }; return {}; },
      }, { library: true, pane: "universe" });
      await screen.findByText("The library is not a git repository yet: there is nothing to commit or sync.");
      expect(screen.queryByText(/The library is a git repository/)).toBeNull();
      expect(screen.queryByText("Not a git repository")).toBeNull();
      fireEvent.change(document.getElementById("settings-remote")!, { target: { value: "https://git.example.org/ana/lib.git" } });
      fireEvent.click(screen.getByRole("button", { name: "Save" }));
      expect((await screen.findByRole("alert")).textContent).toBe("The library is not a git repository yet, so it has no remote to save. Set up git here first.");
      expect(calls.some((c) => c.cmd === "universe_git_set_remote")).toBe(false);
      fireEvent.click(screen.getByRole("button", { name: "Set up git here" }));
      await waitFor(() => expect(screen.getByText(/The library is a git repository/)).toBeTruthy());
      expect(calls.filter((c) => c.cmd === "git_init").map((c) => c.args)).toEqual([{ cwd: ROOT }]);
      expect(calls.filter((c) => c.cmd === "universe_git_set_remote").map((c) => c.args))
        .toEqual([{ args: { rootPath: ROOT, name: "origin", url: "https://git.example.org/ana/lib.git" } }]);
      expect(screen.queryByRole("alert")).toBeNull();
    });

    it("takes a repository on this computer as the remote through its folder dialog, and says a refusal in the program's words", async () => {
      let status = inGit;
      const typedRefusal = "The folder /home/ana/lib.git on this computer is used as a repository only once it is picked with \u201cChoose folder\u2026\u201d or is a library; otherwise give an https:// or ssh:// address.";
      const { calls } = mount({
        universe_settings_get: () => settingsWith(true), universe_git_sync_status: () => status,
        dialog_select_repository: () => "/home/ana/shared/lib.git",
        universe_git_set_remote: (a) => {
          const url = (a.args as { url: string }).url;
          if (url === "/home/ana/lib.git") throw typedRefusal;
          status = { ...status, remoteUrl: url };
          return {};
        },
      }, { library: true, pane: "universe" });
      await screen.findByLabelText("Sync in the background");
      fireEvent.change(document.getElementById("settings-remote")!, { target: { value: "/home/ana/lib.git" } });
      fireEvent.click(screen.getByRole("button", { name: "Save" }));
      expect((await screen.findByRole("alert")).textContent).toBe(typedRefusal);
      fireEvent.click(screen.getByRole("button", { name: "Choose folder…" }));
      await waitFor(() => expect((document.getElementById("settings-remote") as HTMLInputElement).value).toBe("/home/ana/shared/lib.git"));
      expect(calls.filter((c) => c.cmd === "universe_git_set_remote").map((c) => (c.args as { args: { url: string } }).args.url))
        .toEqual(["/home/ana/lib.git", "/home/ana/shared/lib.git"]);
      expect(screen.queryByRole("alert")).toBeNull();
      expect(calls.some((c) => c.cmd === "dialog_select_folder")).toBe(false);
    });

    it("names the branch and the remotes of the library's repository", async () => {
      const detected = { isGitRepo: true, hasRemote: true, hasUpstream: true, branch: "main", remoteName: "origin",
        remoteUrl: "https://git.example.org/ana/lib.git", remotes: [{ name: "origin", url: "https://git.example.org/ana/lib.git" }, { name: "backup", url: "/mnt/lib.git" }] };
      const cases = [
        { info: detected, line: "On branch main, sends to origin · other remotes: backup" },
        { info: { ...detected, hasUpstream: false, remotes: detected.remotes.slice(0, 1) }, line: "On branch main, not yet sent to origin" },
        { info: { ...detected, hasRemote: false, hasUpstream: false, remoteName: "", remoteUrl: "", remotes: [] }, line: "On branch main" },
      ];
      for (const c of cases) {
        const { calls } = mount({ universe_settings_get: () => settingsWith(true), universe_git_sync_status: () => inGit, universe_git_detect: () => c.info },
          { library: true, pane: "universe" });
        await waitFor(() => expect(document.getElementById("sync-branch")?.textContent).toBe(c.line));
        expect(calls.find((x) => x.cmd === "universe_git_detect")?.args).toEqual({ args: { rootPath: ROOT } });
        cleanup();
      }
    });

    it("reads the branch line again with the state after a sync, so the two never disagree", async () => {
      const unborn = { isGitRepo: true, hasRemote: true, hasUpstream: false, branch: null as string | null, remoteName: "origin",
        remoteUrl: "https://git.example.org/ana/lib.git", remotes: [{ name: "origin", url: "https://git.example.org/ana/lib.git" }] };
      let status = { ...inGit, state: "noUpstream" };
      let info = unborn;
      const { emit } = mount({ universe_settings_get: () => settingsWith(true), universe_git_sync_status: () => status, universe_git_detect: () => info },
        { library: true, pane: "universe" });
      await waitFor(() => expect(document.getElementById("sync-branch")?.textContent).toBe("No branch checked out, not yet sent to origin"));
      status = { ...inGit, state: "inSync" };
      info = { ...unborn, branch: "main", hasUpstream: true };
      act(() => emit("universe:autocommit", { rootPath: ROOT, kind: "pushed" }));
      await waitFor(() => expect(document.getElementById("sync-status")?.textContent).toContain("In step with the remote"));
      await waitFor(() => expect(document.getElementById("sync-branch")?.textContent).toBe("On branch main, sends to origin"));
    });

    it("never says synced beside a state that has changes to send", async () => {
      const detected = { isGitRepo: true, hasRemote: true, hasUpstream: true, branch: "main", remoteName: "origin",
        remoteUrl: "https://git.example.org/ana/lib.git", remotes: [{ name: "origin", url: "https://git.example.org/ana/lib.git" }] };
      mount({ universe_settings_get: () => settingsWith(true), universe_git_sync_status: () => ({ ...inGit, state: "ahead" }), universe_git_detect: () => detected },
        { library: true, pane: "universe" });
      await waitFor(() => expect(document.getElementById("sync-status")?.textContent).toContain("Has changes to send"));
      expect(document.getElementById("sync-status")?.textContent).not.toMatch(/synced/);
    });

    it("shows why the last sync failed beside the sync controls", async () => {
      mount({
        universe_settings_get: () => settingsWith(true),
        universe_git_sync_status: () => ({ ...inGit, state: "ahead", lastError: "The remote at git.example.org asks for a sign-in: save a token for git.example.org in Settings \u25b8 Git accounts." }),
        universe_git_autocommit_now: () => { throw "Couldn't reach the remote at git.example.org."; },
      }, { library: true, pane: "universe" });
      expect((await screen.findByText(/asks for a sign-in/)).id).toBe("sync-last-error");
      fireEvent.click(screen.getByRole("button", { name: "Sync now" }));
      const alert = await screen.findByRole("alert");
      expect(alert.textContent).toBe("Sync failed: Couldn't reach the remote at git.example.org.");
      expect(alert.closest("section")?.getAttribute("aria-label")).toBe("Sync with git");
    });
  });

  it("records a new shortcut into the library's workspace state, and leaves the registry still meanwhile", async () => {
    const mutations: unknown[] = [];
    const { services } = mount({ workspace_mutate: (a) => { mutations.push(a.action); return { ...state, shortcuts: { "app.settings": "CmdOrCtrl+Alt+K" } }; } }, { library: true, pane: "shortcuts" });
    const row = document.querySelector('[data-action="app.settings"]')!;
    fireEvent.click(row.querySelector("button")!);
    expect(services.shortcuts.suspended).toBe(true);
    fireEvent.keyDown(window, { key: "k", code: "KeyK", ctrlKey: true, altKey: true });
    await waitFor(() => expect(mutations).toEqual([{ type: "setShortcutBinding", action: "app.settings", accelerator: "CmdOrCtrl+Alt+K" }]));
    expect(services.shortcuts.suspended).toBe(false);
    await waitFor(() => expect(services.shortcuts.bindings["app.settings"]).toBe("CmdOrCtrl+Alt+K"));
  });

  it("closes with Escape", () => {
    const { services } = mount();
    fireEvent.keyDown(document.getElementById("settings-dialog")!, { key: "Escape" });
    expect(services.ui.get().settings.open).toBe(false);
  });
});

describe("settings helpers", () => {
  it.each([
    ["12", "12", "Use at least 4 digits."], ["12a4", "12a4", "Use at least 4 digits."], ["1234", "4321", "Passcodes don't match."], ["123456", "123456", null],
  ])("passcode %s / %s", (a, b, problem) => expect(passcodeProblem(a, b)).toBe(problem));

  it.each([
    ["https://git.example.org/ana/lib.git", "git.example.org"], ["git@Host.org:team/repo.git", "host.org"], ["gitlab.com", "gitlab.com"],
    ["ssh://git@example.org:2222/x.git", "example.org"], ["127.0.0.1:8443", "127.0.0.1"],
  ])("the host of %s", (text, host) => expect(hostOf(text)).toBe(host));

  it("writes key presses as accelerators", () => {
    const press = (o: Partial<KeyboardEvent>) => ({ key: "", code: "", altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...o });
    expect(acceleratorOfPress(press({ key: "K", code: "KeyK", ctrlKey: true, shiftKey: true }), false)).toBe("CmdOrCtrl+Shift+K");
    expect(acceleratorOfPress(press({ key: "ArrowRight", code: "ArrowRight", metaKey: true }), true)).toBe("CmdOrCtrl+Right");
    expect(acceleratorOfPress(press({ key: "Control", code: "ControlLeft", ctrlKey: true }), false)).toBeNull();
  });
});

describe("the tab limit", () => {
  it("is the preference, and at most 6 on a small touch screen", async () => {
    const { mountLimit } = await import("../services");
    const kv = memoryKV({ [key("max-mounted-tabs.v1")]: "20" });
    expect(mountLimit(kv, { coarse: false, shortSide: 500 })).toBe(20);
    expect(mountLimit(kv, { coarse: true, shortSide: 767 })).toBe(6);
    expect(mountLimit(kv, { coarse: true, shortSide: 768 })).toBe(20);
    expect(mountLimit(memoryKV({ [key("max-mounted-tabs.v1")]: "3" }), { coarse: true, shortSide: 400 })).toBe(3);
  });
});

describe("sections of a pane", () => {
  it("shows the duplicate groups under Maintenance and opens one", async () => {
    const { services } = mount({
      universe_disk_usage: () => ({ contentBytes: 2048, historyBytes: 0, files: 3, complete: true }),
      universe_stats_get: (a: Record<string, unknown>) => ((a.args as { rootPath: string }).rootPath ? { total_bytes: 10 * 1024 * 1024, file_count: 1204, dir_count: 1, truncated: true } : null),
      library_find_duplicates: () => [{ papers: [{ id: "p1", title: "Attention", folderPath: "/x/p1", year: 2017, firstAuthor: "A. Vaswani" }, { id: "p9", title: "Attention!", folderPath: "/x/p9", year: null, firstAuthor: null }] }],
    }, { library: true, pane: "maintenance" });
    expect(searchPanes(listedPanes(SETTINGS_PANES, true), SETTINGS_SECTIONS, "duplicate").map((p) => p.title)).toEqual(["Maintenance"]);
    fireEvent.click(screen.getByText("Find duplicates"));
    expect(await screen.findByText("1 group")).toBeTruthy();
    expect(screen.getByText("2.0 KB in 3 files, and 0 B of git history.")).toBeTruthy();
    expect(document.getElementById("settings-tree-stats")!.textContent).toBe("The whole folder, with the index and git's own files: 10.0 MB in 1,204 files and 1 folder (counting stopped early).");
    fireEvent.click(screen.getAllByText("Open")[1]);
    expect(services.tabs.active()).toMatchObject({ kind: "paper", entityKey: "p9" });
    expect(services.ui.get().settings.open).toBe(false);
  });
});

describe("the Anomalies pane", () => {
  it("lists the author anomalies by kind and merges, deletes or opens as each kind allows", async () => {
    const calls: [string, unknown][] = [];
    let found = [
      { kind: "ambiguous-name", authorIds: ["a1", "a2", "a3"], displayName: "Ada Byron", detail: "3 records share this name; 2 have ORCID/OpenAlex, the rest are name-only." },
      { kind: "orphan-orcid", authorIds: ["o1"], displayName: "Bo Chen", detail: "ORCID 0000-0001 with no paper." },
      { kind: "mixed-sources", authorIds: ["p7"], displayName: "Graph kernels", detail: "2 identified and 1 name-only authors." },
    ];
    const { services } = mount({
      author_anomalies: () => found,
      author_merge: (a: Record<string, unknown>) => { calls.push(["merge", a.args]); return null; },
      author_delete: (a: Record<string, unknown>) => { calls.push(["delete", a.args]); return null; },
    }, { library: true, pane: "anomalies" });
    expect(await screen.findByText("Ambiguous names")).toBeTruthy();
    found = found.slice(1);
    fireEvent.click(screen.getByText("Merge 3 profiles"));
    await waitFor(() => expect(screen.queryByText("Ambiguous names")).toBeNull());
    expect(calls).toEqual([["merge", { rootPath: ROOT, keepId: "a1", mergeId: "a2" }], ["merge", { rootPath: ROOT, keepId: "a1", mergeId: "a3" }]]);
    fireEvent.click(screen.getByText("Delete profile"));
    await waitFor(() => expect(calls.at(-1)).toEqual(["delete", { rootPath: ROOT, authorId: "o1" }]));
    fireEvent.click(screen.getByText("Open"));
    expect(services.tabs.active()).toMatchObject({ kind: "paper", entityKey: "p7" });
  });
});
