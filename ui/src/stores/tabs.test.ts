import { describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { TabsStore } from "./tabs";

const shown = (t: TabsStore) => t.store.get().tabs.map((x) => `${x.kind}:${x.entityKey}${x.preview ? " (temporary)" : ""}`);

describe("window tabs", () => {
  it("an edit keeps a temporary tab, so the next item opened does not replace it", () => {
    const t = new TabsStore(memoryKV(), "main");
    t.open("note", "/A/notes/one.md");
    const first = t.active()!.id;
    expect(shown(t)).toEqual(["note:/A/notes/one.md (temporary)"]);
    t.edited(first);
    t.open("note", "/A/notes/two.md");
    expect(shown(t)).toEqual(["note:/A/notes/one.md", "note:/A/notes/two.md (temporary)"]);
    // Without an edit the temporary tab is the one that is replaced.
    t.open("kanban", "/A/notes/b.kanban");
    expect(shown(t)).toEqual(["note:/A/notes/one.md", "kanban:/A/notes/b.kanban (temporary)"]);
  });

  it("belong to their library: a switch puts them away and brings back the other library's", () => {
    const kv = memoryKV();
    const t = new TabsStore(kv, "main");
    t.useLibrary("/A");
    t.open("home", "papers", { preview: false });
    t.open("folder", "/A/notes", { preview: false });
    t.useLibrary("/B");
    expect(shown(t)).toEqual(["home:papers"]);
    t.open("note", "/B/notes/b.md", { preview: false });
    t.useLibrary("/A");
    expect(shown(t)).toEqual(["home:papers", "folder:/A/notes"]);
    // A new start of the window keeps the tabs of the library it had open.
    t.persist();
    const again = new TabsStore(kv, "main");
    again.useLibrary("/A");
    expect(shown(again)).toEqual(["home:papers", "folder:/A/notes"]);
    again.useLibrary("/B");
    expect(shown(again)).toEqual(["home:papers", "note:/B/notes/b.md"]);
  });

  it("made before tabs knew their library stay with the first library opened", () => {
    const kv = memoryKV();
    const old = new TabsStore(kv, "main");
    old.open("folder", "/A/notes", { preview: false });
    old.persist();
    const t = new TabsStore(kv, "main");
    t.useLibrary("/A");
    expect(shown(t)).toEqual(["folder:/A/notes"]);
  });
});
