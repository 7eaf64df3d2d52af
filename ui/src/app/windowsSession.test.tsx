import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { Root } from "./Root";
import { createServices, ServicesContext } from "./services";

const slow = { timeout: 10_000 };

// Two windows of one program: one local storage, and events that the shell
// hands to every window.
function twoWindows() {
  const kv = memoryKV();
  const hosts: ReturnType<typeof fakeHost>[] = [];
  const handlers: Handlers = {
    task_list: () => [], app_get_recent_roots: () => [], app_get_last_root: () => null, app_documents_dir: () => "/home/ana",
    http_fetch: (args) => {
      const url = String(args.url);
      if (url.endsWith("/api/auth/login"))
        return { ok: true, status: 200, statusText: "OK", body: JSON.stringify({ token: "tok", expires_at: "2099-01-01T00:00:00Z", email_verified: true, user: { email: "ana@example.org" } }) };
      return { ok: true, status: 200, statusText: "OK", body: "{}" };
    },
    "plugin:event|emit": (args) => {
      // Every window hears it, after the call returns, as from the shell.
      setTimeout(() => hosts.forEach((h) => h.emit(String(args.event), args.payload)), 0);
      return null;
    },
  };
  for (const label of ["main", "main-2"]) {
    const h = fakeHost(handlers);
    Object.assign(h.host, { meta: { ...h.host.meta, label } });
    hosts.push(h);
  }
  const services = hosts.map((h) => createServices(h.host, kv));
  return { services, kv, hosts };
}

const modeOf = (el: HTMLElement) => el.querySelector("[data-root-mode]")?.getAttribute("data-root-mode");

afterEach(cleanup);

describe("windows of one program", () => {
  it("follow a sign-in and a sign-out made in another window", async () => {
    const { services, hosts } = twoWindows();
    const told = () => hosts[1].calls.filter((c) => c.cmd === "set_session_token").at(-1)?.args;
    const views = services.map((s) => render(<ServicesContext.Provider value={s}><Root /></ServicesContext.Provider>).container);
    await waitFor(() => expect(views.map(modeOf)).toEqual(["signedOut", "signedOut"]), slow);
    await act(async () => services[0].account.signInWithPassword("ana@example.org", "secret"));
    await waitFor(() => expect(views.map(modeOf)).toEqual(["picker", "picker"]), slow);
    expect(services[1].account.store.get().session?.user.email).toBe("ana@example.org");
    // The native side hears of the session from the window too.
    await waitFor(() => expect(told()).toEqual({ token: "tok", siteUrl: "https://orvanta.app" }), slow);
    // Out in the second window, out in the first.
    await act(async () => services[1].account.signOut());
    await waitFor(() => expect(views.map(modeOf)).toEqual(["signedOut", "signedOut"]), slow);
    expect(screen.getAllByText("Sign in to Orvanta")).toHaveLength(2);
    await waitFor(() => expect(told()).toEqual({ token: null, siteUrl: "https://orvanta.app" }), slow);
  }, 30_000);
});
