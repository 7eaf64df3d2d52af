import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { createServices } from "./services";
import { openSeededSpace, takeSeed } from "./seededSpace";

describe("a seeded space", () => {
  it("becomes the first widget of a new temporary space once the workspace is hydrated, and the key goes", () => {
    const kv = memoryKV({ "pl:seed-temp-space::main": JSON.stringify({ type: "web", title: "Docs", config: { url: "https://example.org/" } }) });
    const { host } = fakeHost({ task_list: () => [] });
    const s = createServices(host, kv);
    const off = openSeededSpace(s);
    expect(s.tabs.store.get().tabs).toEqual([]);
    s.library.store.set((l) => ({ ...l, root: "/lib", workspace: { schemaVersion: 3, workspaces: [], folders: [], lists: [], shortcuts: {} } as never }));
    const tab = s.tabs.active()!;
    expect(tab.kind).toBe("space");
    expect(tab.entityKey).toMatch(/^temp-space:\/\//);
    const split = s.tabs.splits.get()[tab.entityKey.slice("temp-space://".length)];
    expect(split.widgets).toMatchObject([{ type: "web", title: "Docs", config: { url: "https://example.org/" } }]);
    expect(kv.getItem("pl:seed-temp-space::main")).toBeNull();
    off();
  });

  it("ignores a seed for another window and a damaged one", () => {
    const kv = memoryKV({ "pl:seed-temp-space::main-2": "{}", "pl:seed-temp-space::main": "{nope" });
    expect(takeSeed(kv, "main")).toBeNull();
    expect(kv.getItem("pl:seed-temp-space::main")).toBeNull();
    expect(kv.getItem("pl:seed-temp-space::main-2")).toBe("{}");
  });
});
