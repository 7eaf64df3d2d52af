import { describe, expect, it } from "vitest";
import { localImagePaths, outline, renderMarkdown, resolveLocal, toggleTask } from "./markdown";

const dom = (html: string) => {
  const d = document.createElement("div");
  d.innerHTML = html;
  return d;
};

describe("the reading view", () => {
  it.each([
    ["a script tag", "hello <script>window.owned = 1</script>", "script"],
    ["an event handler", '<img src="x.png" onerror="window.owned = 1">', "[onerror]"],
    ["a javascript link", "[go](javascript:alert(1))", 'a[href^="javascript"]'],
    ["a raw javascript link", '<a href="javascript:alert(1)">go</a>', 'a[href^="javascript"]'],
    ["a frame", '<iframe src="https://example.org"></iframe>', "iframe"],
    ["a style sheet", "<style>body{display:none}</style>", "style"],
  ])("removes %s", (_label, source, selector) => {
    expect(dom(renderMarkdown(source)).querySelector(selector)).toBeNull();
  });

  it("shows a word in angle brackets that is no HTML element as written", () => {
    const d = dom(renderMarkdown("compare with <baseline> runs.\n\n<Model-B>\n\nand <b>bold</b> <x y=\"1\"/> too"));
    expect(d.textContent).toContain("compare with <baseline> runs.");
    expect(d.textContent).toContain("<Model-B>");
    expect(d.textContent).toContain('<x y="1"/>');
    expect(d.querySelector("b")?.textContent).toBe("bold");
    expect(d.querySelector("baseline")).toBeNull();
  });

  it("keeps harmless HTML and renders headings, emphasis and links", () => {
    const d = dom(renderMarkdown("# Title\n\n*soft* **bold** [site](https://example.org)\n\n<details><summary>More</summary>x</details>"));
    expect(d.querySelector("h1")?.textContent).toBe("Title");
    expect(d.querySelector("em")?.textContent).toBe("soft");
    expect(d.querySelector("strong")?.textContent).toBe("bold");
    expect(d.querySelector("a")?.getAttribute("href")).toBe("https://example.org");
    expect(d.querySelector("details summary")?.textContent).toBe("More");
  });

  it.each([
    ["inline maths", "Energy $E = mc^2$ here", ".katex", 1],
    ["block maths on one line", "$$\\int_0^1 x\\,dx$$", ".math-block .katex-display", 1],
    ["block maths over lines", "$$\n\\frac{a}{b}\n$$\n\nafter", ".math-block .katex-display", 1],
    ["a math fence", "```math\n\\frac{a}{b}\n```\n", ".math-block .katex-display", 1],
    ["a code fence stays code", "```js\nconst a = 1;\n```\n", ".katex", 0],
    ["prices, not maths", "costs $5 and $6 now", ".katex", 0],
    ["an escaped dollar", "a \\$x$ b", ".katex", 0],
    ["maths that does not parse, shown as an error", "$\\frac{$", ".katex-error, .katex", 1],
  ])("renders %s", (_label, source, selector, count) => {
    expect(dom(renderMarkdown(source)).querySelectorAll(selector).length).toBe(count);
  });

  it("renders task boxes with their source line, and toggles the right line", () => {
    const source = "Intro\n\n- [ ] first\n- [x] second\n- plain [ ] not a box";
    const d = dom(renderMarkdown(source));
    const boxes = [...d.querySelectorAll<HTMLInputElement>("input.task-box")];
    expect(boxes.map((b) => [b.dataset.line, b.checked])).toEqual([["2", false], ["3", true]]);
    expect(d.querySelectorAll("li.task-item")).toHaveLength(2);
    expect(toggleTask(source, 2)).toBe("Intro\n\n- [x] first\n- [x] second\n- plain [ ] not a box");
    expect(toggleTask(source, 3)).toBe("Intro\n\n- [ ] first\n- [ ] second\n- plain [ ] not a box");
    expect(toggleTask(source, 4)).toBe(source);
  });

  it("shows images through the resolver and marks those it cannot show", () => {
    const html = renderMarkdown("![a](fig.png) ![b](missing.png)", { image: (src) => (src === "fig.png" ? "data:image/png;base64,AAAA" : null) });
    const imgs = [...dom(html).querySelectorAll("img")];
    expect(imgs[0].getAttribute("src")).toBe("data:image/png;base64,AAAA");
    expect(imgs[1].getAttribute("data-missing")).toBe("missing.png");
  });

  it("collects the note's local images as absolute paths", () => {
    const paths = localImagePaths("![a](fig.png) ![b](../img/b%20c.jpg \"t\") ![w](https://x.org/a.png) ![d](data:image/png;base64,AA)", "/lib/notes/sub");
    expect([...paths]).toEqual([["fig.png", "/lib/notes/sub/fig.png"], ["../img/b%20c.jpg", "/lib/notes/img/b c.jpg"]]);
    expect(resolveLocal("/abs/x.png", "/lib")).toBe("/abs/x.png");
  });
});

describe("the outline of a note", () => {
  it("lists headings of both kinds with their lines, and none inside code", () => {
    const source = "# Title #\n\nIntro\n\nSetext\n---\n\n```\n# not a heading\n```\n\n### Deep\n- item\n---\n#nospace";
    expect(outline(source)).toEqual([
      { level: 1, text: "Title", line: 0 },
      { level: 2, text: "Setext", line: 4 },
      { level: 3, text: "Deep", line: 11 },
    ]);
  });
});
