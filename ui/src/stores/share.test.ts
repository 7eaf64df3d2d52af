// @vitest-environment jsdom
// (a note's web link carries its HTML rendering, sanitised against a DOM)
import { describe, expect, it } from "vitest";
import { AccountClient, type FetchAnswer, type FetchInit } from "../account/client";
import { memoryKV } from "../lib/memoryKV";
import { fakeHost, type Handlers } from "../testing/fakeHost";
import type { NoticeInput } from "./notices";
import { copyName, generatePassword, NO_METADATA, NOTIFIED_KEY, ORG_TEXTS, previewDescription, readWebShares, ShareStore, WEB_SHARES_KEY, type ShareTarget } from "./share";

const SITE = "https://orvanta.test";
type Route = (init: FetchInit, url: string) => { status: number; body?: unknown };

function setup(handlers: Handlers, routes: Record<string, Route> = {}, token: string | null = "tok") {
  const { host, calls } = fakeHost(handlers);
  const kv = memoryKV();
  const notices: NoticeInput[] = [];
  const requests: { method: string; path: string; body: unknown }[] = [];
  const fetch = async (url: string, init: FetchInit): Promise<FetchAnswer> => {
    const path = url.slice(SITE.length + 4);
    const method = init.method ?? "GET";
    requests.push({ method, path, body: init.body ? JSON.parse(init.body) : undefined });
    const r = routes[`${method} ${path}`]?.(init, url) ?? { status: 404, body: { error: "not_found" } };
    return { ok: r.status < 300, status: r.status, statusText: "", body: r.body === undefined ? "" : JSON.stringify(r.body) };
  };
  const client = new AccountClient({ fetch, siteUrl: () => SITE, token: () => token, platform: () => "linux", version: () => "1" });
  const share = new ShareStore({ host, kv, notify: (n) => notices.push(n), client, siteUrl: () => SITE, token: () => token, now: () => 1_000_000 });
  return { share, calls, kv, notices, requests };
}

const paper: ShareTarget = {
  kind: "paper", title: "Attention", path: "/lib/p1/paper.pdf", root: "/lib", paperFolder: "/lib/p1",
  paper: { authors: ["A", "B", "C", "D"], year: 2017, venue: "NeurIPS", doi: null, arxivId: "1706.03762", abstract: null },
};

