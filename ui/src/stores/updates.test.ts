import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { CHECK_EVERY_MS, FIRST_CHECK_MS, UPDATE_AUTO_KEY, UPDATE_LAST_CHECK_KEY, UPDATE_SERVER_KEY, UpdatesStore, type UpdateInfo, type UpdateNotice } from "./updates";

const RELEASE: UpdateInfo = { version: "2.0.0", currentVersion: "1.1.117", downloaded: false };

function setup(endpoint: string | null, answer: () => Promise<UpdateInfo | null>) {
  const kv = memoryKV(endpoint ? { [UPDATE_SERVER_KEY]: endpoint } : {});
  const check = vi.fn(answer);
  const notices: UpdateNotice[] = [];
  const u = new UpdatesStore(kv, check, (n) => notices.push(n));
  return { u, check, notices, kv };
}

describe("update timer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("checks 30 s after start and then every 30 minutes, against the setting's address", async () => {
    const { u, check } = setup(" http://127.0.0.1:9/feed.json ", async () => null);
    const stop = u.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS - 1);
    expect(check).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(check).toHaveBeenCalledWith("http://127.0.0.1:9/feed.json");
    await vi.advanceTimersByTimeAsync(2 * CHECK_EVERY_MS);
    expect(check).toHaveBeenCalledTimes(3);
    stop();
    await vi.advanceTimersByTimeAsync(CHECK_EVERY_MS);
    expect(check).toHaveBeenCalledTimes(3);
  });

  it("a start soon after a check waits out the 30 minutes; with the setting off nothing is asked by itself", async () => {
    const kv = memoryKV({ [UPDATE_SERVER_KEY]: "https://fake/feed", [UPDATE_LAST_CHECK_KEY]: String(1_000_000 - 10 * 60_000) });
    const check = vi.fn(async () => null);
    const u = new UpdatesStore(kv, check, () => {}, () => 1_000_000);
    const stop = u.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS);
    expect(check).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(20 * 60_000);
    expect(check).toHaveBeenCalledTimes(1);
    expect(kv.getItem(UPDATE_LAST_CHECK_KEY)).toBe("1000000");
    stop();
    u.setAutoCheck(false);
    expect(kv.getItem(UPDATE_AUTO_KEY)).toBe("off");
    const off = new UpdatesStore(kv, check, () => {}, () => 5_000_000_000);
    off.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + 3 * CHECK_EVERY_MS);
    expect(check).toHaveBeenCalledTimes(1);
    await off.run(false);  // the user's own check still runs
    expect(check).toHaveBeenCalledTimes(2);
    off.stop();
  });

  it("asks nothing while no address is set", async () => {
    const { u, check, notices } = setup(null, async () => null);
    u.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + CHECK_EVERY_MS);
    expect(check).not.toHaveBeenCalled();
    expect(notices).toEqual([]);
    await u.run(false);
    expect(notices[0].title).toBe("No update server is set");
  });

  it.each(["downloading", "installing", "ready"] as const)("skips the check while an update is %s", async (status) => {
    const { u, check } = setup("http://fake/feed", async () => null);
    u.mark(status);
    u.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + CHECK_EVERY_MS);
    expect(check).not.toHaveBeenCalled();
  });

  it("announces a release once while silent, and a downloaded one is ready", async () => {
    const { u, notices, check } = setup("http://fake/feed", async () => RELEASE);
    expect((await u.run(true)).status).toBe("available");
    await u.run(true);
    expect(notices.map((n) => n.title)).toEqual(["Version 2.0.0 is available"]);
    check.mockResolvedValueOnce({ ...RELEASE, downloaded: true });
    expect((await u.run(true)).status).toBe("ready");
    // A ready update stops the checks.
    await u.run(true);
    expect(check).toHaveBeenCalledTimes(3);
  });

  it("a failed silent check is kept quietly; the user's check shows its text", async () => {
    const said = "couldn't reach the update server at updates.example.org. Check this computer's internet connection, then try again.";
    const shown = "Couldn't reach the update server at updates.example.org. Check this computer's internet connection, then try again.";
    const { u, notices, check } = setup("http://fake/feed", async () => { throw `update check failed: ${said}`; });
    const s = await u.run(true);
    expect(s).toMatchObject({ status: "failed", error: said });
    expect(notices).toEqual([]);
    await u.run(false);
    expect(notices[0]).toMatchObject({ level: "error", title: "The update check failed", body: shown });
    expect(check).toHaveBeenCalledTimes(2);
  });

  it("a build without the updater stops its timer", async () => {
    const { u, check } = setup("http://fake/feed", async () => { throw "Command updater_check not found"; });
    u.start();
    await vi.advanceTimersByTimeAsync(FIRST_CHECK_MS + 3 * CHECK_EVERY_MS);
    expect(check).toHaveBeenCalledTimes(1);
    expect(u.store.get().status).toBe("unavailable");
  });
});

