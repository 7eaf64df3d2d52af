import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

describe("the workspace page's head", () => {
  it("makes a mobile status bar a translucent dark overlay", () => {
    const html = readFileSync(join(__dirname, "..", "index.html"), "utf8");
    const head = html.slice(0, html.indexOf("</head>"));
    const meta = (name: string) => new RegExp(`<meta name="${name}" content="([^"]*)"`).exec(head)?.[1];
    expect([meta("apple-mobile-web-app-capable"), meta("apple-mobile-web-app-status-bar-style")]).toEqual(["yes", "black-translucent"]);
  });
});