describe("local sharing", () => {
  it("offers a paper's copy under its authors, year and title, not the library's file name", () => {
    const id = "/lib/papers/a96919db-5f0e-4c3a-9d1e-0b8f2a7c1e55/a96919db-5f0e-4c3a-9d1e-0b8f2a7c1e55.pdf";
    const p = (authors: string[], year: number | null, title: string, path = id): ShareTarget =>
      ({ ...paper, title, path, paper: { ...paper.paper!, authors, year } });
    const cases: [ShareTarget, string][] = [
      [p(["Ada Lovelace"], 2020, "A study of things"), "Lovelace 2020 - A study of things.pdf"],
      [p(["Lovelace, Ada", "Charles Babbage"], 1843, "Notes"), "Lovelace and Babbage 1843 - Notes.pdf"],
      [p(["Ashish Vaswani", "Noam Shazeer", "Niki Parmar"], 2017, "Attention Is All You Need"), "Vaswani et al. 2017 - Attention Is All You Need.pdf"],
      [p([], null, "Only: a title / with slashes?"), "Only a title with slashes.pdf"],
      [p(["Ada Lovelace"], 2020, "An EPUB", "/lib/papers/x/x.epub"), "Lovelace 2020 - An EPUB.epub"],
      [{ kind: "note", title: "Reading list", path: "/lib/notes/Reading list.md", root: "/lib" }, "Reading list.md"],
    ];
    for (const [target, want] of cases) expect(copyName(target)).toBe(want);
  });

  it("saves a copy where the dialog says, and nothing when it is cancelled", async () => {
    let answer: string | null = "/home/ana/copy.pdf";
    const { share, calls, notices } = setup({ dialog_save_file: () => answer, share_save_copy: () => null });
    expect(await share.saveCopy(paper)).toBe(true);
    expect(calls.find((c) => c.cmd === "dialog_save_file")!.args).toEqual({ opts: { defaultPath: "A et al. 2017 - Attention.pdf" } });
    expect(calls.find((c) => c.cmd === "share_save_copy")!.args).toEqual({ source: "/lib/p1/paper.pdf", destination: "/home/ana/copy.pdf" });
    answer = null;
    expect(await share.saveCopy(paper)).toBe(false);
    expect(calls.filter((c) => c.cmd === "share_save_copy")).toHaveLength(1);
    expect(notices.map((n) => n.level)).toEqual(["success"]);
  });

  it("says when the mail program was opened without the file", async () => {
    const { share, notices } = setup({ share_email: () => ({ ok: true, backend: "mailto", fileCount: 1 }) });
    await share.email(paper);
    expect(notices[0]).toMatchObject({ level: "warning", title: "The file wasn't attached" });
    const ok = setup({ share_email: () => ({ ok: true, backend: "email", fileCount: 1 }) });
    await ok.share.email(paper);
    expect(ok.notices).toEqual([]);
  });

  it("says when there is no mail program, and offers to copy the file or, for a file-less paper, its link", async () => {
    const none = () => { throw "No mail program is set up on this computer."; };
    const cases: [ShareTarget, object][] = [
      [paper, { type: "copy-file", path: "/lib/p1/paper.pdf" }],
      [{ ...paper, path: null }, { type: "copy-text", text: "https://arxiv.org/abs/1706.03762", what: "link" }],
      [{ ...paper, path: null, paper: { ...paper.paper!, doi: "10.1/x" } }, { type: "copy-text", text: "https://doi.org/10.1/x", what: "link" }],
    ];
    for (const [target, action] of cases) {
      const { share, notices } = setup({ share_email: none });
      await share.email(target);
      expect(notices).toHaveLength(1);
      expect(notices[0]).toMatchObject({ level: "error", title: "Couldn't start an e-mail", action });
      expect(notices[0].body).toMatch(/^No mail program is set up on this computer\. Copy the (file|link)/);
    }
  });

  it("says why a note could not be printed, in the program's words", async () => {
    const cases: [string, RegExp][] = [
      ["open temp html: no program on this computer is set up to open it",
        /^The printable page was made, but no program on this computer is set up to open it, so it could not be shown for printing\. Set a default web browser/],
      ["open temp html: no default web browser is set up on this computer", /^The printable page was made, but no default web browser is set up on this computer,/],
      ["write temp html: No space left on device", /^The printable page could not be written \(No space left on device\)\. Check that the disk has room/],
    ];
    for (const [thrown, shown] of cases) {
      const { share, notices } = setup({ shell_open_html_for_print: () => { throw thrown; } });
      await share.printNote({ ...paper, text: "# Note", path: null });
      expect(notices).toHaveLength(1);
      expect(notices[0].title).toBe("Couldn't print");
      expect(notices[0].body).toMatch(shown);
      expect(notices[0].body).not.toMatch(/temp html/);
    }
  });

  it("turns every failure into a readable notice", async () => {
    const { share, notices } = setup({ share_reveal: () => { throw "/lib/p1/paper.pdf no longer exists"; }, share_print: () => { throw "x is not a file"; } });
    await share.reveal("/lib/p1/paper.pdf");
    await share.print("x");
    expect(notices.map((n) => [n.title, n.body])).toEqual([
      ["Couldn't show it in its folder", "/lib/p1/paper.pdf no longer exists"], ["Couldn't print", "x is not a file"]]);
  });
});

