import { describe, expect, it, vi } from "vitest";
import { PrefsMirror } from "./mirror";

// A browser's Storage, where an assigned method becomes an item.
describe("mirror on the browser's storage", () => {
  it("wraps the methods without storing them as items, and sees the writes of this storage only", async () => {
    vi.useFakeTimers();
    try {
      localStorage.clear();
      localStorage.setItem("setItem", "(e,r)=>{n(e,r)}");
      const sent: string[] = [];
      const mirror = new PrefsMirror(localStorage, {
        getPrefs: async () => null, setPrefs: async (j) => void sent.push(j),
        secretGet: async () => null, secretSet: async () => null, secretDelete: async () => null,
      });
      mirror.install(localStorage);
      expect(localStorage.getItem("setItem")).toBeNull();
      await vi.advanceTimersByTimeAsync(800);
      sessionStorage.setItem("paperloom.theme.v1", "light");
      await vi.advanceTimersByTimeAsync(800);
      expect(sent).toEqual(["{}"]);
      localStorage.setItem("paperloom.theme.v1", "dark");
      await vi.advanceTimersByTimeAsync(800);
      expect(sent.at(-1)).toBe(JSON.stringify({ "paperloom.theme.v1": "dark" }));
      expect(Object.keys(localStorage)).toEqual(["paperloom.theme.v1"]);
    } finally {
      vi.useRealTimers();
    }
  });
});
