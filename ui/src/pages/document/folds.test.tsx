import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import type { AnnotationsState, DocumentState } from "../../stores/document";
import { AnnotationsPanel, DetailsPanel } from "./panels";

afterEach(cleanup);

const paper = {
  id: "p1", folderPath: "papers/p1", pdfPath: null, arxivId: null, openreviewId: null, doi: null, title: "Quokka Graphs", year: 2024, venue: null,
  abstract_: "We study quokka graphs.", authors: [], tags: ["graphs"], categories: [],
};

function mount(kv = memoryKV(), ui: "details" | "annotations" = "details") {
  const { host } = fakeHost({ task_list: () => [] });
  const s = createServices(host, kv);
  s.library.store.set((l) => ({ ...l, root: "/lib", status: "open" }));
  const state = { paper, missing: false, progress: null } as unknown as DocumentState;
  const ann = {
    loaded: true, unreadable: false, saveError: null,
    doc: { highlights: [{ id: "h1", page: 0, rects: [{ x: 0, y: 0, w: 1, h: 1 }], text: "quoted line", note: "", color: "#ffd400" }], freeText: [] },
  } as unknown as AnnotationsState;
  const view = ui === "details" ? <DetailsPanel state={state} />
    : <AnnotationsPanel state={ann} editing={null} setEditing={() => {}} onGo={() => {}} change={() => {}} />;
  render(<ServicesContext.Provider value={s}>{view}</ServicesContext.Provider>);
  return kv;
}

describe("folding a document's details", () => {
  it("starts each section folded, and keeps what was unfolded for the next document", () => {
    const kv = mount();
    expect(screen.queryByText("We study quokka graphs.")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /Abstract/ }));
    expect(screen.getByText("We study quokka graphs.")).toBeTruthy();
    expect(JSON.parse(kv.getItem("paperDetails.collapsedSections")!)).toEqual({ Abstract: false });
    cleanup();
    mount(kv);
    expect(screen.getByText("We study quokka graphs.")).toBeTruthy();
    expect(screen.getByRole("button", { name: /Tags/ }).getAttribute("aria-expanded")).toBe("false");
  });

  it("folds the annotations list, kept as false, and shows it again from true or no value", () => {
    const kv = mount(memoryKV(), "annotations");
    expect(screen.getByText("quoted line")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /1 annotation/ }));
    expect(screen.queryByText("quoted line")).toBeNull();
    expect(kv.getItem("paperNotes.annotationsExpanded")).toBe("false");
    cleanup();
    mount(kv, "annotations");
    expect(screen.queryByText("quoted line")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /1 annotation/ }));
    expect(kv.getItem("paperNotes.annotationsExpanded")).toBe("true");
    expect(screen.getByText("quoted line")).toBeTruthy();
  });
});
