import { describe, expect, it } from "vitest";
import { FileFormatError } from "./fileFormat";
import {
  applyBoard, boardFormat, cardMatches, findCard, mergeBoard, newBoard, nextTagColor, parseBoard, parseDue, serializeBoard, viewsOf, visibleColumns,
  type Board, type BoardAction, type Card, type Ids, type Tag,
} from "./board";
import { makeRef } from "./itemRef";

function counter(): Ids {
  let n = 0;
  return { newId: () => `n${++n}`, now: () => 1000 };
}
const PATH = "/lib/notes/Plan.kanban";

// A board of two columns: "todo" holding cards a and b, "done" holding c.
function sample(): Board {
  return parseBoard(JSON.stringify({
    type: "paperloom/kanban", version: 1, id: "B", name: "Plan",
    columns: [
      { id: "todo", title: "To do", cards: [{ id: "a", title: "A", createdAt: 1 }, { id: "b", title: "B", createdAt: 1 }] },
      { id: "done", title: "Done", cards: [{ id: "c", title: "C", done: true, createdAt: 1 }] },
    ],
    tags: [{ id: "t1", name: "urgent", color: "red" }],
    createdAt: 1,
  }), PATH);
}
const act = (b: Board, ...actions: BoardAction[]) => {
  const ids = counter();
  return actions.reduce((x, a) => applyBoard(x, a, ids), b);
};
const cardIds = (b: Board) => b.columns.map((c) => `${c.id}:${c.cards.map((x) => x.id).join(",")}`);

describe("board files", () => {
  it("makes a new board named by its file with three columns", () => {
    const b = newBoard("/lib/notes/Thesis plan.kanban", counter());
    expect(b.name).toBe("Thesis plan");
    expect(b.columns.map((c) => c.title)).toEqual(["To do", "In progress", "Done"]);
    expect(parseBoard("", PATH, counter()).columns).toHaveLength(3);
  });

  it("writes members in order, two-space indented, leaving out what is empty", () => {
    const b = act(sample(), { type: "updateCard", cardId: "a", patch: { notes: "n", color: "blue", due: "2026-03-04", tags: ["t1"] } });
    const text = serializeBoard({ ...b, updatedAt: 99 });
    const v = JSON.parse(text);
    expect(Object.keys(v)).toEqual(["type", "version", "id", "name", "columns", "tags", "createdAt"]);
    expect(text.startsWith('{\n  "type": "paperloom/kanban",\n  "version": 1,')).toBe(true);
    expect(text).not.toContain("updatedAt");
    expect(Object.keys(v.columns[0].cards[0])).toEqual(["id", "title", "notes", "links", "color", "tags", "due", "createdAt"]);
    expect(Object.keys(v.columns[1].cards[0])).toEqual(["id", "title", "links", "done", "createdAt"]);
    expect(v.columns[0].cards[1]).toEqual({ id: "b", title: "B", links: [], createdAt: 1 });
    expect(parseBoard(text, PATH)).toEqual({ ...b, updatedAt: 1 });
  });

  it.each([
    ["not JSON", "{"],
    ["a list", "[]"],
    ["another format", '{"type":"paperloom/graph"}'],
  ])("refuses %s, naming the path", (_c, text) => {
    expect(() => parseBoard(text, PATH)).toThrow(FileFormatError);
    expect(() => parseBoard(text, PATH)).toThrow(PATH);
  });

  it("restores what is missing or wrong field by field", () => {
    const b = parseBoard(JSON.stringify({
      columns: [{ title: "X", cards: [
        { title: "t", notes: "", done: false, color: "magenta", due: "tomorrow", tags: ["t1", "t1", "nope"], links: [{ kind: "paper", paperId: "p" }, { kind: "paper", paperId: "p" }, { kind: "bogus" }],
          attachments: [{ file: "/f", addedAt: 2 }, { file: "/f", addedAt: 3 }, {}] },
      ] }],
      tags: [{ id: "t1", name: "Urgent" }, { id: "t2", name: "URGENT", color: "blue" }],
      views: [{ id: "v", filter: { tags: ["t2", "t1"], colors: ["grey", "blue", "nope"], hiddenColumns: [], status: "maybe" } }, { id: "w", name: "Mine", filter: {} }],
      createdAt: 7,
    }), PATH, counter());
    expect(b.id).toBe("n1");
    expect(b.name).toBe("Plan");
    expect(b.updatedAt).toBe(7);
    expect(b.tags).toEqual([{ id: "t1", name: "Urgent", color: "grey" }]);
    const card = b.columns[0].cards[0];
    expect(card).toEqual({ id: card.id, title: "t", links: [{ kind: "paper", paperId: "p" }], attachments: [{ file: "/f", addedAt: 2 }], tags: ["t1"], createdAt: 7 });
    // The twin tag's id in the view points to the tag that stayed.
    expect(b.views).toEqual([{ id: "v", name: "View", filter: { tags: ["t1"], colors: ["blue", "grey"] } }, { id: "w", name: "Mine" }]);
  });

  it.each([
    ["2026-03-04", "2026-03-04"],
    ["2026-3-4", "2026-03-04"],
    ["2026-03-04T09:30", "2026-03-04T09:30"],
    ["2026-03-04T9:05", "2026-03-04T09:05"],
    [" 2026-03-04 ", "2026-03-04"],
    ["2024-02-29", "2024-02-29"],
    ["2025-02-29", undefined],
    ["2026-13-01", undefined],
    ["2026-03-04T24:00", undefined],
    ["2026-03-04T10:60", undefined],
    ["2026-03-04 10:00", undefined],
    ["2026-03-04T10:00:00", undefined],
    ["26-03-04", undefined],
    ["", undefined],
    [20260304, undefined],
  ])("due %j reads as %j", (v, expected) => {
    expect(parseDue(v)).toBe(expected);
  });

  it.each([
    [[], "blue"],
    [["blue"], "green"],
    [["green", "blue", "red"], "orange"],
    [["blue", "green", "red", "orange", "yellow", "purple", "pink", "cyan", "grey"], "blue"],
    [["blue", "green", "red", "orange", "yellow", "purple", "pink", "cyan", "grey", "blue"], "green"],
  ] as const)("a new tag beside %j is %s", (used, color) => {
    expect(nextTagColor(used.map((c, i) => ({ id: `${i}`, name: `${i}`, color: c })) as Tag[])).toBe(color);
  });
});

