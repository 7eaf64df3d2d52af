import { describe, expect, it } from "vitest";
import { DEFAULT_SPACE_PANEL, parseSpacePanel, pin, pinnedTab, resize, serializeSpacePanel, unpin } from "./spacePanel";

describe("side pane", () => {
  it.each([
    ["nothing stored", null, DEFAULT_SPACE_PANEL],
    ["not JSON", "{", DEFAULT_SPACE_PANEL],
    ["not a record", "[1]", DEFAULT_SPACE_PANEL],
    ["sizes out of range", '{"width":10,"height":5000}', { ...DEFAULT_SPACE_PANEL, width: 280, height: 900 }],
    ["sizes of the wrong type", '{"width":"wide","height":null,"placement":"left"}', DEFAULT_SPACE_PANEL],
    ["a page of an unknown kind", '{"open":true,"pinnedView":{"kind":"nope","entityKey":"x"}}', { ...DEFAULT_SPACE_PANEL, open: true }],
    ["a space as a page", '{"pinnedView":{"kind":"space","entityKey":"/l/notes/a.space"}}', DEFAULT_SPACE_PANEL],
    ["a space path that is no space file", '{"pinnedSpacePath":"/l/notes/a.md"}', DEFAULT_SPACE_PANEL],
    ["both a space and a page", '{"pinnedSpacePath":"/l/a.space","pinnedView":{"kind":"paper","entityKey":"p1"}}', { ...DEFAULT_SPACE_PANEL, pinnedSpacePath: "/l/a.space" }],
    ["a page at the bottom", '{"open":true,"placement":"bottom","height":200.4,"pinnedView":{"kind":"paper","entityKey":"p1","extra":1}}',
      { ...DEFAULT_SPACE_PANEL, open: true, placement: "bottom", height: 200, pinnedView: { kind: "paper", entityKey: "p1" } }],
  ])("reads %s", (_name, raw, expected) => {
    expect(parseSpacePanel(raw)).toEqual(expected);
  });

  it("removes its key when back to the defaults and reads back what it wrote", () => {
    expect(serializeSpacePanel(DEFAULT_SPACE_PANEL)).toBeNull();
    const p = { ...DEFAULT_SPACE_PANEL, open: true, width: 700, pinnedView: { kind: "list" as const, entityKey: "l1" } };
    expect(parseSpacePanel(serializeSpacePanel(p))).toEqual(p);
  });

  it("holds one thing: pinning hands back what was there, and a space takes the space slot", () => {
    let r = pin(DEFAULT_SPACE_PANEL, { kind: "paper", entityKey: "p1" });
    expect(r.previous).toBeNull();
    expect(r.panel).toMatchObject({ open: true, pinnedView: { kind: "paper", entityKey: "p1" }, pinnedSpacePath: null });
    r = pin(r.panel, { kind: "space", entityKey: "/l/notes/Thesis.space" });
    expect(r.previous).toEqual({ kind: "paper", entityKey: "p1" });
    expect(r.panel).toMatchObject({ pinnedView: null, pinnedSpacePath: "/l/notes/Thesis.space" });
    expect(pinnedTab(r.panel)).toEqual({ kind: "space", entityKey: "/l/notes/Thesis.space" });
    // The same thing again hands nothing back.
    expect(pin(r.panel, { kind: "space", entityKey: "/l/notes/Thesis.space" }).previous).toBeNull();
    expect(pinnedTab(unpin(r.panel))).toBeNull();
  });

  it("resizes along its placement within its range", () => {
    expect(resize(DEFAULT_SPACE_PANEL, 100).width).toBe(580);
    expect(resize(DEFAULT_SPACE_PANEL, -1000).width).toBe(280);
    const bottom = { ...DEFAULT_SPACE_PANEL, placement: "bottom" as const };
    expect(resize(bottom, 10_000)).toEqual({ ...bottom, height: 900 });
  });
});
