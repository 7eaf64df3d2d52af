import { describe, expect, it } from "vitest";
import { createServices } from "./services";
import { memoryKV } from "../lib/memoryKV";
import { writePref } from "../formats/prefs";
import { fakeHost } from "../testing/fakeHost";

const WORKSPACE = { schemaVersion: 1, workspaces: [], folders: [], lists: [], shortcuts: {} };

describe("the opening of a library", () => {
  it("is reported as workspace_opened with the number of spaces, when the user allowed analytics", async () => {
    for (const consent of ["granted", "denied"] as const) {
      const kv = memoryKV();
      writePref(kv, "analyticsConsent", consent);
      const { host, calls } = fakeHost({
        fs_exists: () => true, universe_lock_acquire: () => ({ acquired: true, holder: null, heartbeatAgeMs: null }),
        workspace_subscribe: () => ({ ...WORKSPACE, workspaces: [{ id: "w1" }, { id: "w2" }] }),
        app_set_last_root: () => null, app_get_recent_roots: () => [], menu_set_universe_state: () => null, menu_refresh_recent: () => null,
        analytics_emit: () => null, task_list: () => [],
      });
      const services = createServices(host, kv);
      expect(await services.library.open("/home/ana/papers")).toBe(true);
      const sent = calls.filter((c) => c.cmd === "analytics_emit").map((c) => c.args.args);
      if (consent === "granted") expect(sent).toContainEqual({ eventType: "workspace_opened", props: { spaces: 2 } });
      else expect(sent.filter((e) => (e as { eventType: string }).eventType === "workspace_opened")).toEqual([]);
    }
  });
});
