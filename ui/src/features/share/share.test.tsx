import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { createServices, ServicesContext } from "../../app/services";
import { memoryKV } from "../../lib/memoryKV";
import type { ShareTarget } from "../../stores/share";
import { fakeHost, type Handlers } from "../../testing/fakeHost";
import { ObsidianExportSection } from "./ObsidianExport";
import { ReceivedShares } from "./ReceivedShares";
import { ShareMenu } from "./ShareMenu";

afterEach(cleanup);

const SITE = "https://orvanta.test";
const target: ShareTarget = { kind: "paper", title: "Attention", path: "/lib/p1/paper.pdf", root: "/lib", paperFolder: "/lib/p1" };

// The account service behind http_fetch: "METHOD /path" → answer.
function mount(handlers: Handlers, routes: Record<string, unknown> = {}, ui: ReactElement = <ShareMenu target={target} />) {
  const requests: string[] = [];
  const { host, calls } = fakeHost({
    task_list: () => [],
    http_fetch: (a) => {
      const url = String(a.url);
      const init = (a.init ?? {}) as { method?: string };
      const key = `${init.method ?? "GET"} ${url.slice(SITE.length + 4)}`;
      requests.push(key);
      const body = routes[key];
      return body === undefined ? { ok: false, status: 404, statusText: "", body: '{"error":"not_found"}' } : { ok: true, status: 200, statusText: "", body: JSON.stringify(body) };
    },
    ...handlers,
  });
  const services = createServices(host, memoryKV());
  services.account.store.set((s) => ({ ...s, siteUrl: SITE, session: { token: "tok", expiresAt: Date.now() + 1e9, emailVerified: true, user: { email: "ana@x.org" } } }));
  services.library.store.set((s) => ({ ...s, root: "/lib", status: "open" }));
  render(<ServicesContext.Provider value={services}>{ui}</ServicesContext.Provider>);
  return { services, calls, requests };
}

const openMenu = () => fireEvent.click(screen.getByRole("button", { name: "Share" }));

