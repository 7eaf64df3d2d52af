import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { NoteFile, type NoteFileDeps } from "./noteFile";

// A folder of text files behind the narrow file interface, with the watch's event.
function fakeDisk(files: Record<string, string>, opts: { unreadable?: string[]; failWrites?: boolean } = {}) {
  const listeners = new Set<(id: unknown) => void>();
  const writes: { path: string; text: string }[] = [];
  const watches = new Map<number, string>();
  let nextId = 1;
  const deps: NoteFileDeps = {
    host: { listen: ((event: string, h: (id: unknown) => void) => { if (event === "fs:file-changed") listeners.add(h); return () => { listeners.delete(h); }; }) as unknown as NoteFileDeps["host"]["listen"] },
    api: {
      exists: async (p: string) => p in files || (opts.unreadable ?? []).includes(p),
      readText: (async (p: string) => {
        if ((opts.unreadable ?? []).includes(p)) throw "invalid data: stream did not contain valid UTF-8";
        if (!(p in files)) throw "No such file or directory (os error 2)";
        return files[p];
      }) as NoteFileDeps["api"]["readText"],
      writeText: async (p: string, text: string) => {
        if (opts.failWrites) throw "Permission denied (os error 13)";
        files[p] = text;
        writes.push({ path: p, text });
        return null;
      },
      watchFile: async (p: string) => { watches.set(nextId, p); return nextId++; },
      unwatchFile: async (id: number) => { watches.delete(id); return null; },
    },
    delayMs: 100,
  };
  // Another program changes the file; the watch tells every listener.
  const changeOnDisk = async (p: string, text: string) => {
    files[p] = text;
    for (const [id, wp] of watches) if (wp === p) for (const l of [...listeners]) l(id);
    await vi.runAllTimersAsync();
  };
  return { deps, files, writes, watches, changeOnDisk, listeners };
}

const P = "/lib/notes/a.md";

describe("an open note", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it("adds dictated text after what is there, shows it in the editor and saves it", async () => {
    const disk = fakeDisk({ [P]: "# Plan" });
    const f = new NoteFile(P, disk.deps);
    await f.open();
    const before = f.store.get().revision;
    f.append("open my notes");
    f.append("about neural networks");
    expect(f.store.get().text).toBe("# Plan open my notes about neural networks");
    expect(f.store.get().revision).toBe(before + 2);
    await vi.runAllTimersAsync();
    expect(disk.files[P]).toBe("# Plan open my notes about neural networks");
  });

  it("saves once, after the edits pause, and not again when nothing changed", async () => {
    const d = fakeDisk({ [P]: "one" });
    const f = new NoteFile(P, d.deps);
    await f.open();
    f.edit("one t");
    f.edit("one two");
    await vi.advanceTimersByTimeAsync(50);
    expect(d.writes).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    expect(d.writes).toEqual([{ path: P, text: "one two" }]);
    expect(f.store.get().dirty).toBe(false);
    await f.flush();
    expect(d.writes).toHaveLength(1);
  });

  it("saves at once on flush and when disposed, then stops watching", async () => {
    const d = fakeDisk({ [P]: "x" });
    const f = new NoteFile(P, d.deps);
    await f.open();
    expect(d.watches.size).toBe(1);
    f.edit("y");
    await f.flush();
    expect(d.files[P]).toBe("y");
    f.edit("z");
    await f.dispose();
    expect(d.files[P]).toBe("z");
    expect(d.watches.size).toBe(0);
    expect(d.listeners.size).toBe(0);
  });

  it("opens a missing file empty and makes it on the first save", async () => {
    const d = fakeDisk({});
    const f = new NoteFile("/lib/papers/p1/notes.md", d.deps);
    await f.open();
    expect(f.store.get()).toMatchObject({ status: "ready", text: "", fresh: true });
    await f.flush();
    expect(d.writes).toEqual([]);
    f.edit("# Notes");
    await f.flush();
    expect(d.files["/lib/papers/p1/notes.md"]).toBe("# Notes");
  });

  it("shows a file it cannot read with its path and never writes it", async () => {
    const d = fakeDisk({}, { unreadable: [P] });
    const f = new NoteFile(P, d.deps);
    await f.open();
    expect(f.store.get().status).toBe("error");
    expect(f.store.get().error).toContain(P);
    f.edit("anything");
    await f.flush();
    await f.dispose();
    expect(d.writes).toEqual([]);
  });

  it("reloads a change on disk when nothing is unsaved", async () => {
    const d = fakeDisk({ [P]: "old" });
    const f = new NoteFile(P, d.deps);
    await f.open();
    const rev = f.store.get().revision;
    await d.changeOnDisk(P, "from elsewhere");
    expect(f.store.get()).toMatchObject({ text: "from elsewhere", synced: "from elsewhere", dirty: false, conflict: null });
    expect(f.store.get().revision).toBe(rev + 1);
    expect(d.writes).toEqual([]);
  });

  it("keeps unsaved edits when the disk changes, holds saving, and lets the user pick either side", async () => {
    for (const choice of ["disk", "mine"] as const) {
      const d = fakeDisk({ [P]: "base" });
      const f = new NoteFile(P, d.deps);
      await f.open();
      f.edit("base + mine");
      await d.changeOnDisk(P, "base + theirs");
      expect(f.store.get().text).toBe("base + mine");
      expect(f.store.get().conflict).toEqual({ disk: "base + theirs" });
      await vi.advanceTimersByTimeAsync(1000);
      await f.flush();
      expect(d.files[P]).toBe("base + theirs");
      if (choice === "disk") {
        await f.takeDisk();
        expect(f.store.get()).toMatchObject({ text: "base + theirs", dirty: false, conflict: null });
        await f.flush();
        expect(d.writes).toEqual([]);
      } else {
        await f.keepMine();
        expect(d.files[P]).toBe("base + mine");
        expect(f.store.get()).toMatchObject({ dirty: false, conflict: null });
      }
    }
  });

  it("does not write over a change that the watch has not told yet", async () => {
    const d = fakeDisk({ [P]: "base" });
    const f = new NoteFile(P, d.deps);
    await f.open();
    f.edit("mine");
    d.files[P] = "theirs";
    await f.flush();
    expect(d.files[P]).toBe("theirs");
    expect(f.store.get().conflict).toEqual({ disk: "theirs" });
  });

  it("takes its own save echoed by the watch as no change", async () => {
    const d = fakeDisk({ [P]: "a" });
    const f = new NoteFile(P, d.deps);
    await f.open();
    f.edit("b");
    await f.flush();
    await d.changeOnDisk(P, "b");
    expect(f.store.get()).toMatchObject({ text: "b", conflict: null, dirty: false });
  });

  it("keeps the edits after a failed save, reports the failure once and tries again at the next flush", async () => {
    const d = fakeDisk({ [P]: "a" }, { failWrites: true });
    const failures: string[] = [];
    const f = new NoteFile(P, { ...d.deps, onSaveError: (m) => failures.push(m) });
    await f.open();
    f.edit("b");
    await f.flush();
    await f.flush();
    expect(f.store.get()).toMatchObject({ text: "b", dirty: true });
    expect(f.store.get().saveError).toContain("Permission denied");
    expect(failures).toHaveLength(1);
  });
});