describe("web links", () => {
  const handlers = (failOn?: string): Handlers => ({
    web_share_derive_keys: (a) => ({ salt: "s".repeat(22), iterations: a.iterations, encKey: "e".repeat(43), accessKey: "a".repeat(43) }),
    web_share_file_sizes: () => [1000],
    web_share_upload_file: (a) => {
      const args = a.args as { fileId: string };
      return args.fileId === failOn ? { ok: false, status: 422, body: JSON.stringify({ error: "size_mismatch" }) } : { ok: true, status: 201, body: "{}" };
    },
  });
  const routes: Record<string, Route> = {
    "POST /web-shares": () => ({ status: 201, body: { share: { slug: "sl1" } } }),
    "POST /web-shares/sl1/publish": () => ({ status: 200, body: { share: { url: `${SITE}/s/sl1`, expires_at: "2030-01-01T00:00:00Z" } } }),
    "DELETE /web-shares/sl1": () => ({ status: 204 }),
  };
  const files = [{ id: "f1", name: "paper.pdf", mime: "application/pdf", source: { path: "/lib/p1/paper.pdf" } }];

  it("a link key: 100,000 iterations, sealed sizes, uploads, publish, the key after #k= and a record kept", async () => {
    const { share, calls, requests, kv } = setup(handlers(), routes);
    const progress: [number, number][] = [];
    const made = await share.createWebLink({ target: paper, access: "link", days: 45, preview: true }, files, (d, t) => progress.push([d, t]));
    const derive = calls.find((c) => c.cmd === "web_share_derive_keys")!.args;
    expect(derive.iterations).toBe(100000);
    expect(String(derive.password)).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(made.url).toBe(`${SITE}/s/sl1#k=${String(derive.password)}`);
    const create = requests.find((r) => r.method === "POST" && r.path === "/web-shares")!.body as Record<string, unknown>;
    expect(create).toMatchObject({ kind: "paper", access: "link", expires_in_days: 30, access_key: "a".repeat(43),
      kdf: { name: "pbkdf2-sha256", iterations: 100000, salt: "s".repeat(22) },
      preview: { title: "Attention", description: "A, B, C et al. · NeurIPS · 2017" } });
    const sizes = (create.files as { id: string; size: number }[]);
    expect(sizes.map((f) => f.id)).toEqual(["manifest", "f1"]);
    expect(sizes[1].size).toBe(1028);
    const uploads = calls.filter((c) => c.cmd === "web_share_upload_file").map((c) => c.args.args as { url: string; fileId: string; source: unknown });
    expect(uploads.map((u) => u.url)).toEqual([`${SITE}/api/web-shares/sl1/files/manifest`, `${SITE}/api/web-shares/sl1/files/f1`]);
    const manifest = JSON.parse((uploads[0].source as { text: string }).text) as Record<string, unknown>;
    expect(manifest).toMatchObject({ v: 1, kind: "paper", title: "Attention", pdf: "f1", paper: { year: "2017" } });
    expect(progress.at(-1)).toEqual([2, 2]);
    expect(readWebShares(kv, 0).map((r) => r.slug)).toEqual(["sl1"]);
  });

  it("a password: NFC, 600,000 iterations, at least 8 characters, no key in the link", async () => {
    const { share, calls } = setup(handlers(), routes);
    await expect(share.createWebLink({ target: paper, access: "password", password: "short", days: 7, preview: false }, files)).rejects.toThrow("at least 8");
    const made = await share.createWebLink({ target: paper, access: "password", password: "Cafe\u0301-pass", days: 7, preview: false }, files);
    const derive = calls.find((c) => c.cmd === "web_share_derive_keys")!.args;
    expect(derive).toEqual({ password: "Caf\u00e9-pass", iterations: 600000 });
    expect(made.url).toBe(`${SITE}/s/sl1`);
  });

  it("a file that fails to upload deletes the share once and gives no link", async () => {
    const { share, requests, kv } = setup(handlers("f1"), routes);
    await expect(share.createWebLink({ target: paper, access: "link", days: 7, preview: false }, files)).rejects.toThrow(ORG_TEXTS.size_mismatch);
    expect(requests.filter((r) => r.method === "DELETE").map((r) => r.path)).toEqual(["/web-shares/sl1"]);
    expect(requests.some((r) => r.path.endsWith("/publish"))).toBe(false);
    expect(kv.getItem(WEB_SHARES_KEY)).toBeNull();
  });

  it("taking a link down counts a 404 as done", async () => {
    const { share, kv } = setup({}, { "DELETE /web-shares/gone": () => ({ status: 404, body: { error: "not_found" } }) });
    kv.setItem(WEB_SHARES_KEY, JSON.stringify([{ slug: "gone", url: "u", title: "t", createdAt: 0, expiresAt: 2_000_000 }]));
    await share.takeDown("gone");
    expect(readWebShares(kv, 0)).toEqual([]);
  });

  it("signed out, nothing is asked of the service", async () => {
    const { share, calls, requests } = setup(handlers(), routes, null);
    await expect(share.createWebLink({ target: paper, access: "link", days: 7, preview: false }, files)).rejects.toThrow("Sign in to Orvanta to share");
    expect(calls).toEqual([]);
    expect(requests).toEqual([]);
  });
});

