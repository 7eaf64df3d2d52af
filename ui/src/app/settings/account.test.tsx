import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import { createServices, ServicesContext } from "../services";
import { SettingsDialog } from "./SettingsDialog";

afterEach(cleanup);

describe("the Account pane", () => {
  it("opens the website's dashboard and its organizations in the system browser", async () => {
    const { host, calls } = fakeHost({ task_list: () => [], shell_open_external: () => null });
    const services = createServices(host, memoryKV());
    services.ui.set((u) => ({ ...u, settings: { open: true, pane: "account" } }));
    render(<ServicesContext.Provider value={services}><SettingsDialog /></ServicesContext.Provider>);
    const site = services.account.store.get().siteUrl.replace(/\/+$/, "");
    fireEvent.click(await screen.findByRole("button", { name: "Open dashboard" }));
    fireEvent.click(screen.getByRole("button", { name: "Manage organizations" }));
    await waitFor(() => expect(calls.filter((c) => c.cmd === "shell_open_external").map((c) => c.args.url))
      .toEqual([`${site}/dashboard`, `${site}/dashboard#organizations`]));
  });

  it("says so when the browser does not open", async () => {
    const { host } = fakeHost({ task_list: () => [], shell_open_external: () => { throw new Error("no browser here"); } });
    const services = createServices(host, memoryKV());
    services.ui.set((u) => ({ ...u, settings: { open: true, pane: "account" } }));
    render(<ServicesContext.Provider value={services}><SettingsDialog /></ServicesContext.Provider>);
    fireEvent.click(await screen.findByRole("button", { name: "Open dashboard" }));
    expect((await screen.findByRole("alert")).textContent).toMatch(/^The browser did not open: .*no browser here/);
  });
});
