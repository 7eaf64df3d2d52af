import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { Onboarding } from "./Onboarding";
import { createServices, ServicesContext } from "./services";

afterEach(cleanup);

describe("the onboarding screens", () => {
  it("offer only what this build has: no settings to point at, no setup guide, notifications for what is sent", () => {
    const services = createServices(fakeHost({}).host, memoryKV({}));
    render(<ServicesContext.Provider value={services}><Onboarding /></ServicesContext.Provider>);
    const seen: string[] = [];
    for (;;) {
      seen.push(document.querySelector(".onboarding-card")!.textContent ?? "");
      const next = document.getElementById("onboarding-next");
      if (!next) break;
      fireEvent.click(next);
    }
    const all = seen.join("\n");
    expect(seen).toHaveLength(2);
    expect(all).not.toMatch(/settings/i);
    expect(all).not.toMatch(/setup guide/i);
    expect(all).not.toMatch(/imports|review updates/);
    expect(all).toMatch(/Reminders of calendar events/);
    expect(screen.getByText("Open the library")).toBeTruthy();
  });
});