describe("organisation shares", () => {
  const hashes: Record<string, { sha256: string; size: number }> = {
    "p1/metadata.yaml": { sha256: "m".repeat(64), size: 10 }, "p1/notes.md": { sha256: "n".repeat(64), size: 5 },
    "p1/paper.pdf": { sha256: "p".repeat(64), size: 900 },
  };
  const hashing = (a: Record<string, unknown>) => {
    const p = (a.paths as string[])[0];
    if (!hashes[p]) throw `${p}: No such file`;
    return [{ path: p, ...hashes[p] }];
  };

  it("hashes what exists, uploads only what the service lacks, then sends", async () => {
    const { share, calls, requests } = setup(
      { org_share_hash_files: hashing, org_share_upload_blob: () => ({ ok: true, status: 201, body: "{}" }) },
      {
        "POST /shares": () => ({ status: 201, body: { share: { uuid: "u1" }, missing: ["p".repeat(64)] } }),
        "POST /shares/u1/send": () => ({ status: 200, body: { share: { recipients: ["ben@x.org"] } } }),
      });
    expect(await share.sendToOrganization(paper, "org1", ["ben@x.org"])).toEqual(["ben@x.org"]);
    const created = requests.find((r) => r.path === "/shares")!.body as { files: { path: string }[]; recipients: unknown };
    expect(created.files.map((f) => f.path)).toEqual(["metadata.yaml", "notes.md", "paper.pdf"]);
    expect(created.recipients).toEqual([{ organization: "org1", email: "ben@x.org" }]);
    const uploads = calls.filter((c) => c.cmd === "org_share_upload_blob").map((c) => c.args.args);
    expect(uploads).toEqual([{ url: `${SITE}/api/shares/u1/blobs/${"p".repeat(64)}`, token: "tok", filePath: "/lib/p1/paper.pdf" }]);
  });

  it("refuses a paper without metadata, and withdraws a share whose upload failed", async () => {
    const bare = setup({ org_share_hash_files: () => { throw "no such file"; } });
    await expect(bare.share.sendToOrganization(paper, "org1", ["ben@x.org"])).rejects.toThrow(NO_METADATA);
    await expect(bare.share.sendToOrganization(paper, "org1", [])).rejects.toThrow(ORG_TEXTS.no_recipients);

    const { share, requests } = setup(
      { org_share_hash_files: hashing, org_share_upload_blob: () => ({ ok: false, status: 413, body: JSON.stringify({ error: "blob_too_large" }) }) },
      { "POST /shares": () => ({ status: 201, body: { share: { uuid: "u1" }, missing: ["p".repeat(64)] } }), "DELETE /shares/u1": () => ({ status: 204 }) });
    await expect(share.sendToOrganization(paper, "org1", ["ben@x.org"])).rejects.toThrow(ORG_TEXTS.blob_too_large);
    expect(requests.filter((r) => r.method === "DELETE").map((r) => r.path)).toEqual(["/shares/u1"]);
    expect(requests.some((r) => r.path.endsWith("/send"))).toBe(false);
  });

  it("the service's error codes read as their texts", async () => {
    const { share } = setup({ org_share_hash_files: hashing },
      { "POST /shares": () => ({ status: 422, body: { error: "organization_not_found", message: "x" } }) });
    await expect(share.sendToOrganization(paper, "org1", ["ben@x.org"])).rejects.toThrow(ORG_TEXTS.organization_not_found);
  });

  it("accepting stages, downloads with digests, installs, accepts, and always discards the staging folder", async () => {
    const routes: Record<string, Route> = {
      "GET /shares/u1": () => ({ status: 200, body: { share: { files: [{ path: "metadata.yaml", sha256: "m" }, { path: "paper.pdf", sha256: "p" }] } } }),
      "POST /shares/u1/accept": () => ({ status: 200, body: {} }),
    };
    let broken = false;
    const handlers: Handlers = {
      org_share_prepare_staging: () => "/lib2/.paperloom/incoming/u1",
      org_share_download_blob: (a) => { if (broken) throw "paper.pdf arrived corrupted (hash mismatch)"; return a && null; },
      org_share_install_paper: () => ({ paperId: "new-id", folderPath: "/lib2/new-id" }),
      reconcile_index: () => ({ scanned: 1, reindexed: 1, deleted: 0 }),
      org_share_discard_staging: () => null,
    };
    const { share, calls, requests } = setup(handlers, routes);
    expect(await share.accept("/lib2", "u1")).toEqual({ paperId: "new-id", folderPath: "/lib2/new-id" });
    expect(calls.map((c) => c.cmd)).toEqual(["org_share_prepare_staging", "org_share_download_blob", "org_share_download_blob",
      "org_share_install_paper", "reconcile_index", "org_share_discard_staging"]);
    expect(calls[1].args.args).toEqual({ url: `${SITE}/api/shares/u1/blobs/m`, token: "tok", destRoot: "/lib2/.paperloom/incoming/u1", path: "metadata.yaml", sha256: "m" });
    expect(requests.map((r) => `${r.method} ${r.path}`)).toEqual(["GET /shares/u1", "POST /shares/u1/accept"]);

    broken = true;
    calls.length = 0;
    await expect(share.accept("/lib2", "u1")).rejects.toBe("paper.pdf arrived corrupted (hash mismatch)");
    expect(calls.map((c) => c.cmd)).toEqual(["org_share_prepare_staging", "org_share_download_blob", "org_share_discard_staging"]);
  });

  it("announces each received share once", () => {
    const { share, notices, kv } = setup({});
    const inbox = [{ uuid: "a", kind: "paper", title: "One", sender: { name: "Ben" } }, { uuid: "b", kind: "paper", title: "" }];
    expect(share.announce(inbox)).toBe(2);
    expect(share.announce(inbox)).toBe(0);
    expect(notices.map((n) => n.title)).toEqual(["Ben shared “One” with you", "a colleague shared “a paper” with you"]);
    expect(notices[0].action).toEqual({ type: "open-share", shareUuid: "a" });
    expect(JSON.parse(kv.getItem(NOTIFIED_KEY)!)).toEqual(["a", "b"]);
  });
});

