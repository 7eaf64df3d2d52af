import { describe, expect, it } from "vitest";
import { redact } from "./redact";
import { fnv1a32Hex } from "./fnv";

describe("redact", () => {
  it.each([
    ["fetch https://example.org/a?b=1 failed", "fetch <url> failed"],
    ["at paperloom-app://localhost/assets/index.js?v=3#x", "at paperloom-app://localhost/assets/index.js"],
    ["open file:///home/ana/x.pdf", "open <path>"],
    ["cannot read /home/ana/My Papers/deep.pdf now", "cannot read <path> now"],
    ["cannot read ~/notes/a.md", "cannot read <path>"],
    ["file notes/sub/a.md missing", "file <path> missing"],
    ["mail ana@example.org", "mail <email>"],
    ["paper 10.1145/3290605.3300233 and 2401.12345v2", "paper <id> and <id>"],
    ["id 123e4567-e89b-12d3-a456-426614174000", "id <id>"],
    ['quoted "single" stays', 'quoted "single" stays'],
    ['quoted "two words" goes', 'quoted "<text>" goes'],
    ['empty "" stays', 'empty "" stays'],
    ["a/b without extension stays", "a/b without extension stays"],
  ])("%s", (input, want) => {
    expect(redact(input)).toBe(want);
  });

  it("keeps the message unchanged when nothing is personal", () => {
    expect(redact("TypeError: x is undefined")).toBe("TypeError: x is undefined");
  });
});

describe("fnv1a32Hex", () => {
  it("matches the reference values", () => {
    expect(fnv1a32Hex("")).toBe("811c9dc5");
    expect(fnv1a32Hex("a")).toBe("e40c292c");
    expect(fnv1a32Hex("foobar")).toBe("bf9cf968");
  });
});
