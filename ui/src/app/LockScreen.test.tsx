import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import { Root } from "./Root";
import { createServices, ServicesContext } from "./services";

function mountLocked(platform: string, handlers: Handlers, biometric = true) {
  const { host, calls } = fakeHost({ task_list: () => [], applock_has_passcode: () => true, ...handlers });
  host.capabilities = { ...host.capabilities, platform };
  const kv = memoryKV({ "paperloom.app-lock-enabled.v1": "1", ...(biometric ? {} : { "paperloom.app-lock-biometric.v1": "0" }) });
  const services = createServices(host, kv);
  render(<ServicesContext.Provider value={services}><Root /></ServicesContext.Provider>);
  return { services, calls };
}

afterEach(cleanup);

describe("lock screen", () => {
  it("on Linux says biometric unlock is not there, never asks for it, and the passcode unlocks", async () => {
    const { services, calls } = mountLocked("linux", { applock_verify_passcode: (a) => a.passcode === "4321" });
    expect(screen.getByText("App locked")).toBeTruthy();
    expect(screen.getByText("Biometric unlock isn't available on this system. Use your passcode.")).toBeTruthy();
    for (const d of "4321") fireEvent.keyDown(window, { key: d });
    fireEvent.keyDown(window, { key: "Enter" });
    await waitFor(() => expect(services.ui.get().locked).toBe(false));
    expect(calls.some((c) => c.cmd === "applock_biometric_authenticate")).toBe(false);
  });

  it("where the system has one, asks it once by itself with the unlock reason", async () => {
    const { services, calls } = mountLocked("macos", { applock_biometric_authenticate: () => true });
    await waitFor(() => expect(services.ui.get().locked).toBe(false));
    expect(calls.filter((c) => c.cmd === "applock_biometric_authenticate").map((c) => c.args)).toEqual([{ reason: "Unlock Orvanta" }]);
  });

  it("a refused prompt leaves the passcode and a button to ask again", async () => {
    const { services, calls } = mountLocked("windows", { applock_biometric_authenticate: () => false });
    const again = await screen.findByText("Use Windows Hello");
    await waitFor(() => expect(calls.filter((c) => c.cmd === "applock_biometric_authenticate")).toHaveLength(1));
    fireEvent.click(again);
    await waitFor(() => expect(calls.filter((c) => c.cmd === "applock_biometric_authenticate")).toHaveLength(2));
    expect(services.ui.get().locked).toBe(true);
  });

  it("with the switch off shows neither the button nor the note", () => {
    mountLocked("macos", {}, false);
    expect(screen.queryByText("Use Touch ID")).toBeNull();
    expect(screen.queryByText(/Biometric unlock isn't available/)).toBeNull();
  });

  it("Forgot passcode? unlocks for the same account only: another is refused and its session ended", async () => {
    const urls: string[] = [];
    let who = "bo@example.org";
    const { host, calls } = fakeHost({
      task_list: () => [], applock_has_passcode: () => true, applock_clear_passcode: () => null,
      http_fetch: (a) => {
        const url = String(a.url);
        const headers = ((a.init as { headers?: Record<string, string> }).headers ?? {}) as Record<string, string>;
        urls.push(`${url} ${headers.Authorization ?? headers.authorization ?? ""}`.trim());
        if (url.endsWith("/api/auth/logout")) return { ok: true, status: 200, statusText: "OK", body: "{}" };
        return { ok: true, status: 200, statusText: "OK", body: JSON.stringify({ token: `tok-${who}`, email_verified: true, user: { email: who } }) };
      },
    });
    const kv = memoryKV({
      "paperloom.app-lock-enabled.v1": "1", "paperloom.app-lock-biometric.v1": "0", "paperloom.orvanta-site-url.v1": "http://site.test",
      "paperloom.session.v1": JSON.stringify({ token: "old", expiresAt: Date.now() + 1e9, emailVerified: true, user: { email: "ana@example.org" } }),
    });
    const services = createServices(host, kv);
    render(<ServicesContext.Provider value={services}><Root /></ServicesContext.Provider>);
    fireEvent.click(await screen.findByText("Forgot passcode?"));
    expect((document.getElementById("lock-forgot-email") as HTMLInputElement).value).toBe("ana@example.org");
    fireEvent.change(document.getElementById("lock-forgot-email")!, { target: { value: "bo@example.org" } });
    fireEvent.change(document.getElementById("lock-forgot-password")!, { target: { value: "pw" } });
    fireEvent.click(document.getElementById("lock-forgot-submit")!);
    expect(await screen.findByText("That's a different account. Sign in as ana@example.org to unlock this app.")).toBeTruthy();
    await waitFor(() => expect(urls).toContain("http://site.test/api/auth/logout Bearer tok-bo@example.org"));
    expect(services.ui.get().locked).toBe(true);
    who = "ana@example.org";
    fireEvent.change(document.getElementById("lock-forgot-email")!, { target: { value: "ana@example.org" } });
    fireEvent.change(document.getElementById("lock-forgot-password")!, { target: { value: "pw" } });
    fireEvent.click(document.getElementById("lock-forgot-submit")!);
    await waitFor(() => expect(services.ui.get().locked).toBe(false));
    expect(calls.some((c) => c.cmd === "applock_clear_passcode")).toBe(true);
    expect(kv.getItem("paperloom.app-lock-enabled.v1")).not.toBe("1");
    expect(services.account.store.get().session?.token).toBe("tok-ana@example.org");
    await waitFor(() => expect(urls).toContain("http://site.test/api/auth/logout Bearer old"));
  });
});