describe("helpers", () => {
  it("generated passwords: four groups of four without look-alike characters", () => {
    for (let i = 0; i < 50; i++) expect(generatePassword()).toMatch(/^[a-hjkm-np-zA-HJKMNP-Z2-9]{4}(-[a-hjkm-np-zA-HJKMNP-Z2-9]{4}){3}$/);
  });
  it("the preview description", () => {
    expect(previewDescription({ authors: ["A"], year: null, venue: null, doi: null, arxivId: null, abstract: null })).toBe("A");
    expect(previewDescription(undefined)).toBe("");
  });
});

describe("what a web link of a note or a canvas holds", () => {
  const keys = { web_share_derive_keys: (a: Record<string, unknown>) => ({ salt: "s".repeat(22), iterations: a.iterations, encKey: "e".repeat(43), accessKey: "a".repeat(43) }) };
  const routes: Record<string, Route> = {
    "POST /web-shares": () => ({ status: 201, body: { share: { slug: "sl1" } } }),
    "POST /web-shares/sl1/publish": () => ({ status: 200, body: { share: { url: `${SITE}/s/sl1`, expires_at: "2030-01-01T00:00:00Z" } } }),
  };
  const note = (text: string, path = "/lib/notes/Idea.md"): ShareTarget => ({ kind: "note", title: "Idea", path, root: "/lib", text });
  const assets = () => ({ name: "Idea", path: "/lib/notes/_assets/Idea", isDirectory: true, children: [
    { name: "a.png", path: "/lib/notes/_assets/Idea/a.png", isDirectory: false },
    { name: "data.csv", path: "/lib/notes/_assets/Idea/data.csv", isDirectory: false },
    { name: "more", path: "/lib/notes/_assets/Idea/more", isDirectory: true, children: [{ name: "b.jpg", path: "/lib/notes/_assets/Idea/more/b.jpg", isDirectory: false }] },
  ] });

  it("a note: its Markdown, an HTML rendering whose pictures name their files, and the pictures of its assets folder", async () => {
    const uploads: { fileId: string; source: Record<string, string> }[] = [];
    const { share, requests } = setup({
      ...keys, fs_list_dir_tree: assets, web_share_file_sizes: (a) => (a.paths as string[]).map(() => 7),
      web_share_upload_file: (a) => { uploads.push(a.args as never); return { ok: true, status: 201, body: "{}" }; },
    }, routes);
    const text = "# Idea\n\n![a](_assets/Idea/a.png) ![w](https://x.org/w.png) ![far](/home/ana/secret.png)\n<script>alert(1)</script>";
    const content = await share.webLinkContent(note(text));
    expect(content.kind).toBe("note");
    expect(content.files.map((f) => [f.id, f.name, f.mime])).toEqual([
      ["f1", "Idea.md", "text/markdown"], ["f2", "Idea.html", "text/html"], ["f3", "a.png", "image/png"], ["f4", "b.jpg", "image/jpeg"]]);
    expect(content.files[0].source).toEqual({ text });
    const html = content.files[1].source.text!;
    expect(html).toContain('<h1>Idea</h1>');
    expect(html).toContain('src="f3"');
    expect(html).toContain('src="https://x.org/w.png"');
    expect(html).toContain('data-missing="/home/ana/secret.png"');
    expect(html).not.toContain("<script");
    expect(content.docs).toEqual([{ type: "markdown", title: "Idea", markdown: "f1", html: "f2",
      images: [{ id: "f3", name: "a.png", src: "_assets/Idea/a.png" }, { id: "f4", name: "b.jpg", src: "_assets/Idea/more/b.jpg" }] }]);

    await share.createWebLink({ target: note(text), access: "link", days: 7, preview: false, kind: content.kind, docs: content.docs }, content.files);
    const created = requests.find((r) => r.path === "/web-shares")!.body as { kind: string; files: { id: string; size: number }[] };
    expect(created.kind).toBe("note");
    expect(created.files.find((f) => f.id === "f1")!.size).toBe(new TextEncoder().encode(text).length + 28);
    expect(created.files.find((f) => f.id === "f3")!.size).toBe(7 + 28);
    const manifest = JSON.parse(uploads[0].source.text) as { kind: string; docs: unknown; files: { id: string }[] };
    expect(manifest.kind).toBe("note");
    expect(manifest.docs).toEqual(content.docs);
    expect(manifest.files.map((f) => f.id)).toEqual(["f1", "f2", "f3", "f4"]);
  });

  it("a canvas: a PNG and an SVG drawn from its scene, sized as decoded", async () => {
    const drawn: unknown[] = [];
    const uploads: { fileId: string; source: Record<string, string> }[] = [];
    const { share, requests } = setup({ ...keys, web_share_upload_file: (a) => { uploads.push(a.args as never); return { ok: true, status: 201, body: "{}" }; } }, routes);
    (share as unknown as { d: { renderCanvas: unknown } }).d.renderCanvas = async (scene: unknown) => { drawn.push(scene); return { png: "iVBORw0KGgo=", svg: "<svg/>", width: 248, height: 148 }; };
    const scene = JSON.stringify({ type: "excalidraw", version: 2, source: "x", elements: [{ id: "r", type: "rectangle" }], appState: {}, files: {} });
    const target = note(scene, "/lib/notes/Plan.excalidraw");
    const content = await share.webLinkContent(target);
    expect(drawn).toHaveLength(1);
    expect(content.files.map((f) => [f.id, f.name, f.mime, Object.keys(f.source)[0]])).toEqual([
      ["f1", "Plan.png", "image/png", "base64"], ["f2", "Plan.svg", "image/svg+xml", "text"]]);
    expect(content.docs).toEqual([{ type: "canvas", title: "Idea", png: "f1", svg: "f2", width: 248, height: 148 }]);
    await share.createWebLink({ target, access: "link", days: 7, preview: false, kind: content.kind, docs: content.docs }, content.files);
    const created = requests.find((r) => r.path === "/web-shares")!.body as { kind: string; files: { id: string; size: number }[] };
    expect(created.kind).toBe("canvas");
    // "iVBORw0KGgo=" is eight bytes.
    expect(created.files.find((f) => f.id === "f1")!.size).toBe(8 + 28);
    expect(uploads.find((u) => u.fileId === "f1")!.source).toEqual({ base64: "iVBORw0KGgo=" });
  });

  it.each([
    ["a blank note", "  \n\n", "/lib/notes/Idea.md", "This note is empty, so it can't be shared."],
    ["a canvas with only deleted shapes", JSON.stringify({ type: "excalidraw", elements: [{ id: "r", isDeleted: true }], appState: {}, files: {} }),
      "/lib/notes/Plan.excalidraw", "This canvas is empty, so it can't be shared."],
    ["a new, empty canvas file", "", "/lib/notes/Plan.excalidraw", "This canvas is empty, so it can't be shared."],
  ])("%s cannot be shared", async (_name, text, path, message) => {
    const { share, calls, requests } = setup({});
    await expect(share.webLinkContent(note(text, path))).rejects.toThrow(message);
    expect(calls).toEqual([]);
    expect(requests).toEqual([]);
  });
});

