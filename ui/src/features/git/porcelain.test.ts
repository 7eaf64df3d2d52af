import { describe, expect, it } from "vitest";
import { changeWord, parsePorcelain } from "./porcelain";

describe("git's porcelain status", () => {
  it("reads the branch header, staged and unstaged changes, renames, new files and conflicts", () => {
    const s = parsePorcelain([
      "## main...origin/main [ahead 2, behind 1]",
      "M  notes/Plan.md",
      " M notes/Ideas.md",
      "MM papers/a/meta.json",
      "R  old.md -> new name.md",
      "?? \"odd \\\"name\\\".md\"",
      "UU calendar.json",
      "",
    ].join("\n"));
    expect([s.branch, s.upstream, s.ahead, s.behind]).toEqual(["main", "origin/main", 2, 1]);
    expect(s.staged.map((c) => c.path)).toEqual(["notes/Plan.md", "papers/a/meta.json", "new name.md"]);
    expect(s.staged[2].from).toBe("old.md");
    expect(s.unstaged.map((c) => c.path)).toEqual(["notes/Ideas.md", "papers/a/meta.json", 'odd "name".md']);
    expect(s.conflicted.map((c) => c.path)).toEqual(["calendar.json"]);
    expect(changeWord(s.unstaged[2], false)).toBe("new");
    expect(changeWord(s.staged[2], true)).toBe("renamed");
  });

  it("reads a branch without upstream and a repository without commits", () => {
    expect(parsePorcelain("## work\n")).toMatchObject({ branch: "work", upstream: null, ahead: 0 });
    expect(parsePorcelain("## No commits yet on main\n?? a.md\n")).toMatchObject({ branch: "main", unstaged: [{ path: "a.md" }] });
  });
});
