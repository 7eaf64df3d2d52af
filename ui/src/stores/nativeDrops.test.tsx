import { afterEach, describe, expect, it, vi } from "vitest";
import { deliverNativeDrop, FILE_DROP_EVENT, type FileDrop, type NativeDrop } from "./nativeDrops";
import type { NoticeInput } from "./notices";

const drop = (over: Partial<NativeDrop> = {}): NativeDrop => ({
  paths: ["/home/ana/Quokka Paper.pdf"], links: [], skipped: [], x: 100, y: 60, width: 0, height: 0, ...over,
});

// jsdom lays nothing out: the element under a point is what the test says.
function under(el: Element | null) {
  const at = vi.fn((_x: number, _y: number) => el);
  Object.defineProperty(document, "elementFromPoint", { value: at, configurable: true });
  return at;
}

function target(): { el: HTMLElement; inner: HTMLElement; heard: FileDrop[] } {
  const el = document.createElement("div");
  el.setAttribute("data-file-drop", "");
  const inner = document.createElement("span");
  el.appendChild(inner);
  document.body.appendChild(el);
  const heard: FileDrop[] = [];
  el.addEventListener(FILE_DROP_EVENT, (e) => heard.push((e as CustomEvent<FileDrop>).detail));
  return { el, inner, heard };
}

describe("drops the native side took", () => {
  afterEach(() => { document.body.innerHTML = ""; });

  it("reach the drop target under the point, scaled from the view's pixels to the page's", () => {
    const t = target();
    const at = under(t.inner);
    const notices: NoticeInput[] = [];
    const took = deliverNativeDrop(document, drop({ x: 200, y: 120, width: window.innerWidth * 2, height: window.innerHeight * 2,
      paths: ["/home/ana/Quokka Paper.pdf", "/home/ana/b.pdf"], links: ["https://arxiv.org/abs/2401.01234"] }), (n) => notices.push(n));
    expect(took).toBe(true);
    expect(at).toHaveBeenCalledWith(100, 60);
    expect(t.heard).toEqual([{
      items: [{ kind: "path", path: "/home/ana/Quokka Paper.pdf", name: "Quokka Paper.pdf" }, { kind: "path", path: "/home/ana/b.pdf", name: "b.pdf" }],
      links: ["https://arxiv.org/abs/2401.01234"],
    }]);
    expect(notices).toEqual([]);
  });

  it("say what they left out, and say so when nothing was readable or nothing takes files there", () => {
    const t = target();
    under(t.inner);
    const notices: NoticeInput[] = [];
    deliverNativeDrop(document, drop({ skipped: [{ name: "folder", reason: "it is a folder; drop the files in it" }] }), (n) => notices.push(n));
    expect(t.heard).toHaveLength(1);
    expect(notices.map((n) => [n.title, n.body])).toEqual([["folder was left out", "folder: it is a folder; drop the files in it"]]);

    notices.length = 0;
    expect(deliverNativeDrop(document, drop({ paths: [], skipped: [{ name: "gone.pdf", reason: "it is no longer there" }] }), (n) => notices.push(n))).toBe(false);
    expect(notices.map((n) => [n.level, n.title, n.body])).toEqual([
      ["warning", "Nothing to import", "The drop held nothing this program can read.\ngone.pdf: it is no longer there"]]);

    notices.length = 0;
    under(document.body);
    expect(deliverNativeDrop(document, drop(), (n) => notices.push(n))).toBe(false);
    expect(notices.map((n) => n.title)).toEqual(["Nothing was imported"]);
    expect(notices[0].body).toContain("the library list, the Import field or Discover");
    expect(t.heard).toHaveLength(1);
  });
});
