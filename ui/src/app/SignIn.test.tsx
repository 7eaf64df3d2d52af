import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { createServices, ServicesContext } from "./services";
import { SignIn } from "./SignIn";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the sign-in code screen", () => {
  it("counts the resend wait down by itself and then offers a new code", () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const { host } = fakeHost({});
    const services = createServices(host, memoryKV({}));
    services.account.store.set((s) => ({
      ...s, challenge: { challenge: "c1", delivered: true, resendAfter: 30, email: "ana@example.org", sentAt: Date.now() },
    }));
    render(<ServicesContext.Provider value={services}><SignIn /></ServicesContext.Provider>);
    const button = () => screen.getByText(/^Send a new code/) as HTMLButtonElement;
    expect(button().textContent).toBe("Send a new code in 30s");
    expect(button().disabled).toBe(true);
    act(() => { vi.advanceTimersByTime(1000); });
    expect(button().textContent).toBe("Send a new code in 29s");
    act(() => { vi.advanceTimersByTime(29_000); });
    expect(button().textContent).toBe("Send a new code");
    expect(button().disabled).toBe(false);
  });

  it("shows the account site's pages by their address while this build cannot open a browser", () => {
    const services = createServices(fakeHost({}).host, memoryKV({}));
    render(<ServicesContext.Provider value={services}><SignIn /></ServicesContext.Provider>);
    const site = services.account.store.get().siteUrl.replace(/\/+$/, "");
    expect(screen.queryByRole("button", { name: /Forgot your password|Register/ })).toBeNull();
    const addresses = [...document.querySelectorAll(".auth-links .site-address")].map((a) => a.textContent);
    expect(addresses).toEqual([`${site}/forgot-password`, `${site}/register`]);
  });
});
