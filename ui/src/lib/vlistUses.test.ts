// `.vlist` is the scroll box of a virtualised list: `contain: strict` gives it
// no height of its own, so it shows only inside a container that sizes it and
// only around rows placed by the virtualiser. A plain list under that class
// collapses to an empty band.
import { describe, expect, it } from "vitest";

const SOURCES = import.meta.glob(["../**/*.tsx", "!../**/*.test.tsx"], { query: "?raw", import: "default", eager: true }) as Record<string, string>;

describe("the virtual list's scroll box", () => {
  it("is used only by components that place their rows with the virtualiser", () => {
    const users = Object.entries(SOURCES).filter(([, text]) => /className=["{`][^"}`]*\bvlist\b/.test(text));
    expect(users.length).toBeGreaterThan(0);
    const misused = users.filter(([, text]) => !/useVirtualizer\(/.test(text)).map(([file]) => file);
    expect(misused).toEqual([]);
  });
});
