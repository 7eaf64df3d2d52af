import { describe, expect, it } from "vitest";
import { decideLink, linkFailureNotice } from "./linkGuard";

const here = "paperloom-app://localhost/index.html?x=1";

describe("external-link guard", () => {
  it.each([
    ["", "page"],
    ["#section", "page"],
    ["mailto:someone@example.org", "system"],
    ["TEL:+123", "system"],
    ["pl:paper/123", "internal"],
    ["https://arxiv.org/abs/1234.5678", "system"],
    ["http://localhost:8080/", "system"],
    ["/index.html?x=1", "page"],
    ["/settings", "block"],
    ["paperloom-app://localhost/other.html", "block"],
    ["javascript:void(0)", "page"],
    ["file:///etc/passwd", "page"],
    ["http://[::1", "page"],
  ])("%s -> %s", (url, decision) => {
    expect(decideLink(url, here)).toBe(decision);
  });
});

describe("a link that did not open", () => {
  it("is said with its address, to open by hand", () => {
    const n = linkFailureNotice("https://doi.org/10.1/x", "Command shell_open_external not found");
    expect(n.level).toBe("warning");
    expect(n.body).toBe("https://doi.org/10.1/x (Command shell_open_external not found). Copy the address into a browser to open it.");
    expect(n.action).toEqual({ type: "copy-text", text: "https://doi.org/10.1/x", what: "address" });
  });
});
