import { describe, expect, it } from "vitest";
import { COMMAND_NAMES, DIRECT_COMMANDS } from "./commandNames";
import { camelCase, createCommandClient } from "./commands";
import { Bridge, CALL_EVENT } from "./transport";

describe("command client", () => {
  it("has one camelCase method per command except the five that move raw bytes", () => {
    const client = createCommandClient(new Bridge(new EventTarget())) as unknown as Record<string, unknown>;
    // No name twice, and every name that is not a raw-bytes one becomes a method.
    expect(new Set(COMMAND_NAMES).size).toBe(COMMAND_NAMES.length);
    expect(Object.keys(client)).toHaveLength(COMMAND_NAMES.length - DIRECT_COMMANDS.length);
    expect(client.mcpPort).toBeTypeOf("function");
    expect(typeof client.papersList).toBe("function");
    expect(typeof client.universeGitAutocommitNow).toBe("function");
    expect(client.fsReadBinary).toBeUndefined();
    expect(Object.isFrozen(client)).toBe(true);
  });

  it("calls the native command by its exact snake_case name", () => {
    const target = new EventTarget();
    const sent: string[] = [];
    target.addEventListener(CALL_EVENT, (e) => sent.push(JSON.parse((e as CustomEvent<string>).detail).cmd));
    const client = createCommandClient(new Bridge(target));
    void client.windowTakeFresh();
    void client.fsListDirTree({ rootPath: "/r", opts: {} });
    expect(sent).toEqual(["window_take_fresh", "fs_list_dir_tree"]);
  });

  it.each([
    ["papers_list", "papersList"],
    ["app_open_seeded_window", "appOpenSeededWindow"],
    ["stt_model_download_cancel", "sttModelDownloadCancel"],
    ["universe_git_reset_to_remote", "universeGitResetToRemote"],
  ])("%s is %s", (name, method) => {
    expect(camelCase(name)).toBe(method);
  });
});