describe("live web links", () => {
  it("lists the service's links with what this device knows, and forgets links no longer live", async () => {
    const { share, kv } = setup({}, {
      "GET /web-shares": () => ({ status: 200, body: { shares: [
        { slug: "b", url: `${SITE}/s/b`, kind: "note", access: "password", expires_at: "2030-02-01T00:00:00Z" },
        { slug: "a", url: `${SITE}/s/a`, kind: "paper", access: "link", expires_at: "2030-01-01T00:00:00Z" },
      ] } }),
    });
    kv.setItem(WEB_SHARES_KEY, JSON.stringify([
      { slug: "a", url: `${SITE}/s/a#k=key`, title: "Attention", createdAt: 0, expiresAt: 9e12 },
      { slug: "gone", url: `${SITE}/s/gone`, title: "Old", createdAt: 0, expiresAt: 9e12 },
      { slug: "past", url: `${SITE}/s/past`, title: "Expired", createdAt: 0, expiresAt: 10 },
    ]));
    const links = await share.liveWebLinks();
    expect(links).toEqual([
      { slug: "a", here: true, title: "Attention", url: `${SITE}/s/a#k=key`, access: "link", kind: "paper", expiresAt: Date.parse("2030-01-01T00:00:00Z") },
      { slug: "b", here: false, title: "", url: `${SITE}/s/b`, access: "password", kind: "note", expiresAt: Date.parse("2030-02-01T00:00:00Z") },
    ]);
    expect(JSON.parse(kv.getItem(WEB_SHARES_KEY)!).map((r: { slug: string }) => r.slug)).toEqual(["a"]);
  });
});

