import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { runNoticeAction } from "./Notices";
import { createServices } from "./services";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("a notice's copy actions", () => {
  it("put the file or the text on the clipboard and say so, or say why not", async () => {
    let fail = false;
    const fake = fakeHost({
      clipboard_write_file_url: () => { if (fail) throw "the clipboard is not available"; return null; },
      clipboard_write_text: () => null,
    });
    const s = createServices(fake.host, memoryKV());
    runNoticeAction(s, { type: "copy-file", path: "/lib/p1/paper.pdf" });
    runNoticeAction(s, { type: "copy-text", text: "https://doi.org/10.1/x", what: "link" });
    await flush();
    expect(fake.calls.filter((c) => c.cmd.startsWith("clipboard_")).map((c) => [c.cmd, c.args])).toEqual([
      ["clipboard_write_file_url", { path: "/lib/p1/paper.pdf" }], ["clipboard_write_text", { text: "https://doi.org/10.1/x" }],
    ]);
    fail = true;
    runNoticeAction(s, { type: "copy-file", path: "/lib/p1/paper.pdf" });
    await flush();
    expect(s.notices.store.get().items.map((n) => [n.level, n.title])).toEqual([
      ["error", "Couldn't copy the file"], ["success", "The link is on the clipboard"], ["success", "The file is on the clipboard"],
    ]);
  });
});