describe("skipping a version", () => {
  it("keeps the silent check from offering the skipped release, while a newer one and the user's own check are still reported", async () => {
    let answer: UpdateInfo = RELEASE;
    const { u, notices, kv } = setup("https://fake/feed", async () => answer);
    u.skip("2.0.0");
    expect(kv.getItem("paperloom.skipped-update-version.v1")).toBe("2.0.0");
    await u.run(true);
    expect(notices).toEqual([]);
    expect(u.store.get()).toMatchObject({ status: "available", info: { version: "2.0.0" } });
    await u.run(false);
    expect(notices.map((n) => n.title)).toEqual(["Version 2.0.0 is available"]);
    answer = { ...RELEASE, version: "2.1.0" };
    await u.run(true);
    expect(notices.map((n) => n.title)).toEqual(["Version 2.0.0 is available", "Version 2.1.0 is available"]);
    u.skip(null);
    expect(kv.getItem("paperloom.skipped-update-version.v1")).toBeNull();
    expect(u.skippedVersion()).toBeNull();
  });
});

describe("downloading an offered update", () => {
  // The native steps as the store sees them; the download marks the release as kept.
  function withActions(kv = memoryKV({ [UPDATE_SERVER_KEY]: "https://fake/feed" })) {
    const download = vi.fn(async () => null);
    const notices: UpdateNotice[] = [];
    const u = new UpdatesStore(kv, async () => RELEASE, (n) => notices.push(n), Date.now, {
      download, install: async () => null, clearCache: async () => null, defaultEndpoint: async () => null, onProgress: () => () => {},
    });
    return { u, download, notices, kv };
  }

  it.each<[string, boolean | undefined, boolean, string]>([
    ["by default, right after the check finds it", undefined, true, "ready"],
    ["not while the setting is off", false, false, "available"],
  ])("%s", async (_label, setting, downloaded, status) => {
    const { u, download, notices, kv } = withActions();
    if (setting !== undefined) u.setAutoDownload(setting);
    expect(kv.getItem("paperloom.auto-download-updates.v1")).toBe(setting === false ? "0" : null);
    const end = await u.run(true);
    expect(download).toHaveBeenCalledTimes(downloaded ? 1 : 0);
    expect(end.status).toBe(status);
    expect(notices[0].body).toBe(downloaded ? "You have 1.1.117. It is being downloaded." : "You have 1.1.117.");
    // A restart reads the setting back from storage.
    expect(withActions(kv).u.autoDownload()).toBe(setting !== false);
  });

  it("leaves a skipped release and one already downloaded alone", async () => {
    const { u, download } = withActions();
    u.skip("2.0.0");
    await u.run(true);
    expect(download).not.toHaveBeenCalled();
    const ready = withActions();
    const check = vi.fn(async () => ({ ...RELEASE, downloaded: true }));
    const again = new UpdatesStore(ready.kv, check, () => {}, Date.now, { download: ready.download, install: async () => null, clearCache: async () => null, defaultEndpoint: async () => null, onProgress: () => () => {} });
    expect((await again.run(true)).status).toBe("ready");
    expect(ready.download).not.toHaveBeenCalled();
  });
});
