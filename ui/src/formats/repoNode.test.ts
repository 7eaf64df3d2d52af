import { describe, expect, it } from "vitest";
import { folderNameFromUrl, parseRepoNode, repoDirProblem, repoGitignore, repoUrlProblem, serializeRepoNode } from "./repoNode";

describe("repository nodes", () => {
  it.each([
    ["https://github.com/user/repo.git", true],
    ["http://example.org/x", true],
    ["ssh://git@example.org:2222/srv/repo.git", true],
    ["git://example.org/repo", true],
    ["git@github.com:user/repo.git", true],
    ["deploy@10.0.0.1:repos/a", true],
    ["-uhttps://x.org/a", false],
    ["--upload-pack=touch /tmp/x", false],
    ["https://github.com/user/my repo", false],
    ["https://github.com/user/repo\t", false],
    ["ftp://example.org/repo", false],
    ["file:///etc/passwd", false],
    ["https://github.com", false],
    ["https://github.com/", false],
    ["/local/path", false],
    ["github.com:user/repo", false],
    ["ext::sh -c touch% /tmp/pwned", false],
    ["", false],
  ])("url %j accepted: %s", (url, ok) => {
    expect(repoUrlProblem(url) === null).toBe(ok);
  });

  it.each([
    ["repo", true],
    ["My Project 2", true],
    ["a".repeat(200), true],
    ["a".repeat(201), false],
    [".hidden", false],
    [".", false],
    ["..", false],
    ["a/b", false],
    ["a\\b", false],
    ["a:b", false],
    ["a*b", false],
    ["a?b", false],
    ['a"b', false],
    ["a<b", false],
    ["a>b", false],
    ["a|b", false],
    ["a\u0001b", false],
    [" repo", false],
    ["repo ", false],
    ["", false],
  ])("folder %j accepted: %s", (dir, ok) => {
    expect(repoDirProblem(dir) === null).toBe(ok);
  });

  it.each([
    ["https://github.com/user/repo.git", "repo"],
    ["https://github.com/user/repo/", "repo"],
    ["git@github.com:user/Thesis.GIT", "Thesis"],
    ["git@github.com:repo.git", "repo"],
    ["https://example.org/a/we*ird<na>me|.git", "weirdname"],
    ["https://example.org/a/.dotfiles.git", "dotfiles"],
    ["https://example.org/a/.git", "repository"],
    ["https://example.org/a/x.git?ref=main", "x"],
  ])("the folder for %s is %s", (url, dir) => {
    expect(folderNameFromUrl(url)).toBe(dir);
  });

  it("writes the node and its .gitignore exactly", () => {
    const text = serializeRepoNode({ url: "git@github.com:u/r.git", dir: "r", shallow: true });
    expect(JSON.parse(text)).toEqual({ type: "paperloom/repo", version: 1, url: "git@github.com:u/r.git", dir: "r", shallow: true });
    expect(JSON.parse(serializeRepoNode({ url: "git@github.com:u/r.git", dir: "r" }))).not.toHaveProperty("shallow");
    expect(repoGitignore()).toBe([
      "# Orvanta: subfolders here are this device's clone of the repository in",
      "# .universe-repo.json. Each device clones its own on first open, so they",
      "# are never committed to the universe.",
      "/*/",
      "",
    ].join("\n"));
    expect(() => serializeRepoNode({ url: "-x", dir: "r" })).toThrow();
  });

  it("reads a node, deriving a missing folder, and refuses unsafe values naming the file", () => {
    const p = "/lib/notes/proj/.universe-repo.json";
    expect(parseRepoNode('{"type":"paperloom/repo","url":"https://h.org/u/thesis.git"}', p)).toEqual({ type: "paperloom/repo", url: "https://h.org/u/thesis.git", dir: "thesis" });
    expect(() => parseRepoNode('{"url":"-oProxyCommand=x","dir":"r"}', p)).toThrow(p);
    expect(() => parseRepoNode('{"url":"https://h.org/u/r","dir":"../escape"}', p)).toThrow(p);
  });
});
