import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import { fakeHost } from "../../testing/fakeHost";
import AssistantPage from "./AssistantPage";

afterEach(cleanup);

describe("the assistant page's conversations", () => {
  it("deletes a conversation only once the user confirms it", () => {
    const services = createServices(fakeHost({}).host, memoryKV());
    render(<ServicesContext.Provider value={services}><AssistantPage tabId="t" entityKey="main" active /></ServicesContext.Provider>);
    act(() => { services.assistant.newThread(); });
    const ids = () => services.assistant.store.get().threads.map((t) => t.id);
    const [id] = ids();
    fireEvent.click(screen.getByRole("button", { name: "Delete New conversation" }));
    expect(ids()).toEqual([id]);
    expect(screen.getByRole("dialog", { name: "Move this conversation to the trash?" }).textContent).toContain("system trash");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(ids()).toEqual([id]);
    fireEvent.click(screen.getByRole("button", { name: "Delete New conversation" }));
    fireEvent.click(screen.getByRole("button", { name: "Move to trash" }));
    expect(ids()).toEqual([]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
