import { describe, expect, it } from "vitest";
import { preloadMonoFont } from "./theme";

describe("the monospace face", () => {
  it("is fetched at both weights the code views use, and a failed fetch is no fault", async () => {
    const asked: string[] = [];
    preloadMonoFont({ load: (font: string) => { asked.push(font); return Promise.reject(new Error("offline")); } } as unknown as FontFaceSet);
    await new Promise((r) => setTimeout(r, 0));
    expect(asked).toEqual(['400 1em "DM Mono"', '500 1em "DM Mono"']);
    expect(() => preloadMonoFont(undefined)).not.toThrow();
  });
});
