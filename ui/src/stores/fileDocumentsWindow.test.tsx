import { afterEach, describe, expect, it, vi } from "vitest";
import { createServices } from "../app/services";
import { boardFormat } from "../formats/board";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { fileDocumentStore } from "./fileDocuments";
import { QUITTING_EVENT } from "./startHealth";

const PATH = "/lib/notes/Plan.kanban";

afterEach(() => { vi.useRealTimers(); });

describe("open documents and the window", () => {
  it.each([
    ["the page is hidden", () => {
      Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
      // Back to the page's own state (the page is shared with the other files).
      delete (document as { visibilityState?: DocumentVisibilityState }).visibilityState;
    }],
    ["the page goes away", () => window.dispatchEvent(new Event("pagehide"))],
    ["the page is unloaded", () => window.dispatchEvent(new Event("beforeunload"))],
    ["the program quits", (emit: (event: string, payload: unknown) => void) => emit(QUITTING_EVENT, null)],
  ])("writes a pending edit at once when %s", async (_c, trigger: (emit: (event: string, payload: unknown) => void) => void) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const files = new Map([[PATH, ""]]);
    const { host, calls, emit } = fakeHost({
      fs_read_text: (a) => files.get(a.filePath as string) ?? "",
      fs_write_text: (a) => { files.set(a.filePath as string, a.contents as string); },
      fs_exists: () => true,
      fs_watch: () => 1,
    });
    const store = fileDocumentStore(createServices(host, memoryKV()), boardFormat);
    store.open(PATH);
    await vi.advanceTimersByTimeAsync(300); // the new board written once
    const writes = () => calls.filter((c) => c.cmd === "fs_write_text").length;
    expect(writes()).toBe(1);
    store.edit(PATH, (b) => ({ ...b, name: "Renamed" }));
    trigger(emit);
    await vi.advanceTimersByTimeAsync(0);
    expect(writes()).toBe(2);
    expect(JSON.parse(files.get(PATH)!).name).toBe("Renamed");
  });
});