describe("board actions", () => {
  it.each([
    ["to the top of another column", "a", "done", 0, ["todo:b", "done:a,c"]],
    ["past the end, clamped", "a", "done", 99, ["todo:b", "done:c,a"]],
    ["before the start, clamped", "c", "todo", -5, ["todo:c,a,b", "done:"]],
    ["within its column", "a", "todo", 1, ["todo:b,a", "done:c"]],
    ["within its column past the end", "a", "todo", 5, ["todo:b,a", "done:c"]],
    ["to a column that is not there: nothing", "a", "nope", 0, ["todo:a,b", "done:c"]],
  ])("moves a card %s", (_c, cardId, columnId, index, expected) => {
    expect(cardIds(act(sample(), { type: "moveCard", cardId, columnId, index }))).toEqual(expected);
  });

  it("adds, renames, moves and removes columns; removing one clears it from views", () => {
    let b = act(sample(), { type: "addColumn", title: " Later " }, { type: "renameColumn", columnId: "todo", title: "Next" },
      { type: "renameColumn", columnId: "done", title: "  " }, { type: "moveColumn", columnId: "done", index: 0 });
    expect(b.columns.map((c) => c.title)).toEqual(["Done", "Next", "Later"]);
    b = act(b, { type: "addView", name: "Open", filter: { hiddenColumns: ["done", "todo"], status: "open" } });
    expect(b.views?.[0].filter).toEqual({ status: "open", hiddenColumns: ["done", "todo"] });
    b = act(b, { type: "removeColumn", columnId: "done" });
    expect(b.columns.map((c) => c.id)).toEqual(["todo", "n1"]);
    expect(b.views?.[0].filter).toEqual({ status: "open", hiddenColumns: ["todo"] });
    expect(findCard(b, "c")).toBeNull();
  });

  it("adds a card with only the board's tags and clears empty fields on update", () => {
    let b = act(sample(), { type: "addCard", columnId: "todo", title: "New", index: 0, tags: ["t1", "ghost"], due: "someday", color: "green" });
    const card = b.columns[0].cards[0];
    expect(card).toEqual({ id: "n1", title: "New", links: [], tags: ["t1"], color: "green", createdAt: 1000 });
    b = act(b, { type: "updateCard", cardId: "n1", patch: { notes: "x", done: true, due: "2026-01-02" } });
    b = act(b, { type: "updateCard", cardId: "n1", patch: { notes: "", done: false, color: undefined, due: "", tags: [] } });
    expect(findCard(b, "n1")?.card).toEqual({ id: "n1", title: "New", links: [], createdAt: 1000 });
  });

  it("links an item once and attaches each file once", () => {
    const paper = makeRef("paper", "p1", "A paper");
    const note = makeRef("note", "/lib/notes/n.md");
    let b = act(sample(), { type: "addLink", cardId: "a", ref: paper }, { type: "addLink", cardId: "a", ref: makeRef("paper", "p1", "other label") },
      { type: "addLink", cardId: "a", ref: note }, { type: "removeLink", cardId: "a", ref: makeRef("note", "/lib/notes/n.md") });
    expect(findCard(b, "a")?.card.links).toEqual([paper]);
    b = act(b, { type: "addAttachments", cardId: "a", files: ["/x.pdf", "/x.pdf", " ", "/y.png"] }, { type: "addAttachments", cardId: "a", files: ["/y.png"] });
    expect(findCard(b, "a")?.card.attachments).toEqual([{ file: "/x.pdf", addedAt: 1000 }, { file: "/y.png", addedAt: 1000 }]);
    b = act(b, { type: "removeAttachment", cardId: "a", file: "/x.pdf" }, { type: "removeAttachment", cardId: "a", file: "/y.png" });
    expect(findCard(b, "a")?.card).not.toHaveProperty("attachments");
  });

  it("keeps tag names unique regardless of case, and removing a tag clears it everywhere", () => {
    let b = act(sample(), { type: "addTag", name: "URGENT" }, { type: "addTag", name: "later" }, { type: "addTag", name: " " });
    expect(b.tags).toEqual([{ id: "t1", name: "urgent", color: "red" }, { id: "n1", name: "later", color: "blue" }]);
    b = act(b, { type: "updateTag", tagId: "n1", name: "Urgent" });
    expect(b.tags?.[1].name).toBe("later");
    b = act(b, { type: "updateTag", tagId: "n1", name: "Soon", color: "cyan" }, { type: "updateCard", cardId: "a", patch: { tags: ["t1", "n1"] } },
      { type: "addView", name: "", filter: { tags: ["t1"] } });
    expect(b.views?.[0]).toMatchObject({ name: "View", filter: { tags: ["t1"] } });
    b = act(b, { type: "removeTag", tagId: "t1" });
    expect(findCard(b, "a")?.card.tags).toEqual(["n1"]);
    expect(b.views?.[0]).not.toHaveProperty("filter");
  });

  it("adds, renames, filters, moves and removes views; no views means one called All", () => {
    const base = sample();
    expect(viewsOf(base)).toEqual([{ id: "all", name: "All" }]);
    let b = act(base, { type: "addView", name: "One" }, { type: "addView", name: "Two" });
    const [one, two] = b.views!;
    b = act(b, { type: "renameView", viewId: one.id, name: "First" }, { type: "moveView", viewId: two.id, index: 0 },
      { type: "setViewFilter", viewId: one.id, filter: { text: "a", colors: ["grey", "blue"], tags: ["t1"], tagMode: "all" } });
    expect(b.views).toEqual([{ id: two.id, name: "Two" }, { id: one.id, name: "First", filter: { text: "a", tags: ["t1"], tagMode: "all", colors: ["blue", "grey"] } }]);
    b = act(b, { type: "setViewFilter", viewId: one.id, filter: { text: "" } });
    expect(b.views?.[1]).toEqual({ id: one.id, name: "First" });
    b = act(b, { type: "removeView", viewId: one.id }, { type: "removeView", viewId: two.id });
    expect(b).not.toHaveProperty("views");
  });

  it("renames the board, but not to nothing", () => {
    expect(act(sample(), { type: "setName", name: " Roadmap " }).name).toBe("Roadmap");
    expect(act(sample(), { type: "setName", name: "" }).name).toBe("Plan");
  });
});

