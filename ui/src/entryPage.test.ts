import { describe, expect, it } from "vitest";
import html from "../index.html?raw";

describe("the workspace page's head", () => {
  it("makes a mobile status bar a translucent dark overlay", () => {
    const head = html.slice(0, html.indexOf("</head>"));
    const meta = (name: string) => new RegExp(`<meta name="${name}" content="([^"]*)"`).exec(head)?.[1];
    expect([meta("apple-mobile-web-app-capable"), meta("apple-mobile-web-app-status-bar-style")]).toEqual(["yes", "black-translucent"]);
  });
});
