import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { createServices, ServicesContext } from "./services";
import { StatusBar } from "./Workspace";

afterEach(cleanup);

const task = (over: Record<string, unknown>) => ({
  id: "t1", kind: "index.update", label: "Updating this library's search index…", status: "running",
  startedAt: 1, cancellable: false, rootPath: "/lib", ...over,
});

describe("the status bar", () => {
  it("shows an index update with how far it is, then the step that follows the counts, and Ready once it is done", async () => {
    const { host, emit } = fakeHost({ task_list: () => [] });
    const services = createServices(host, memoryKV({}));
    const stop = services.tasks.start();
    render(<ServicesContext.Provider value={services}><StatusBar /></ServicesContext.Provider>);
    expect(screen.getByText("Ready")).toBeTruthy();
    act(() => emit("task:update", task({ progress: { completed: 100, total: 300 } })));
    const item = await screen.findByTestId("task-progress");
    expect(item.textContent).toBe(" Updating this library's search index… 100/300");
    expect(item.querySelector<HTMLElement>(".bar > span")!.style.width).toBe(`${100 / 3}%`);
    expect(screen.queryByText("Ready")).toBeNull();
    // Every row copied, the space is given back: the full bar gives way to the step's name.
    act(() => emit("task:update", task({ progress: { completed: 300, total: 300, step: "Giving the disk space back…" } })));
    await waitFor(() => expect(screen.getByTestId("task-progress").textContent).toBe(" Updating this library's search index… · Giving the disk space back…"));
    expect(screen.getByTestId("task-progress").querySelector(".bar")).toBeNull();
    act(() => emit("task:update", task({ status: "done", progress: { completed: 300, total: 300, step: "Giving the disk space back…" } })));
    expect(await screen.findByText("Ready")).toBeTruthy();
    stop();
  });

  it("tells once why an index update failed", async () => {
    const { host, emit } = fakeHost({ task_list: () => [] });
    const services = createServices(host, memoryKV({}));
    const stop = services.tasks.start();
    render(<ServicesContext.Provider value={services}><StatusBar /></ServicesContext.Provider>);
    const said = "There is not enough free disk space to update this library's search index: it needs about 20 MB and 3 MB are free.";
    act(() => emit("task:update", task({ status: "error", error: said })));
    act(() => emit("task:update", task({ id: "t2", kind: "index.rebuild", label: "Other", status: "running" })));
    const told = () => services.notices.store.get().items.filter((n) => n.title === "Couldn't update this library's search index");
    await waitFor(() => expect(told().length).toBe(1));
    expect(told()[0]).toMatchObject({ level: "error", body: said });
    expect(await screen.findByText("Other")).toBeTruthy();
    expect(told().length).toBe(1);
    stop();
  });

  it("shows a task without counts by its name alone", async () => {
    const { host, emit } = fakeHost({ task_list: () => [] });
    const services = createServices(host, memoryKV({}));
    const stop = services.tasks.start();
    render(<ServicesContext.Provider value={services}><StatusBar /></ServicesContext.Provider>);
    act(() => emit("task:update", task({ kind: "index.rebuild", label: "Rebuilding the library index from the paper folders" })));
    const item = await screen.findByTestId("task-progress");
    expect(item.textContent).toBe(" Rebuilding the library index from the paper folders");
    expect(item.querySelector(".bar")).toBeNull();
    stop();
  });
});
