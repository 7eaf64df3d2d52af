import { describe, expect, it } from "vitest";
import { api } from "../bridge/api";
import { CHANNEL_EVENT } from "../bridge/transport";
import { fakeHost } from "../testing/fakeHost";
import { destSubpathProblem, groupIssues, NoteImportStore } from "./noteImport";
import { TasksStore } from "./tasks";

const RESULT = {
  jobId: 3, importedNotes: 2, mergedNotes: 1, copiedAttachments: 1, skipped: 1, destPath: "/lib/notes/Vault",
  issues: [
    { kind: "unresolved_wikilink", source: "a.md", detail: "could not resolve `[[x]]`" },
    { kind: "read_error", source: "b.md", detail: "bad" },
    { kind: "unresolved_wikilink", source: "c.md", detail: "could not resolve `[[y]]`" },
  ],
};

describe("note imports", () => {
  it("sends the request with a channel, follows its progress and keeps the answer", async () => {
    let channelId = "";
    const { host, calls, target } = fakeHost({
      obsidian_import: (args) => {
        channelId = String(args.channel);
        return RESULT;
      },
    });
    const store = new NoteImportStore(host, api(host), null);
    const seen: string[] = [];
    const off = store.runs.obsidian.subscribe(() => { const p = store.runs.obsidian.get().progress; if (p) seen.push(`${p.phase}:${p.completed}/${p.total}`); });
    const running = store.importObsidian({
      vaultPath: "/v", rootPath: "/lib", destSubpath: null,
      options: { convertWikilinks: true, copyAttachments: true, convertCalloutsAndMath: true, stripComments: true, mergeIntoPapers: false },
    });
    expect(store.runs.obsidian.get().running).toBe(true);
    const id = Number(channelId.split(":")[1]);
    for (const [index, message] of [{ jobId: 3, phase: "scan", completed: 0, total: 0, currentPath: null }, { jobId: 3, phase: "transform", completed: 1, total: 2, currentPath: "a.md" }].entries()) {
      target.dispatchEvent(new CustomEvent(CHANNEL_EVENT, { detail: JSON.stringify({ id, index, message }) }));
    }
    expect(await running).toEqual(RESULT);
    expect(calls[0].cmd).toBe("obsidian_import");
    expect((calls[0].args.args as Record<string, unknown>).vaultPath).toBe("/v");
    expect(store.runs.obsidian.get()).toMatchObject({ running: false, result: RESULT, error: null });
    expect(store.runs.notion.get().running).toBe(false);
    expect(seen).toContain("transform:1/2");
    off();
  });

  it("shows the native side's refusal and lets a new run start", async () => {
    const { host } = fakeHost({ notion_import: () => { throw "destSubpath must name folders below the notes folder"; } });
    const store = new NoteImportStore(host, api(host), null);
    const args = { exportPath: "/e.zip", rootPath: "/lib", destSubpath: "../x", options: { stripTitleH1: true, parseProperties: true, copyAttachments: true, mergeIntoPapers: false } };
    expect(await store.importNotion(args)).toBeNull();
    expect(store.runs.notion.get().error).toMatch(/destSubpath/);
    expect(store.runs.notion.get().running).toBe(false);
  });

  it("cancels the running import through its own task", async () => {
    const { host, calls, emit } = fakeHost({
      task_list: () => [],
      task_cancel: () => true,
    });
    const tasks = new TasksStore(host, api(host));
    tasks.start();
    const store = new NoteImportStore(host, api(host), tasks);
    emit("task:update", { id: "other", kind: "import.notion", label: "x", status: "running", startedAt: 1, cancellable: true, meta: { jobId: 1 } });
    emit("task:update", { id: "mine", kind: "import.obsidian", label: "x", status: "running", startedAt: 1, cancellable: true, meta: { jobId: 1 } });
    await store.cancel("obsidian");
    expect(calls.filter((c) => c.cmd === "task_cancel").map((c) => c.args.id)).toEqual(["mine"]);
  });

  it("groups issues by kind and checks the sub-folder as the native side will", () => {
    expect(groupIssues(RESULT.issues).map((g) => [g.kind, g.items.length])).toEqual([["unresolved_wikilink", 2], ["read_error", 1]]);
    expect(destSubpathProblem("")).toBeNull();
    expect(destSubpathProblem("Archive/2024")).toBeNull();
    expect(destSubpathProblem("Archive/2024/")).toBeNull();
    expect(destSubpathProblem("/abs")).not.toBeNull();
    expect(destSubpathProblem("a/../b")).not.toBeNull();
    expect(destSubpathProblem("a//b")).not.toBeNull();
  });
});