describe("board filters", () => {
  const card = (over: Partial<Card>): Card => ({ id: "x", title: "Write intro", links: [], createdAt: 0, ...over });
  it.each([
    ["no filter", {}, {}, true],
    ["text in the title, any case", {}, { text: "INTRO" }, true],
    ["text in the notes", { notes: "see the draft" }, { text: "draft" }, true],
    ["text nowhere", {}, { text: "zzz" }, false],
    ["any of the tags", { tags: ["a"] }, { tags: ["a", "b"] }, true],
    ["all of the tags, one missing", { tags: ["a"] }, { tags: ["a", "b"], tagMode: "all" }, false],
    ["all of the tags", { tags: ["b", "a"] }, { tags: ["a", "b"], tagMode: "all" }, true],
    ["open, card done", { done: true }, { status: "open" }, false],
    ["done, card done", { done: true }, { status: "done" }, true],
    ["done, card open", {}, { status: "done" }, false],
    ["colour, card without one", {}, { colors: ["red"] }, false],
    ["colour matches", { color: "red" }, { colors: ["blue", "red"] }, true],
  ] as const)("%s", (_c, over, filter, expected) => {
    expect(cardMatches(card(over as Partial<Card>), filter as never)).toBe(expected);
  });

  it("hides the view's hidden columns", () => {
    expect(visibleColumns(sample(), { hiddenColumns: ["done"] }).map((c) => c.id)).toEqual(["todo"]);
  });
});

