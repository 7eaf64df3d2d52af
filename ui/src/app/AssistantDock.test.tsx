import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost } from "../testing/fakeHost";
import { AssistantDock } from "./AssistantDock";
import { createServices, ServicesContext } from "./services";

afterEach(cleanup);

describe("the assistant dock", () => {
  it("opens beside the page from the shortcut's action and closes from its button", async () => {
    const services = createServices(fakeHost({}).host, memoryKV());
    render(<ServicesContext.Provider value={services}><AssistantDock /></ServicesContext.Provider>);
    expect(screen.queryByRole("complementary", { name: "Assistant" })).toBeNull();
    act(() => services.assistant.toggleDock());
    const question = await screen.findByRole("textbox", { name: "Question" }) as HTMLTextAreaElement;
    // The narrow dock shows the short prompt whole; the keys are told on hover.
    expect(question.placeholder).toBe("Ask the assistant…");
    expect(question.title).toBe("Enter sends, Shift+Enter for a new line");
    fireEvent.click(screen.getByRole("button", { name: "Open as page" }));
    expect(services.tabs.store.get().tabs.some((t) => t.kind === "research-assistant")).toBe(true);
    // The page takes the conversation over.
    expect(screen.queryByRole("complementary", { name: "Assistant" })).toBeNull();
    act(() => services.assistant.toggleDock());
    fireEvent.click(screen.getByRole("button", { name: "Close the assistant" }));
    expect(screen.queryByRole("complementary", { name: "Assistant" })).toBeNull();
  });
});
