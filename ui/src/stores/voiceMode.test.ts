import { describe, expect, it } from "vitest";
import { vocabularyOf } from "./voiceMode";

describe("vocabularyOf", () => {
  it("keeps a short answer's plain words whole", () => {
    expect(vocabularyOf("The **Transformer** paper by `Vaswani`.")).toBe("The Transformer paper by Vaswani.");
  });

  it("keeps the last 600 characters of a long answer, starting at a whole word", () => {
    const words = Array.from({ length: 200 }, (_, i) => `word${i}`);
    const answer = `${words.join(" ")} Kolmogorov Arnold.`;
    const v = vocabularyOf(answer);
    expect(v.length).toBeLessThanOrEqual(600);
    expect(v.length).toBeGreaterThan(590);
    expect(v.endsWith("Kolmogorov Arnold.")).toBe(true);
    // It begins at a word boundary: the first word is one of the answer's whole words.
    expect(words).toContain(v.split(" ")[0]);
    expect(answer.endsWith(v)).toBe(true);
  });

  it("cuts an answer of one long word at the limit", () => {
    const v = vocabularyOf("x".repeat(700));
    expect(v).toBe("x".repeat(600));
  });
});
