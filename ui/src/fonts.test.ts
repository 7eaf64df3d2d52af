import { describe, expect, it } from "vitest";

// The files as they are on disk (a style sheet imported under test is left empty).
const fs = (await import(/* @vite-ignore */ `node:${"fs"}`)) as { readFileSync(p: URL, enc: "utf8"): string; existsSync(p: URL): boolean };
const css = fs.readFileSync(new URL("./fonts.css", import.meta.url), "utf8");
const installed = (file: string) => fs.existsSync(new URL(`../node_modules/${file}`, import.meta.url));

interface Face { family: string; style: string; weight: string; files: string[]; ranges: [number, number][] }

const faces: Face[] = [...css.matchAll(/@font-face \{([^}]*)\}/g)].map(([, body]) => {
  const prop = (name: string) => new RegExp(`${name}:\\s*([^;]+);`).exec(body)?.[1].trim() ?? "";
  const ranges = prop("unicode-range").split(",").filter(Boolean).map((r): [number, number] => {
    const [a, b] = r.trim().replace(/^U\+/, "").split("-");
    return [parseInt(a, 16), parseInt(b ?? a, 16)];
  });
  return { family: prop("font-family").replace(/"/g, ""), style: prop("font-style"), weight: prop("font-weight"), files: [...body.matchAll(/url\("([^"]+)"\)/g)].map((m) => m[1]), ranges };
});

const subsetOf = (file: string) => /-(latin-ext|latin|greek|cyrillic-ext|cyrillic|vietnamese|math|symbols)-(?:\d+|wght)-/.exec(file)?.[1];

// The faces the pages ship: family, subsets, weights, styles, and whether a WOFF goes beside each WOFF2.
const TABLE: [string, string[], string[], string[], boolean][] = [
  ["IBM Plex Sans", ["latin", "latin-ext", "greek", "cyrillic", "cyrillic-ext", "vietnamese"], ["400", "500", "600", "700"], ["normal", "italic"], true],
  ["Source Serif 4", ["latin", "latin-ext", "greek", "cyrillic", "cyrillic-ext", "vietnamese"], ["400", "500", "600", "700"], ["normal", "italic"], true],
  ["Lora", ["latin", "latin-ext", "cyrillic", "cyrillic-ext", "vietnamese", "math", "symbols"], ["400", "500", "600", "700"], ["normal", "italic"], true],
  ["DM Mono", ["latin", "latin-ext"], ["400", "500"], ["normal", "italic"], true],
  ["Geist Sans", ["latin"], ["400", "500", "600", "700"], ["normal"], true],
  ["Inter", ["latin"], ["100", "200", "300", "400", "500", "600", "700", "800", "900"], ["normal"], true],
  ["Newsreader", ["latin", "latin-ext"], ["200 800"], ["normal", "italic"], false],
];

describe("the shipped fonts", () => {
  it.each(TABLE)("%s comes in each listed subset, weight and style, and nothing else", (family, subsets, weights, styles, woff) => {
    const mine = faces.filter((f) => f.family === family);
    const want = styles.flatMap((st) => weights.flatMap((w) => subsets.map((sub) => `${st} ${w} ${sub}`))).sort();
    expect(mine.map((f) => `${f.style} ${f.weight} ${subsetOf(f.files[0])}`).sort()).toEqual(want);
    for (const f of mine) {
      expect(f.files[0]).toMatch(/\.woff2$/);
      expect(f.files.slice(1)).toEqual(woff ? [f.files[0].replace(/\.woff2$/, ".woff")] : []);
      // With more than one subset, each face loads only for the characters of its own.
      if (subsets.length > 1) expect(f.ranges.length).toBeGreaterThan(0);
    }
  });

  it("has every file it names in the installed packages", () => {
    const missing = faces.flatMap((f) => f.files).filter((file) => !installed(file));
    expect(missing).toEqual([]);
  });

  // A title with Greek letters or Central-European accents draws in the chosen face.
  it.each([
    ["IBM Plex Sans", "α", "normal"], ["IBM Plex Sans", "Ł", "italic"], ["Source Serif 4", "ω", "italic"], ["Source Serif 4", "ő", "normal"],
    ["Lora", "ž", "normal"], ["Lora", "Ж", "italic"], ["DM Mono", "ș", "normal"], ["IBM Plex Sans", "ệ", "normal"],
  ])("%s draws %s in %s", (family, ch, style) => {
    const cp = ch.codePointAt(0)!;
    const covering = faces.filter((f) => f.family === family && f.style === style && f.ranges.some(([a, b]) => cp >= a && cp <= b));
    expect(covering.length).toBeGreaterThan(0);
  });
});
