import { describe, expect, it } from "vitest";
import { plainForSpeech, speechPieces } from "./speechText";

describe("text for reading aloud", () => {
  it("reads Markdown as its words", () => {
    const md = "---\ntitle: x\n---\n# Results\n\nSee [the paper](https://x.org) and [[Other note|my notes]].\n\n```js\ncode()\n```\n- **Bold** point\n![fig](a.png)";
    const plain = plainForSpeech(md).replace(/\s+/g, " ").trim();
    expect(plain).toBe("Results See the paper and my notes. Bold point");
  });

  it("cuts whole sentences into pieces of bounded length", () => {
    expect(speechPieces("One. Two!  Three?\n\nNew paragraph")).toEqual(["One. Two! Three?", "New paragraph"]);
    expect(speechPieces("   \n\n ")).toEqual([]);
    const long = Array.from({ length: 40 }, (_, i) => `clause number ${i}`).join(", ") + ".";
    const pieces = speechPieces(long);
    expect(pieces.length).toBeGreaterThan(2);
    for (const p of pieces) expect(p.length).toBeLessThanOrEqual(280);
    expect(pieces.join(" ")).toBe(long);
    const sentences = Array.from({ length: 30 }, (_, i) => `Sentence ${i} is here.`).join(" ");
    expect(speechPieces(sentences).join(" ")).toBe(sentences);
    expect(speechPieces(sentences).every((p) => p.endsWith("."))).toBe(true);
  });
});
