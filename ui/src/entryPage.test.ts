import { describe, expect, it } from "vitest";
import html from "../index.html?raw";

describe("the workspace page's head", () => {
  it("makes a mobile status bar a translucent dark overlay", () => {
    const head = html.slice(0, html.indexOf("</head>"));
    const meta = (name: string) => new RegExp(`<meta name="${name}" content="([^"]*)"`).exec(head)?.[1];
    expect([meta("apple-mobile-web-app-capable"), meta("apple-mobile-web-app-status-bar-style")]).toEqual(["yes", "black-translucent"]);
  });
});

// The shipped images, read from disk (the build copies the public folder as it is).
const fs = (await import(/* @vite-ignore */ `node:${"fs"}`)) as { readFileSync(p: URL): Uint8Array };
function sizeOf(bytes: Uint8Array): [string, number, number] | null {
  const be16 = (i: number) => (bytes[i] << 8) | bytes[i + 1];
  const be32 = (i: number) => ((bytes[i] << 24) | (bytes[i + 1] << 16) | (bytes[i + 2] << 8) | bytes[i + 3]) >>> 0;
  if (bytes[0] === 0x89 && bytes[1] === 0x50) return ["png", be32(16), be32(20)];
  if (bytes[0] === 0xff && bytes[1] === 0xd8) {
    for (let i = 2; i + 9 < bytes.length;) {
      if (bytes[i] !== 0xff) return null;
      const marker = bytes[i + 1];
      if (marker >= 0xc0 && marker <= 0xc3) return ["jpeg", be16(i + 7), be16(i + 5)];
      i += 2 + be16(i + 2);
    }
  }
  return null;
}

describe("the logo images", () => {
  it.each([
    // The page's icon: the mark as tools/draw_icons draws it, at the size of a desktop's large icons.
    ["favicon.png", "png", 256],
    ["logo.png", "png", 512], ["logo.jpg", "jpeg", 1400], ["logo-transparent.png", "png", 1400],
    ["logo-inverted.png", "png", 1400], ["logo-inverted.jpg", "jpeg", 1400], ["logo-inverted-transparent.png", "png", 1400],
  ])("ships %s as a square %s of %i pixels", (name, kind, side) => {
    expect(sizeOf(fs.readFileSync(new URL(`../public/${name}`, import.meta.url)))).toEqual([kind, side, side]);
  });
});