describe("board merge", () => {
  const merge = (base: Board, local: Board, disk: Board) => mergeBoard(base, local, disk);

  it("keeps the cards two devices each added to one column", () => {
    const base = sample();
    const local = act(base, { type: "addCard", columnId: "todo", title: "Mine" });
    const disk = applyBoard(base, { type: "addCard", columnId: "todo", title: "Theirs" }, { newId: () => "d1", now: () => 2 });
    const m = merge(base, local, disk);
    expect(m.conflict).toBe(false);
    expect(m.doc.columns[0].cards.map((c) => c.title)).toEqual(["A", "B", "Theirs", "Mine"]);
  });

  it("ends with two cards when both devices edit one card, and says so", () => {
    const base = sample();
    const local = act(base, { type: "updateCard", cardId: "a", patch: { title: "A mine" } });
    const disk = act(base, { type: "updateCard", cardId: "a", patch: { title: "A theirs" } });
    const m = merge(base, local, disk);
    expect(m.conflict).toBe(true);
    const titles = m.doc.columns[0].cards.map((c) => `${c.id}:${c.title}`);
    expect(titles[0]).toBe("a:A mine");
    expect(titles[1]).toMatch(/^a-[0-9a-f]{8}:A theirs$/);
    expect(titles[2]).toBe("b:B");
    // Two windows merging the same versions agree on the copy's id.
    expect(merge(base, local, disk).doc.columns[0].cards[1].id).toBe(m.doc.columns[0].cards[1].id);
  });

  it.each<[string, BoardAction[], BoardAction[], string[]]>([
    ["a move here and an edit there", [{ type: "moveCard", cardId: "a", columnId: "done", index: 0 }], [{ type: "updateCard", cardId: "a", patch: { title: "A2" } }], ["todo:b", "done:a,c"]],
    ["a move there and an edit here", [{ type: "updateCard", cardId: "a", patch: { title: "A2" } }], [{ type: "moveCard", cardId: "a", columnId: "done", index: 1 }], ["todo:b", "done:c,a"]],
    ["moves to different places: this window's wins", [{ type: "moveCard", cardId: "a", columnId: "done", index: 0 }], [{ type: "moveCard", cardId: "a", columnId: "todo", index: 1 }], ["todo:b", "done:a,c"]],
    ["a removal here of a card unchanged there", [{ type: "removeCard", cardId: "b" }], [{ type: "updateCard", cardId: "a", patch: { title: "A2" } }], ["todo:a", "done:c"]],
    ["a removal there of a card changed here", [{ type: "updateCard", cardId: "b", patch: { title: "B2" } }], [{ type: "removeCard", cardId: "b" }], ["todo:a,b", "done:c"]],
    ["a removal here of a card moved there", [{ type: "removeCard", cardId: "a" }], [{ type: "moveCard", cardId: "a", columnId: "done", index: 0 }], ["todo:b", "done:c"]],
    ["a column added there", [{ type: "addCard", columnId: "done", title: "x" }], [{ type: "addColumn", title: "Later" }], ["todo:a,b", "done:c,n1", "n1:"]],
    ["a reorder there within a column and a rename here", [{ type: "renameColumn", columnId: "done", title: "Finished" }], [{ type: "moveCard", cardId: "b", columnId: "todo", index: 0 }], ["todo:b,a", "done:c"]],
    ["a reorder here within a column and an edit there", [{ type: "moveCard", cardId: "b", columnId: "todo", index: 0 }], [{ type: "updateCard", cardId: "a", patch: { title: "A2" } }], ["todo:b,a", "done:c"]],
    ["columns reordered there and a card added here", [{ type: "addCard", columnId: "todo", title: "x" }], [{ type: "moveColumn", columnId: "done", index: 0 }], ["done:c", "todo:a,b,n1"]],
  ])("merges %s", (_c, mine, theirs, expected) => {
    const base = sample();
    const m = merge(base, act(base, ...mine), act(base, ...theirs));
    expect(cardIds(m.doc)).toEqual(expected);
    expect(m.conflict).toBe(false);
  });

  it("merges column titles, tags, views and the name by id, field by field", () => {
    const base = act(sample(), { type: "addView", name: "V" });
    const vid = base.views![0].id;
    const local = act(base, { type: "renameColumn", columnId: "todo", title: "Next" }, { type: "updateTag", tagId: "t1", color: "blue" });
    const disk = act(base, { type: "renameView", viewId: vid, name: "Theirs" }, { type: "updateTag", tagId: "t1", name: "hot" }, { type: "setName", name: "Roadmap" });
    const m = merge(base, local, disk);
    expect(m.conflict).toBe(false);
    expect(m.doc.columns[0].title).toBe("Next");
    expect(m.doc.tags).toEqual([{ id: "t1", name: "hot", color: "blue" }]);
    expect(m.doc.views?.[0].name).toBe("Theirs");
    expect(m.doc.name).toBe("Roadmap");
  });

  it("keeps tag names unique when both sides added the same name", () => {
    const base = sample();
    const local = act(base, { type: "addTag", name: "Later" }, { type: "updateCard", cardId: "a", patch: { tags: ["n1"] } });
    const disk = applyBoard(base, { type: "addTag", name: "later" }, { newId: () => "d1", now: () => 2 });
    const withCard = applyBoard(disk, { type: "updateCard", cardId: "c", patch: { tags: ["d1"] } });
    const m = merge(base, local, withCard);
    expect(m.doc.tags?.map((t) => t.name.toLowerCase())).toEqual(["urgent", "later"]);
    const kept = m.doc.tags![1].id;
    expect(findCard(m.doc, "a")?.card.tags).toEqual([kept]);
    expect(findCard(m.doc, "c")?.card.tags).toEqual([kept]);
  });

  it("serves the store through its format", () => {
    const text = boardFormat.serialize(sample(), PATH);
    expect(boardFormat.parse(text, PATH).columns).toHaveLength(2);
    expect(boardFormat.merge(sample(), sample(), sample()).conflict).toBe(false);
  });
});
