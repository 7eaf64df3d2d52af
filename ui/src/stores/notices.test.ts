import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { NoticeCentre, OWN_NOTICE_HOLD_MS, parseStoredNotices, unreadCount } from "./notices";

describe("notice centre", () => {
  it("replaces an earlier notice of the same key and keeps 200", () => {
    let t = 1000;
    const c = new NoticeCentre({ now: () => t++ });
    c.push({ level: "info", source: "s", title: "first", key: "k" });
    c.push({ level: "info", source: "s", title: "second", key: "k" });
    expect(c.store.get().items.map((n) => n.title)).toEqual(["second"]);
    for (let i = 0; i < 201; i++) c.push({ level: "info", source: "s", title: `n${i}` });
    const items = c.store.get().items;
    expect(items).toHaveLength(200);
    expect(items.at(-1)?.title).toBe("n1");
  });

  it("counts unread against the last-seen time and an open panel sees at once", () => {
    const c = new NoticeCentre({ now: () => 5 });
    c.push({ level: "error", source: "s", title: "a" });
    c.push({ level: "error", source: "s", title: "b" });
    expect(unreadCount(c.store.get())).toBe(2);
    c.setPanelOpen(true);
    expect(unreadCount(c.store.get())).toBe(0);
    c.push({ level: "error", source: "s", title: "c" });
    expect(unreadCount(c.store.get())).toBe(0);
  });

  it("cuts a long body and persists, and reads the older stored form", () => {
    const kv = memoryKV();
    const c = new NoticeCentre({ kv, now: () => 9 });
    c.push({ level: "warning", source: "s", title: "t", body: "x".repeat(2500) });
    expect(c.store.get().items[0].body).toHaveLength(2002);
    const again = new NoticeCentre({ kv });
    expect(again.store.get().items).toHaveLength(1);
    const old = parseStoredNotices(JSON.stringify({
      items: [{ id: "a", title: "a", timestamp: 30 }, { id: "b", title: "b", timestamp: 20 }], unreadCount: 1,
    }));
    expect(old.lastSeenAt).toBe(20);
  });

  it("clearing marks all seen and stamps the tasks", () => {
    const c = new NoticeCentre({ now: () => 77 });
    c.push({ level: "info", source: "s", title: "a" });
    c.clearAll();
    expect(c.store.get()).toMatchObject({ items: [], tasksClearedAt: 77 });
  });

  it("two windows over one stored list never drop each other's notices", () => {
    const kv = memoryKV();
    let t = 100;
    const a = new NoticeCentre({ kv, now: () => t++ });
    const b = new NoticeCentre({ kv, now: () => t++ });
    a.push({ level: "info", source: "Sync", title: "conflict", key: "sync-conflict" });
    b.dismissKey("sync-conflict");
    a.push({ level: "success", source: "Sync", title: "Conflict resolved" });
    b.push({ level: "warning", source: "Sync", title: "Sync couldn't send changes", key: "sync-pushFailed" });
    const titles = (c: NoticeCentre) => c.store.get().items.map((n) => n.title);
    expect(titles(b)).toEqual(["Sync couldn't send changes", "Conflict resolved"]);
    expect(parseStoredNotices(kv.getItem("paperloom.notifications.v1")).items.map((n) => n.title))
      .toEqual(["Sync couldn't send changes", "Conflict resolved"]);
    // The other window's store catches up when told that storage changed.
    expect(titles(a)).toEqual(["Conflict resolved"]);
    a.reload();
    expect(titles(a)).toEqual(["Sync couldn't send changes", "Conflict resolved"]);
  });

  it("a window's write from an older view of the list does not drop another window's new notice", () => {
    const kv = memoryKV();
    let t = 100;
    const a = new NoticeCentre({ kv, now: () => t });
    const b = new NoticeCentre({ kv, now: () => t });
    const stale = kv.getItem("paperloom.notifications.v1");
    t += 10;
    a.push({ level: "success", source: "Sync", title: "Conflict resolved" });
    // The other window, in its own process, had not yet seen that write when it wrote its list.
    kv.setItem("paperloom.notifications.v1", stale ?? "{}");
    t += 10;
    b.push({ level: "info", source: "Sync", title: "Synced" });
    a.reload();
    const titles = (c: NoticeCentre) => c.store.get().items.map((n) => n.title);
    expect(titles(a)).toEqual(["Synced", "Conflict resolved"]);
    // Told that storage changed, the window that added it puts it back for every window.
    expect(parseStoredNotices(kv.getItem("paperloom.notifications.v1")).items.map((n) => n.title))
      .toEqual(["Synced", "Conflict resolved"]);
    // Dismissed or cleared, it stays away; and after the hold it is no longer put back.
    a.dismiss(a.store.get().items[1].id);
    expect(titles(a)).toEqual(["Synced"]);
    a.push({ level: "info", source: "s", title: "late" });
    kv.setItem("paperloom.notifications.v1", "{}");
    t += 20_000;
    a.reload();
    expect(titles(a)).toEqual([]);
  });

  it("forgets a dismissed notice once no window can still put it back", () => {
    const kv = memoryKV();
    let t = 1000;
    const c = new NoticeCentre({ kv, now: () => t });
    const stored = () => parseStoredNotices(kv.getItem("paperloom.notifications.v1")).dismissed?.map((d) => d.id);
    const old = c.push({ level: "info", source: "s", title: "old" });
    c.dismiss(old);
    expect(stored()).toEqual([old]);
    // Within the hold the mark stays, so another window cannot bring the notice back.
    t += OWN_NOTICE_HOLD_MS;
    const mid = c.push({ level: "info", source: "s", title: "mid" });
    c.dismiss(mid);
    expect(stored()).toEqual([mid, old]);
    // Past twice the hold, the old mark is dropped from the stored list; the newer one stays.
    t += OWN_NOTICE_HOLD_MS + 1;
    const late = c.push({ level: "info", source: "s", title: "late" });
    c.dismiss(late);
    expect(stored()).toEqual([late, mid]);
  });

  it("a storage that refuses writes keeps this window's notices for the run", () => {
    const kv = memoryKV();
    const c = new NoticeCentre({ kv, now: () => 5 });
    c.push({ level: "info", source: "s", title: "kept" });
    kv.setItem = () => { throw new Error("quota"); };
    c.push({ level: "info", source: "s", title: "also kept" });
    c.push({ level: "info", source: "s", title: "third" });
    expect(c.store.get().items.map((n) => n.title)).toEqual(["third", "also kept", "kept"]);
  });
});
