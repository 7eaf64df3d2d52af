// `.vlist` is the scroll box of a virtualised list: `contain: strict` gives it
// no height of its own, so it shows only inside a container that sizes it and
// only around rows placed by the virtualiser. A plain list under that class
// collapses to an empty band.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const src = join(__dirname, "..");

function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) sources(p, out);
    else if (/\.tsx$/.test(name) && !/\.test\.tsx$/.test(name)) out.push(p);
  }
  return out;
}

describe("the virtual list's scroll box", () => {
  it("is used only by components that place their rows with the virtualiser", () => {
    const css = readFileSync(join(src, "style.css"), "utf8");
    expect(css).toMatch(/\.vlist \{[^}]*contain: strict/);
    const misused = sources(src)
      .filter((f) => /className=["{`][^"}`]*\bvlist\b/.test(readFileSync(f, "utf8")))
      .filter((f) => !/useVirtualizer\(/.test(readFileSync(f, "utf8")))
      .map((f) => f.slice(src.length + 1));
    expect(misused).toEqual([]);
  });
});
