// A page is loaded lazily with its own stylesheet and the shared ones only: a
// class it draws with whose rule lives in another page's sheet is unstyled
// until that other page happens to be opened (after a restart that restores
// only this page's tab, never).
import { describe, expect, it } from "vitest";

type Fs = {
  readFileSync: (path: string, encoding: "utf8") => string;
  readdirSync: (path: string, options: { withFileTypes: true }) => { name: string; isDirectory: () => boolean }[];
};
// Read from the disk: a stylesheet imported into a test comes back empty.
const fs = (await import("node:" + "fs")) as Fs;
const SRC = new URL("..", import.meta.url).pathname.replace(/\/$/, "");

function files(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? (e.name === "node_modules" ? [] : files(`${dir}/${e.name}`)) : [`${dir}/${e.name}`]);
}
const read = (suffix: string, skip: RegExp | null) =>
  Object.fromEntries(files(SRC).filter((f) => f.endsWith(suffix) && !(skip && skip.test(f))).map((f) => [f.slice(SRC.length + 1), fs.readFileSync(f, "utf8")]));
// Paths relative to src.
const SHEETS = read(".css", null);
const PAGES = Object.fromEntries(Object.entries(read(".tsx", /\.test\./)).filter(([f]) => f.startsWith("pages/")));

// The classes a sheet gives a rule of their own (".name {" or ".name:hover,"),
// not those it only styles inside something else.
function ownRules(css: string): Set<string> {
  const bare = css.replace(/\/\*[\s\S]*?\*\//g, "");
  return new Set([...bare.matchAll(/(?:^|[},])\s*\.([a-zA-Z_][\w-]*)(?::[\w-]+)?\s*(?=[{,])/gm)].map((m) => m[1]));
}

// The page folder of a path relative to src, or null for a shared file.
const pageOf = (file: string) => /^pages\/([^/]+)\//.exec(file)?.[1] ?? null;

describe("the pages' stylesheets", () => {
  it("give every page the rules of the classes it draws with, without another page's sheet", () => {
    const shared = new Set<string>();
    const perPage = new Map<string, Set<string>>();
    for (const [f, css] of Object.entries(SHEETS)) {
      const page = pageOf(f);
      const into = page ? (perPage.get(page) ?? perPage.set(page, new Set()).get(page)!) : shared;
      ownRules(css).forEach((c) => into.add(c));
    }
    const borrowed: string[] = [];
    for (const [f, src] of Object.entries(PAGES)) {
      const page = pageOf(f);
      if (!page) continue;
      const used = new Set([...src.matchAll(/className=["{`]([^"}`]*)/g)]
        .flatMap((m) => m[1].split(/\s+/)).filter((c) => /^[a-z][\w-]*$/.test(c)));
      for (const c of used) {
        if (shared.has(c) || perPage.get(page)?.has(c)) continue;
        const from = [...perPage].filter(([p, rules]) => p !== page && rules.has(c)).map(([p]) => p);
        if (from.length) borrowed.push(`${f}: .${c} (styled by ${from.join(", ")})`);
      }
    }
    // The pages' own sheets were read, or the check says nothing.
    expect(perPage.get("you")?.has("page-you")).toBe(true);
    expect(borrowed).toEqual([]);
  });
});
