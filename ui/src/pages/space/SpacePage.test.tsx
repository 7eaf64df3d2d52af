import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import SpacePage from "./SpacePage";

const PATH = "/lib/notes/Thesis.space";
const slow = { timeout: 5_000 };
const space = (layout: unknown) => JSON.stringify({
  type: "paperloom/space", version: 1, id: "s", name: "Thesis",
  widgets: [
    { id: "w1", type: "terminal", title: "Shell", config: { fontSize: 13 }, createdAt: 1 },
    { id: "w2", type: "git", title: "Git", config: { rootPath: null }, createdAt: 1 },
  ],
  layout, createdAt: 1,
}, null, 2);

function mount(initial: string) {
  const files = new Map([[PATH, initial]]);
  const { host, calls } = fakeHost({
    fs_read_text: (a) => files.get(a.filePath as string) ?? (() => { throw new Error("No such file"); })(),
    fs_write_text: (a) => { files.set(a.filePath as string, a.contents as string); },
    fs_exists: (a) => files.has(a.filePath as string),
    fs_watch: () => 3,
    fs_unwatch: () => null,
  });
  const services = createServices(host, memoryKV());
  render(<ServicesContext.Provider value={services}><SpacePage tabId="t1" entityKey={PATH} active /></ServicesContext.Provider>);
  return { files, writes: () => calls.filter((c) => c.cmd === "fs_write_text") };
}

afterEach(cleanup);

describe("a space file's page", () => {
  it("saves a change of its layout, merged with what another window wrote meanwhile", async () => {
    const t = mount(space({ direction: "row", sizes: [0.5, 0.5] }));
    fireEvent.click(await screen.findByRole("button", { name: "Stack" }, slow));
    // Another window renames the space before the write.
    t.files.set(PATH, space({ direction: "row", sizes: [0.5, 0.5] }).replace('"name": "Thesis"', '"name": "Thesis 2026"'));
    await waitFor(() => expect(t.writes()).toHaveLength(1), slow);
    const saved = JSON.parse(t.files.get(PATH)!);
    expect(saved.layout.direction).toBe("column");
    expect(saved.name).toBe("Thesis 2026");
  });

  it("shows a space that does not parse as an error naming it, and never writes it", async () => {
    const t = mount("{ nope");
    const alert = await screen.findByRole("alert", {}, slow);
    expect(alert.textContent).toContain(PATH);
    await new Promise((r) => setTimeout(r, 400));
    expect(t.writes()).toEqual([]);
  });
});
