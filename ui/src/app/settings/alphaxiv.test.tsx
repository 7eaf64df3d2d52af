import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { createServices, ServicesContext } from "../services";
import { SettingsDialog } from "./SettingsDialog";
import type { AlphaxivAccount } from "./panes/AlphaXiv";

afterEach(cleanup);

const KEY_ACCOUNT: AlphaxivAccount = { method: "apiKey", name: null, email: null, remembered: true, refused: false };

// The native side as the commands keep it: one account, or none.
function mount(start: AlphaxivAccount | null, handlers: Handlers = {}) {
  let account = start;
  const { host, calls, emit } = fakeHost({
    task_list: () => [],
    alphaxiv_account: () => account,
    alphaxiv_use_api_key: (a) => {
      if (String(a.key).trim() !== "good") throw "alphaXiv didn't accept that key.";
      account = { ...KEY_ACCOUNT };
      return account;
    },
    alphaxiv_sign_out: () => { account = null; return null; },
    alphaxiv_cancel_sign_in: () => null,
    alphaxiv_sign_in: () => ({ method: "oauth", name: "Ada", email: "ada@example.org", remembered: true, refused: false }),
    ...handlers,
  });
  const services = createServices(host, memoryKV());
  services.ui.set((u) => ({ ...u, settings: { open: true, pane: "alphaxiv" } }));
  render(<ServicesContext.Provider value={services}><SettingsDialog /></ServicesContext.Provider>);
  return { calls, emit, services, setAccount: (a: AlphaxivAccount | null) => { account = a; } };
}

const keyField = () => document.getElementById("alphaxiv-key") as HTMLInputElement;

describe("the alphaXiv pane", () => {
  it("checks a pasted key, shows a refused one's message, and signs out", async () => {
    const { calls, services } = mount(null);
    await screen.findByText("Sign in with alphaXiv");
    expect(screen.getByText("Paste the API key from alphaXiv's Settings → API Keys.")).toBeTruthy();
    expect((screen.getByText("Use key") as HTMLButtonElement).disabled).toBe(true);

    fireEvent.change(keyField(), { target: { value: "bad" } });
    await act(async () => { fireEvent.click(screen.getByText("Use key")); });
    expect((await screen.findByRole("alert")).textContent).toContain("alphaXiv didn't accept that key.");

    fireEvent.change(keyField(), { target: { value: " good " } });
    await act(async () => { fireEvent.click(screen.getByText("Use key")); });
    expect((await screen.findByTestId("alphaxiv-method")).textContent).toContain("API key");
    expect(screen.getByText("Remembered in the system keychain")).toBeTruthy();
    expect(calls.filter((c) => c.cmd === "alphaxiv_use_api_key").map((c) => c.args.key)).toEqual(["bad", " good "]);
    // The rest of the window hears of the connection (the refused key changed nothing).
    expect(services.alphaxivChanges.get()).toBe(1);

    await act(async () => { fireEvent.click(screen.getByText("Sign out")); });
    await screen.findByText("Sign in with alphaXiv");
    expect(services.alphaxivChanges.get()).toBe(2);
  });

  it("names an OAuth account, a key kept for this run only and a refused connection", async () => {
    mount({ method: "oauth", name: "Ada", email: "ada@example.org", remembered: false, refused: true });
    expect((await screen.findByTestId("alphaxiv-method")).textContent).toBe("alphaXiv sign-in Ada · ada@example.org");
    expect(screen.getByText("For this run only: the keychain refused it")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("refused the connection");
  });

  it("offers the address to copy when no browser opens, and keeps waiting for the sign-in", async () => {
    let finish: (v: unknown) => void = () => {};
    const url = "https://www.alphaxiv.org/oauth/authorize?client_id=c&state=s";
    const { calls, emit } = mount(null, {
      alphaxiv_sign_in: () => new Promise((resolve) => { finish = resolve; }),
      clipboard_write_text: () => null,
    });
    const start = await screen.findByText("Sign in with alphaXiv");
    await act(async () => { fireEvent.click(start); });
    await act(async () => { emit("alphaxiv:sign-in-address", { url, reason: "Couldn't open the browser: no default web browser is set up on this computer" }); });
    const offer = screen.getByTestId("alphaxiv-sign-in-address");
    expect(offer.textContent).toContain("no default web browser is set up on this computer. Open this address in a browser to sign in");
    expect(offer.querySelector("code")!.textContent).toBe(url);
    expect(screen.getByRole("status").textContent).toContain("Waiting for the browser");
    expect(screen.queryByRole("alert")).toBeNull();
    await act(async () => { fireEvent.click(screen.getByText("Copy address")); });
    expect(calls.filter((c) => c.cmd === "clipboard_write_text").map((c) => c.args.text)).toEqual([url]);
    expect(screen.getByText("Copied")).toBeTruthy();
    await act(async () => { finish({ method: "oauth", name: "Ada", email: null, remembered: true, refused: false }); });
    expect((await screen.findByTestId("alphaxiv-method")).textContent).toContain("alphaXiv sign-in");
    expect(screen.queryByTestId("alphaxiv-sign-in-address")).toBeNull();
  });

  it("offers cancel while the browser sign-in waits, and shows the cancelled sign-in's message", async () => {
    let finish: (v: unknown) => void = () => {};
    const { calls } = mount(null, {
      alphaxiv_sign_in: () => new Promise((_, reject) => { finish = reject; }),
      alphaxiv_cancel_sign_in: () => { finish("Sign-in cancelled."); return null; },
    });
    const start = await screen.findByText("Sign in with alphaXiv");
    await act(async () => { fireEvent.click(start); });
    expect(screen.getByRole("status").textContent).toContain("Waiting for the browser");
    expect(keyField().disabled).toBe(true);
    await act(async () => { fireEvent.click(screen.getByText("Cancel")); });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("Sign-in cancelled."));
    expect(calls.some((c) => c.cmd === "alphaxiv_cancel_sign_in")).toBe(true);
    expect(screen.getByText("Sign in with alphaXiv")).toBeTruthy();
  });

  it("a sign-out whose keychain entry stayed says so and still shows the pane signed out", async () => {
    const { setAccount } = mount(KEY_ACCOUNT, {
      alphaxiv_sign_out: () => { setAccount(null); throw "Signed out of alphaXiv, but the stored sign-in couldn't be removed from the keychain"; },
    });
    const out = await screen.findByText("Sign out");
    await act(async () => { fireEvent.click(out); });
    await screen.findByText("Sign in with alphaXiv");
    expect(screen.getByRole("alert").textContent).toContain("couldn't be removed from the keychain");
  });
});