describe("organisation shares of notes and received notes", () => {
  it("a note goes with the files of its assets folder, by their paths in the share", async () => {
    const { share, calls, requests } = setup({
      fs_list_dir_tree: () => ({ name: "Idea", path: "/lib/notes/_assets/Idea", isDirectory: true, children: [{ name: "a.png", path: "/lib/notes/_assets/Idea/a.png", isDirectory: false }] }),
      org_share_hash_files: (a) => (a.paths as string[]).map((p, i) => ({ path: p, sha256: String(i).repeat(64), size: 1 })),
      org_share_upload_blob: () => ({ ok: true, status: 201, body: "{}" }),
    }, {
      "POST /shares": () => ({ status: 201, body: { share: { uuid: "u1" }, missing: ["1".repeat(64)] } }),
      "POST /shares/u1/send": () => ({ status: 200, body: { share: { recipients: ["ben@x.org"] } } }),
    });
    await share.sendToOrganization({ kind: "note", title: "Idea", path: "/lib/notes/Idea.md", root: "/lib" }, "org1", ["ben@x.org"]);
    expect(calls.find((c) => c.cmd === "org_share_hash_files")!.args).toEqual({ root: "/lib", paths: ["notes/Idea.md", "notes/_assets/Idea/a.png"] });
    const created = requests.find((r) => r.path === "/shares")!.body as { kind: string; files: unknown[] };
    expect(created.kind).toBe("note");
    expect(created.files).toEqual([{ path: "Idea.md", sha256: "0".repeat(64), size: 1 }, { path: "_assets/Idea/a.png", sha256: "1".repeat(64), size: 1 }]);
    expect(calls.filter((c) => c.cmd === "org_share_upload_blob").map((c) => (c.args.args as { filePath: string }).filePath)).toEqual(["/lib/notes/_assets/Idea/a.png"]);
  });

  const receiving: Handlers = {
    org_share_prepare_staging: () => "/lib/.paperloom/incoming/u1",
    org_share_download_blob: () => null,
    org_share_merge_paper: () => ({ notesAdded: true, highlightsAdded: 1, tagsAdded: 0, artefacts: [] }),
    org_share_install_note: () => ({ notePath: "/lib/notes/Idea.md", assets: 0 }),
    reconcile_index: () => ({}),
    org_share_discard_staging: () => null,
  };
  const shareRoutes: Record<string, Route> = {
    "GET /shares/u1": () => ({ status: 200, body: { share: { files: [{ path: "notes.md", sha256: "n" }] } } }),
    "POST /shares/u1/accept": () => ({ status: 200, body: {} }),
  };

  it("merging into a paper and saving a note both accept the share and discard the staging folder", async () => {
    const { share, calls, requests } = setup(receiving, shareRoutes);
    expect(await share.mergeInto("/lib", "u1", "/lib/p1", "Ben")).toMatchObject({ notesAdded: true, highlightsAdded: 1 });
    expect(calls.map((c) => c.cmd)).toEqual(["org_share_prepare_staging", "org_share_download_blob", "org_share_merge_paper", "reconcile_index", "org_share_discard_staging"]);
    expect(calls[2].args).toEqual({ args: { root: "/lib", stagingDir: "/lib/.paperloom/incoming/u1", paperFolder: "/lib/p1", from: "Ben" } });
    calls.length = 0;
    expect(await share.receiveNote("/lib", "u1", "/lib/notes/Reading", "Idea")).toEqual({ notePath: "/lib/notes/Idea.md", assets: 0 });
    expect(calls.map((c) => c.cmd)).toEqual(["org_share_prepare_staging", "org_share_download_blob", "org_share_install_note", "org_share_discard_staging"]);
    expect(calls[2].args).toEqual({ args: { root: "/lib", stagingDir: "/lib/.paperloom/incoming/u1", folder: "/lib/notes/Reading", title: "Idea" } });
    expect(requests.filter((r) => r.path === "/shares/u1/accept")).toHaveLength(2);
  });

  it("a merge that fails neither accepts the share nor keeps the staging folder", async () => {
    const { share, calls, requests } = setup({ ...receiving, org_share_merge_paper: () => { throw "the paper's tags.yaml is not a tag list, so nothing was merged"; } }, shareRoutes);
    await expect(share.mergeInto("/lib", "u1", "/lib/p1", "Ben")).rejects.toBe("the paper's tags.yaml is not a tag list, so nothing was merged");
    expect(calls.at(-1)!.cmd).toBe("org_share_discard_staging");
    expect(requests.some((r) => r.path.endsWith("/accept"))).toBe(false);
  });
});