describe("the Share menu", () => {
  it("offers the local actions and runs them through the native commands", async () => {
    const { calls } = mount({ dialog_save_file: () => "/home/ana/copy.pdf", share_save_copy: () => null, share_reveal: () => null });
    openMenu();
    expect(screen.getAllByRole("menuitem").map((m) => m.textContent)).toEqual(expect.arrayContaining(
      ["Save a copy…", "E-mail…", "Print…", "Show in folder", "Send to organization…", "Web link…", "Shared with you…"]));
    fireEvent.click(screen.getByRole("menuitem", { name: "Save a copy…" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "share_save_copy")).toBe(true));
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Show in folder" }));
    await waitFor(() => expect(calls.find((c) => c.cmd === "share_reveal")?.args).toEqual({ path: "/lib/p1/paper.pdf" }));
  });

  it("prints a note as its rendering, its pictures by file address, and says why when it can't", async () => {
    const note: ShareTarget = { kind: "note", title: "Reading <notes>", path: "/lib/notes/My notes.md", root: "/lib",
      text: "# Method\n\nSee ![fig](assets/a%20b.png) and *this*.\n" };
    let fails = false;
    const { calls, services } = mount({ shell_open_html_for_print: () => { if (fails) throw "write temp html: No space left on device"; return null; } },
      {}, <ShareMenu target={note} />);
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Print…" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "shell_open_html_for_print")).toBe(true));
    expect(calls.some((c) => c.cmd === "share_print")).toBe(false);
    const args = calls.find((c) => c.cmd === "shell_open_html_for_print")!.args as { html: string; title: string };
    expect(args.title).toBe("Reading <notes>");
    expect(args.html).toContain("<title>Reading &lt;notes&gt;</title>");
    expect(args.html).toContain("<h1>Method</h1>");
    expect(args.html).toContain("<em>this</em>");
    expect(args.html).toContain('src="/lib/notes/assets/a%20b.png"');
    expect(args.html).not.toContain("# Method");
    fails = true;
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Print…" }));
    await waitFor(() => expect(services.notices.store.get().items.map((n) => n.title)).toContain("Couldn't print"));
  });

  it("makes a password web link: Generate fills a password, the link is shown with its copy button", async () => {
    const uploads: string[] = [];
    mount({
      web_share_derive_keys: (a) => ({ salt: "s".repeat(22), iterations: a.iterations, encKey: "e".repeat(43), accessKey: "a".repeat(43) }),
      web_share_file_sizes: () => [10],
      web_share_upload_file: (a) => { uploads.push((a.args as { fileId: string }).fileId); return { ok: true, status: 201, body: "{}" }; },
    }, {
      "POST /web-shares": { share: { slug: "sl1" } },
      "POST /web-shares/sl1/publish": { share: { url: `${SITE}/s/sl1`, expires_at: "2030-01-01T00:00:00Z" } },
    });
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Web link…" }));
    fireEvent.click(screen.getByLabelText("Anyone with the link and a password"));
    expect((screen.getByRole("button", { name: "Create link" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Generate" }));
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toMatch(/^\w{4}-\w{4}-\w{4}-\w{4}$/);
    fireEvent.click(screen.getByRole("button", { name: "Create link" }));
    expect(((await screen.findByLabelText("Link")) as HTMLInputElement).value).toBe(`${SITE}/s/sl1`);
    expect(uploads).toEqual(["manifest", "f1"]);
    expect(screen.getByRole("button", { name: "Take down" })).toBeTruthy();
  });

  it("sends to chosen people of an organisation and shows the service's error texts", async () => {
    const { requests } = mount({ org_share_hash_files: (a) => [{ path: (a.paths as string[])[0], sha256: "m".repeat(64), size: 3 }] }, {
      "GET /organizations": { organizations: [{ uuid: "o1", name: "Lab", members: [{ email: "ben@x.org", name: "Ben" }] }] },
    });
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Send to organization…" }));
    fireEvent.click(await screen.findByLabelText(/Ben/));
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    // The stand-in here has no /shares route: the common "not found" text of shares.
    expect((await screen.findByRole("alert")).textContent).toBe("This share is no longer available.");
    expect(requests).toContain("POST /shares");
  });
});

describe("received shares", () => {
  it("lists the inbox and adds a share to the library", async () => {
    const { services, calls } = mount({
      org_share_prepare_staging: () => "/lib/.paperloom/incoming/u1",
      org_share_download_blob: () => null,
      org_share_install_paper: () => ({ paperId: "new", folderPath: "/lib/new" }),
      org_share_discard_staging: () => null,
      papers_list: () => [],
    }, {
      "GET /shares/inbox": { shares: [{ uuid: "u1", kind: "paper", title: "Shared paper", file_count: 1, sender: { name: "Ben" } }] },
      "GET /shares/u1": { share: { files: [{ path: "metadata.yaml", sha256: "m" }] } },
      "POST /shares/u1/accept": {},
    }, <ReceivedShares />);
    act(() => services.ui.set((u) => ({ ...u, sharesOpen: "u1" })));
    fireEvent.click(await screen.findByRole("button", { name: "Add to library" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "org_share_discard_staging")).toBe(true));
    expect(services.tabs.store.get().tabs.some((t) => t.entityKey === "new")).toBe(true);
    expect(services.notices.store.get().items[0].title).toBe("Added “Shared paper” to your library");
  });
});

describe("web links of notes and the live links", () => {
  it("an empty note says why and asks nothing of the service", async () => {
    const { requests, calls } = mount({}, {}, <ShareMenu target={{ kind: "note", title: "Idea", path: "/lib/notes/Idea.md", root: "/lib", text: " \n" }} />);
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Web link…" }));
    fireEvent.click(screen.getByRole("button", { name: "Create link" }));
    expect((await screen.findByRole("alert")).textContent).toBe("This note is empty, so it can't be shared.");
    expect(requests).toEqual([]);
    expect(calls.some((c) => c.cmd.startsWith("web_share_"))).toBe(false);
  });

  it("lists the live links, copies one made here and takes one down", async () => {
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: async (t: string) => { writes.push(t); } } });
    const { requests, services } = mount({}, {
      "GET /web-shares": { shares: [
        { slug: "a", url: `${SITE}/s/a`, kind: "paper", access: "link", expires_at: "2030-01-01T00:00:00Z" },
        { slug: "b", url: `${SITE}/s/b`, kind: "note", access: "link", expires_at: "2030-02-01T00:00:00Z" },
      ] },
      "DELETE /web-shares/b": {},
    });
    services.kv.setItem("orvanta.webShares", JSON.stringify([{ slug: "a", url: `${SITE}/s/a#k=key`, title: "Attention", createdAt: 0, expiresAt: 9e12 }]));
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Your web links…" }));
    const rows = await screen.findAllByRole("listitem");
    expect(rows.map((r) => r.querySelector("b")!.textContent)).toEqual(["Attention", "A note link"]);
    expect(rows[1].textContent).toContain("made on another device");
    // A link-access link made elsewhere has its key there: nothing useful to copy here.
    expect((within(rows[1]).getByRole("button", { name: "Copy" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(rows[0]).getByRole("button", { name: "Copy" }));
    await waitFor(() => expect(writes).toEqual([`${SITE}/s/a#k=key`]));
    fireEvent.click(within(rows[1]).getByRole("button", { name: "Take down" }));
    await waitFor(() => expect(screen.getAllByRole("listitem")).toHaveLength(1));
    expect(requests).toContain("DELETE /web-shares/b");
  });
});

describe("receiving into what the library holds", () => {
  const receive = {
    org_share_prepare_staging: () => "/lib/.paperloom/incoming/u1",
    org_share_download_blob: () => null,
    org_share_discard_staging: () => null,
    reconcile_index: () => ({}),
    papers_list: () => [],
    fs_list_dir_tree: () => null,
  };
  const routes = (kind: string, title: string, meta: Record<string, unknown> = {}) => ({
    "GET /shares/inbox": { shares: [{ uuid: "u1", kind, title, meta, file_count: 1, sender: { name: "Ben" } }] },
    "GET /shares/u1": { share: { files: [{ path: "x", sha256: "m" }] } },
    "POST /shares/u1/accept": {},
  });

  it("a paper the library already holds can be merged into it", async () => {
    const { services, calls } = mount({ ...receive, org_share_merge_paper: () => ({ notesAdded: true, highlightsAdded: 2, tagsAdded: 0, artefacts: [] }) },
      routes("paper", "Attention Is All You Need", { doi: "10.1/ABC" }), <ReceivedShares />);
    const row = (id: string, title: string, doi: string | null) => ({ id, title, doi, folderPath: id, pdfPath: null, arxivId: null, openreviewId: null, year: null,
      published: null, primaryCategory: null, venue: null, venueId: null, authors: [], tags: [], mainAttachmentKind: null, addedAt: null });
    act(() => services.papers.store.set((s) => ({ ...s, rows: [row("p0", "Other", null), row("p1", "Attention (preprint)", "10.1/abc")] })));
    act(() => services.ui.set((u) => ({ ...u, sharesOpen: "u1" })));
    fireEvent.click(await screen.findByRole("button", { name: "Merge into “Attention (preprint)”" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "org_share_discard_staging")).toBe(true));
    expect(calls.find((c) => c.cmd === "org_share_merge_paper")!.args).toEqual({
      args: { root: "/lib", stagingDir: "/lib/.paperloom/incoming/u1", paperFolder: "/lib/p1", from: "Ben" } });
    expect(services.notices.store.get().items[0]).toMatchObject({ title: "Merged “Attention Is All You Need” into “Attention (preprint)”", body: "Added their notes, 2 highlights." });
    expect(services.tabs.store.get().tabs.some((t) => t.entityKey === "p1")).toBe(true);
  });

  it("a note goes into the chosen folder and opens", async () => {
    const { services, calls } = mount({ ...receive, org_share_install_note: () => ({ notePath: "/lib/notes/Reading/Idea.md", assets: 0 }) },
      routes("note", "Idea"), <ReceivedShares />);
    act(() => services.notes.store.set((s) => ({ ...s, notesDir: "/lib/notes",
      tree: [{ name: "Reading", path: "/lib/notes/Reading", kind: "folder", children: [] }, { name: "a.md", path: "/lib/notes/a.md", kind: "note" }] })));
    act(() => services.ui.set((u) => ({ ...u, sharesOpen: "u1" })));
    const folder = await screen.findByLabelText("Folder") as HTMLSelectElement;
    expect([...folder.options].map((o) => o.textContent)).toEqual(["Notes", "Notes / Reading"]);
    expect(screen.queryByRole("button", { name: "Add to library" })).toBeNull();
    fireEvent.change(folder, { target: { value: "/lib/notes/Reading" } });
    fireEvent.click(screen.getByRole("button", { name: "Save note" }));
    await waitFor(() => expect(calls.some((c) => c.cmd === "org_share_discard_staging")).toBe(true));
    expect(calls.find((c) => c.cmd === "org_share_install_note")!.args).toEqual({
      args: { root: "/lib", stagingDir: "/lib/.paperloom/incoming/u1", folder: "/lib/notes/Reading", title: "Idea" } });
    expect(services.tabs.store.get().tabs.some((t) => t.entityKey === "/lib/notes/Reading/Idea.md")).toBe(true);
  });
});

describe("the Obsidian export section", () => {
  it("keeps the vault in the library's settings and exports on request", async () => {
    let stored = { obsidian_export: { vault_path: "/home/ana/Vault", subfolder: "Papers", auto_update: false } } as Record<string, unknown>;
    const { calls } = mount({
      universe_settings_get: () => stored,
      universe_settings_set: (a) => { stored = (a.args as { settings: Record<string, unknown> }).settings; return null; },
      obsidian_export_papers: () => ({ dir: "/home/ana/Vault/Papers", created: ["A.md"], updated: [], unchanged: 2, skipped: [], failed: [] }),
    }, {}, <ObsidianExportSection root="/lib" />);
    expect(((await screen.findByLabelText("Vault folder")) as HTMLInputElement).value).toBe("/home/ana/Vault");
    fireEvent.click(screen.getByLabelText(/Export automatically/));
    await waitFor(() => expect((stored.obsidian_export as { auto_update: boolean }).auto_update).toBe(true));
    fireEvent.click(screen.getByRole("button", { name: "Export now" }));
    expect((await screen.findByRole("status")).textContent).toBe("Exported to /home/ana/Vault/Papers: 1 new, 0 updated, 2 unchanged.");
    expect(calls.find((c) => c.cmd === "obsidian_export_papers")?.args).toEqual({ args: { rootPath: "/lib", vaultPath: "/home/ana/Vault", subfolder: "Papers", papers: [] } });
  });
});
