// A page is loaded lazily with its own stylesheet and the shared ones only: a
// class it draws with whose rule lives in another page's sheet is unstyled
// until that other page happens to be opened (after a restart that restores
// only this page's tab, never).
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(__dirname, "..");

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? (e.name === "node_modules" ? [] : files(join(dir, e.name))) : [join(dir, e.name)]);
}

// The classes a sheet gives a rule of their own (".name {" or ".name:hover,"),
// not those it only styles inside something else.
function ownRules(css: string): Set<string> {
  const bare = css.replace(/\/\*[\s\S]*?\*\//g, "");
  return new Set([...bare.matchAll(/(?:^|[},])\s*\.([a-zA-Z_][\w-]*)(?::[\w-]+)?\s*(?=[{,])/gm)].map((m) => m[1]));
}

const pageOf = (file: string) => /\/pages\/([^/]+)\//.exec(file)?.[1] ?? null;

describe("the pages' stylesheets", () => {
  it("give every page the rules of the classes it draws with, without another page's sheet", () => {
    const all = files(SRC);
    const shared = new Set<string>();
    const perPage = new Map<string, Set<string>>();
    for (const f of all.filter((f) => f.endsWith(".css"))) {
      const page = pageOf(f);
      const rules = ownRules(readFileSync(f, "utf8"));
      const into = page ? (perPage.get(page) ?? perPage.set(page, new Set()).get(page)!) : shared;
      rules.forEach((c) => into.add(c));
    }
    const borrowed: string[] = [];
    for (const f of all.filter((f) => f.endsWith(".tsx") && !f.includes(".test.") && pageOf(f))) {
      const page = pageOf(f)!;
      const used = new Set([...readFileSync(f, "utf8").matchAll(/className=["{`]([^"}`]*)/g)]
        .flatMap((m) => m[1].split(/\s+/)).filter((c) => /^[a-z][\w-]*$/.test(c)));
      for (const c of used) {
        if (shared.has(c) || perPage.get(page)?.has(c)) continue;
        const from = [...perPage].filter(([p, rules]) => p !== page && rules.has(c)).map(([p]) => p);
        if (from.length) borrowed.push(`${relative(SRC, f)}: .${c} (styled by ${from.join(", ")})`);
      }
    }
    expect(borrowed).toEqual([]);
  });
});
