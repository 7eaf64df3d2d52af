// The application's sheet sizes every box with its borders inside; pdf.js's
// sheet sets its pages' sizes with the borders outside. Reaching the pages, the
// first shrank the drawing by the borders' width while the text layer kept the
// full scale, so a line's selectable letters ended past its drawn glyphs.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

type Fs = { readFileSync: (path: string, encoding: "utf8") => string };
// Read from the disk: a stylesheet imported into a test comes back empty.
const fs = (await import("node:" + "fs")) as Fs;
const sheet = (rel: string) => fs.readFileSync(new URL(rel, import.meta.url).pathname, "utf8");

let style: HTMLStyleElement;
beforeAll(() => {
  style = document.createElement("style");
  style.textContent = sheet("../../style.css") + "\n" + sheet("./pdf.css");
  document.head.append(style);
});
beforeEach(() => {
  document.body.innerHTML = `<div class="pdf-view"><div class="pdfViewer"><div class="page"><div class="canvasWrapper"><canvas></canvas></div>
    <div class="textLayer"><span role="presentation">sparse graphs.</span></div></div></div></div><div class="outside"></div>`;
});
afterAll(() => {
  style.remove();
  document.body.innerHTML = "";
});

describe("the PDF view's boxes", () => {
  it.each([".pdfViewer", ".page", ".canvasWrapper", "canvas", ".textLayer", ".textLayer span"])("%s keeps pdf.js's box model", (css) => {
    expect(getComputedStyle(document.querySelector(`.pdfViewer ${css}, ${css}.pdfViewer`)!).boxSizing).toBe("content-box");
  });

  it("while the rest of the application keeps its own", () => {
    expect(getComputedStyle(document.querySelector(".outside")!).boxSizing).toBe("border-box");
  });
});
