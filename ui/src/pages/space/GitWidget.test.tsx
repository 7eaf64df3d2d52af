import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { CHANNEL_EVENT } from "../../bridge/transport";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import { GitWidget } from "./GitWidget";

afterEach(cleanup);

const out = (stdout = "", exitCode = 0) => ({ stdout, stderr: "", exitCode, gitMissing: false });

describe("the git widget", () => {
  it("shows what git says of a folder another user owns, and trusts it only when asked", async () => {
    let channel = "";
    let subscribed = 0;
    const trusted: string[] = [];
    const { host } = fakeHost({
      git_repo_discover: () => ({ isRepo: true, prefix: "", gitMissing: false }),
      git_status_subscribe: (a: Record<string, unknown>) => { channel = String(a.channel); subscribed += 1; return subscribed; },
      git_status_refresh: () => null,
      git_status_unsubscribe: () => null,
      git_exec: () => out(),
      git_safe_directory_add: (a: Record<string, unknown>) => { trusted.push(String(a.path)); return null; },
      task_list: () => [],
    });
    const target = (host.bridge as unknown as { target: EventTarget }).target;
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/srv/shared lib", status: "open" }));
    render(<ServicesContext.Provider value={services}><GitWidget rootPath={null} pushAfterCommit={false} onConfig={() => {}} /></ServicesContext.Provider>);
    await waitFor(() => expect(channel).toMatch(/^__CHANNEL__:\d+$/));
    const said = "fatal: detected dubious ownership in repository at '/srv/shared lib'\nTo add an exception for this directory, call:";
    act(() => {
      (target ?? document).dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id: Number(channel.split(":")[1]), index: 0, message: { ok: false, raw: "", stderr: said, exitCode: 128, notRepo: false, gitMissing: false } }) }));
    });
    const offer = await screen.findByRole("button", { name: "Trust this folder" });
    expect(document.getElementById("git-untrusted")!.textContent).toContain("detected dubious ownership in repository at '/srv/shared lib'");
    expect(trusted).toEqual([]);
    fireEvent.click(offer);
    await waitFor(() => expect(trusted).toEqual(["/srv/shared lib"]));
    await waitFor(() => expect(subscribed).toBe(2));
    expect(screen.queryByRole("button", { name: "Trust this folder" })).toBeNull();
  });

  it("shows the status the subscription sends, stages a file, commits and pushes after committing", async () => {
    let channel = "";
    const execs: string[][] = [];
    const pushes: string[] = [];
    const { host } = fakeHost({
      git_repo_discover: () => ({ isRepo: true, prefix: "", gitMissing: false }),
      git_status_subscribe: (a: Record<string, unknown>) => { channel = String(a.channel); return 7; },
      git_status_refresh: () => null,
      git_status_unsubscribe: () => null,
      git_exec: (a: Record<string, unknown>) => { const args = a.args as string[]; execs.push(args); return out(args[0] === "log" ? "abc1234 First commit\ndef5678 Second" : ""); },
      git_push: (a: Record<string, unknown>) => { pushes.push(String(a.cwd)); return out(); },
      task_list: () => [],
    });
    const target = (host.bridge as unknown as { target: EventTarget }).target;
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    render(<ServicesContext.Provider value={services}><GitWidget rootPath={null} pushAfterCommit onConfig={() => {}} /></ServicesContext.Provider>);
    await waitFor(() => expect(channel).toMatch(/^__CHANNEL__:\d+$/));
    const send = (raw: string, index: number) => act(() => {
      (target ?? document).dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id: Number(channel.split(":")[1]), index, message: { ok: true, raw, stderr: "", exitCode: 0, notRepo: false, gitMissing: false } }) }));
    });
    send("## main...origin/main [ahead 1]\n M notes/Plan.md\n?? notes/New.md\n", 0);
    await screen.findByText("notes/Plan.md");
    expect(screen.getByText("1 to push")).toBeTruthy();
    expect(await screen.findByText("First commit")).toBeTruthy();
    fireEvent.click(screen.getAllByRole("button", { name: "Stage" })[0]);
    await waitFor(() => expect(execs).toContainEqual(["add", "--", "notes/Plan.md"]));
    send("## main...origin/main [ahead 1]\nM  notes/Plan.md\n?? notes/New.md\n", 1);
    await screen.findByRole("button", { name: "Unstage" });
    fireEvent.change(screen.getByLabelText("Commit message"), { target: { value: "Plan the week" } });
    fireEvent.click(screen.getByRole("button", { name: "Commit" }));
    await waitFor(() => expect(execs).toContainEqual(["commit", "-m", "Plan the week"]));
    await waitFor(() => expect(pushes).toEqual(["/lib"]));
    expect(await screen.findByText("Committed and pushed.")).toBeTruthy();
  });

  it("shows a changed file as the last commit holds it, or git's reason why not", async () => {
    let channel = "";
    const shown: Record<string, unknown>[] = [];
    const { host } = fakeHost({
      git_repo_discover: () => ({ isRepo: true, prefix: "", gitMissing: false }),
      git_status_subscribe: (a: Record<string, unknown>) => { channel = String(a.channel); return 7; },
      git_status_refresh: () => null,
      git_status_unsubscribe: () => null,
      git_exec: () => out(),
      git_show_head: (a: Record<string, unknown>) => {
        shown.push(a);
        return a.path === "notes/Plan.md" ? out("# Plan\n\nMonday: read.\n") : { ...out("", 128), stderr: "fatal: path 'notes/Gone.md' exists on disk, but not in 'HEAD'" };
      },
      task_list: () => [],
    });
    const target = (host.bridge as unknown as { target: EventTarget }).target;
    const services = createServices(host, memoryKV());
    services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
    render(<ServicesContext.Provider value={services}><GitWidget rootPath={null} pushAfterCommit={false} onConfig={() => {}} /></ServicesContext.Provider>);
    await waitFor(() => expect(channel).toMatch(/^__CHANNEL__:\d+$/));
    act(() => {
      (target ?? document).dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id: Number(channel.split(":")[1]), index: 0,
        message: { ok: true, raw: "## main\n M notes/Plan.md\n M notes/Gone.md\n?? notes/New.md\n", stderr: "", exitCode: 0, notRepo: false, gitMissing: false } }) }));
    });
    await screen.findByText("notes/Plan.md");
    // A new file has no committed version to show.
    expect(screen.getAllByRole("button", { name: "Committed" })).toHaveLength(2);
    fireEvent.click(screen.getAllByRole("button", { name: "Committed" })[0]);
    await waitFor(() => expect(document.querySelector(".git-committed-text")?.textContent).toBe("# Plan\n\nMonday: read.\n"));
    expect(shown[0]).toEqual({ cwd: "/lib", path: "notes/Plan.md" });
    fireEvent.click(screen.getAllByRole("button", { name: "Committed" })[1]);
    expect((await screen.findByRole("alert")).textContent).toBe("fatal: path 'notes/Gone.md' exists on disk, but not in 'HEAD'");
    fireEvent.click(screen.getByRole("button", { name: "Close the committed version" }));
    expect(document.querySelector(".git-committed")).toBeNull();
  });

  it("says so for a folder that is no repository", async () => {
    const { host } = fakeHost({ git_repo_discover: () => ({ isRepo: false, prefix: "", gitMissing: false }), task_list: () => [] });
    const services = createServices(host, memoryKV());
    render(<ServicesContext.Provider value={services}><GitWidget rootPath="/elsewhere" pushAfterCommit={false} /></ServicesContext.Provider>);
    expect(await screen.findByText("This folder isn't a git repository.")).toBeTruthy();
  });
});
