// Sharing a paper or a note: the local actions (save a copy, e-mail, print,
// show in folder), encrypted web links and shares with colleagues of an
// organisation, and the shares received. The native side seals, hashes,
// uploads and downloads; the account service keeps the share records.
import { AccountError, baseOf, type AccountClient } from "../account/client";
import { errorText } from "../bridge/api";
import type { KV } from "../formats/prefs";
import type { Host } from "../host";
import type { NoticeAction, NoticeInput } from "./notices";
import { base64Length, isCanvasPath, noteShareFiles, printableNote, webContent, type CanvasRenderer, type WebContent, type WebDoc, type WebFile } from "./shareContent";

export interface UploadReply { ok: boolean; status: number; body: string }
export interface Organization { uuid: string; name: string; is_personal?: boolean; role?: string; members?: { email: string; name?: string }[] }
export interface InboxShare {
  uuid: string; kind: string; title: string; meta?: Record<string, unknown>; size_bytes?: number; file_count?: number;
  sender?: { email?: string; name?: string }; organization?: { uuid?: string; name?: string }; sent_at?: string | null; expires_at?: string | null;
}
export interface WebShareRecord { slug: string; url: string; title: string; expiresAt: number; createdAt: number }
// A live link on the service; `here` when it was made on this device (its
// record holds the title and, for link access, the key).
export interface LiveWebLink { slug: string; url: string; title: string; expiresAt: number | null; access: string | null; kind: string | null; here: boolean }
export interface MergeResult { notesAdded: boolean; highlightsAdded: number; tagsAdded: number; artefacts: string[] }
export interface ReceivedNote { notePath: string; assets: number }

// What is shared: a paper (its folder) or a note (its file).
export interface ShareTarget {
  kind: "paper" | "note";
  title: string;
  // The main file: what is copied, printed, shown in its folder and attached.
  path: string | null;
  root: string;
  paperFolder?: string;
  // A note's current text in its editor, which may be ahead of the file.
  text?: string;
  paper?: { authors: string[]; year: number | null; venue: string | null; doi: string | null; arxivId: string | null; abstract: string | null };
}

export const ORG_TEXTS: Record<string, string> = {
  invalid_key: "Your session has expired. Sign in again to share.",
  organization_not_found: "You're no longer in one of the chosen organizations.",
  recipient_not_found: "One of the chosen people isn't in that organization any more.",
  no_recipients: "Pick at least one other person to share with.",
  too_many_recipients: "Too many recipients for one share.",
  share_too_large: "This is too large to share.",
  blob_too_large: "One of the files is too large to share.",
  already_responded: "You've already answered this share.",
  expired: "This share has expired.",
  not_found: "This share is no longer available.",
  too_many_links: "You have too many live web links. Take some down on the Orvanta website first.",
  size_mismatch: "A file changed or was cut short while uploading. Try again.",
  missing_files: "Some files didn't finish uploading. Try again.",
};
export const SIGNED_OUT_SHARE = "Sign in to Orvanta to share with your organizations.";
export const NO_METADATA = "This paper has no metadata.yaml, so it can't be shared.";
export const WEB_SHARES_KEY = "orvanta.webShares";
export const NOTIFIED_KEY = "orvanta.orgShare.notified";
const DAY = 86_400_000;

// "Generate": 16 characters without the look-alikes i, l, o, I, L, O, 0 and 1, in groups of 4.
const PASSWORD_ALPHABET = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";
export function generatePassword(random: (n: number) => Uint8Array = randomBytes): string {
  const out: string[] = [];
  // Rejection sampling keeps every character equally likely.
  const limit = 256 - (256 % PASSWORD_ALPHABET.length);
  while (out.length < 16) {
    for (const b of random(32)) {
      if (b < limit && out.length < 16) out.push(PASSWORD_ALPHABET[b % PASSWORD_ALPHABET.length]);
    }
  }
  return [0, 4, 8, 12].map((i) => out.slice(i, i + 4).join("")).join("-");
}

function randomBytes(n: number): Uint8Array {
  const b = new Uint8Array(n);
  crypto.getRandomValues(b);
  return b;
}

export function base64Url(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// The preview's description: up to three authors then "et al.", venue and year, joined by " · ".
export function previewDescription(p: ShareTarget["paper"]): string {
  if (!p) return "";
  const authors = p.authors.length > 3 ? `${p.authors.slice(0, 3).join(", ")} et al.` : p.authors.join(", ");
  return [authors, p.venue ?? "", p.year ? String(p.year) : ""].filter(Boolean).join(" · ").slice(0, 500);
}

export function readWebShares(kv: KV, now = Date.now()): WebShareRecord[] {
  try {
    const v = JSON.parse(kv.getItem(WEB_SHARES_KEY) ?? "[]") as unknown;
    return (Array.isArray(v) ? v : []).filter((r): r is WebShareRecord =>
      !!r && typeof r === "object" && typeof (r as WebShareRecord).slug === "string" && typeof (r as WebShareRecord).expiresAt === "number"
      && (r as WebShareRecord).expiresAt > now);
  } catch {
    return [];
  }
}

const baseName = (p: string) => p.slice(p.lastIndexOf("/") + 1);

// Where a paper can be read by anyone: its DOI, else its arXiv page.
function paperLink(target: ShareTarget): string | null {
  if (target.paper?.doi) return `https://doi.org/${target.paper.doi}`;
  if (target.paper?.arxivId) return `https://arxiv.org/abs/${target.paper.arxivId}`;
  return null;
}

// The family name of an author as the library stores it ("Ada Lovelace" or
// "Lovelace, Ada").
const familyName = (author: string) => {
  const a = author.trim();
  if (a.includes(",")) return a.slice(0, a.indexOf(",")).trim();
  const words = a.split(/\s+/);
  return words[words.length - 1] ?? "";
};

// The name a copy of a paper's file is offered under: its authors, year and
// title ("Lovelace and Babbage 2020 - A study of things.pdf"), not the
// library's internal file name. A note keeps its own name.
export function copyName(target: ShareTarget): string {
  const file = target.path ? baseName(target.path) : "";
  if (target.kind !== "paper") return file;
  const dot = file.lastIndexOf(".");
  const ext = dot > 0 ? file.slice(dot) : "";
  const names = (target.paper?.authors ?? []).map(familyName).filter((n) => n.length > 0);
  const who = names.length === 0 ? "" : names.length === 1 ? names[0] : names.length === 2 ? `${names[0]} and ${names[1]}` : `${names[0]} et al.`;
  const lead = [who, target.paper?.year ? String(target.paper.year) : ""].filter((x) => x).join(" ");
  const title = target.title.trim();
  const stem = [lead, title].filter((x) => x).join(" - ")
    // Characters a file name can't hold or that file managers trip on.
    .replace(/[/\\\u0000-\u001f:*?"<>|]+/g, " ").replace(/\s+/g, " ").trim().slice(0, 150).trim();
  return stem ? `${stem}${ext}` : file;
}
interface SharedFile { path: string; sha256: string; size: number; abs: string }
const relativeTo = (folder: string, p: string) => (p.startsWith(folder + "/") ? p.slice(folder.length + 1) : baseName(p));

export interface ShareDeps {
  host: Host;
  kv: KV;
  notify: (n: NoticeInput) => void;
  client: AccountClient;
  siteUrl: () => string;
  token: () => string | null;
  now?: () => number;
  // The user's name, for the web link's "sharedBy".
  userName?: () => string | null;
  // Draws a canvas for a web link; loaded only when one is shared.
  renderCanvas?: CanvasRenderer;
}

export interface WebLinkRequest {
  target: ShareTarget;
  access: "link" | "password";
  password?: string;
  days: number;
  preview: boolean;
  // What the link holds beyond its files: the kind and the documents of a note or canvas.
  kind?: WebContent["kind"];
  docs?: WebDoc[];
}

export class ShareStore {
  constructor(private readonly d: ShareDeps) {}

  private get now() {
    return this.d.now ? this.d.now() : Date.now();
  }

  private fail(title: string, err: unknown) {
    this.d.notify({ level: "error", source: "Share", title, body: errorText(err) });
  }

  // ---- local actions ----
  async saveCopy(target: ShareTarget): Promise<boolean> {
    const path = target.path;
    if (!path) return false;
    try {
      const destination = await this.d.host.invoke<string | null>("dialog_save_file", { opts: { defaultPath: copyName(target) } });
      if (!destination) return false;
      await this.d.host.invoke("share_save_copy", { source: path, destination });
      this.d.notify({ level: "success", source: "Share", title: "Saved a copy", body: destination });
      return true;
    } catch (err) {
      this.fail("Couldn't save a copy", err);
      return false;
    }
  }

  async email(target: ShareTarget): Promise<void> {
    const attachments = target.path ? [target.path] : [];
    try {
      const r = await this.d.host.invoke<{ ok: boolean; backend: string; fileCount: number }>("share_email", {
        request: { subject: target.title, body: "", attachments },
      });
      if (r.backend === "mailto" && r.fileCount > 0) {
        this.d.notify({ level: "warning", source: "Share", title: "The file wasn't attached",
          body: "Your mail program was opened without attachments. Attach the file yourself, or use Save a copy." });
      }
    } catch (err) {
      // Nothing else to send it with: offer what can be pasted into one by hand.
      const link = paperLink(target);
      const action: NoticeAction | undefined = target.path ? { type: "copy-file", path: target.path }
        : link ? { type: "copy-text", text: link, what: "link" } : undefined;
      this.d.notify({ level: "error", source: "Share", title: "Couldn't start an e-mail",
        body: `${errorText(err)}${action ? (action.type === "copy-file" ? " Copy the file and attach it yourself." : " Copy the link and send it yourself.") : ""}`, action });
    }
  }

  async print(path: string): Promise<void> {
    try {
      await this.d.host.invoke("share_print", { request: { path } });
    } catch (err) {
      this.fail("Couldn't print", err);
    }
  }

  // A note prints as its rendering, not as its Markdown source: the desktop's
  // browser opens the page and its print dialog.
  async printNote(target: ShareTarget): Promise<void> {
    try {
      const text = target.text ?? (target.path ? await this.d.host.commands.fsReadText<string>({ filePath: target.path }) : "");
      await this.d.host.commands.shellOpenHtmlForPrint({ html: printableNote(target.title, text, target.path ?? ""), title: target.title });
    } catch (err) {
      this.d.notify({ level: "error", source: "Share", title: "Couldn't print", body: printProblem(errorText(err)) });
    }
  }

  async reveal(path: string): Promise<void> {
    try {
      await this.d.host.invoke("share_reveal", { path });
    } catch (err) {
      this.fail("Couldn't show it in its folder", err);
    }
  }

  // ---- account service ----
  private requireSignIn(): void {
    if (!this.d.token() || !baseOf(this.d.siteUrl())) throw new AccountError(SIGNED_OUT_SHARE, "signed_out", 0);
  }

  private api(path: string) {
    return `${baseOf(this.d.siteUrl())}/api${path}`;
  }

  private checkReply(r: UploadReply): void {
    if (r.ok) return;
    let code = "";
    let message = "";
    try {
      const v = JSON.parse(r.body) as { error?: string; message?: string };
      code = v.error ?? "";
      message = v.message ?? "";
    } catch {
      // not JSON: the status says enough
    }
    throw new AccountError(ORG_TEXTS[code] ?? (message || `The server refused the request (HTTP ${r.status}).`), code || "http", r.status);
  }

  async organizations(): Promise<Organization[]> {
    this.requireSignIn();
    const r = await this.d.client.request<{ organizations?: Organization[] }>("/organizations", { texts: ORG_TEXTS, signInText: SIGNED_OUT_SHARE });
    return r?.organizations ?? [];
  }

  // The files of a paper that exist: the required metadata and the other sidecars.
  private async paperFiles(target: ShareTarget, parts: { notes: boolean; highlights: boolean; tags: boolean }): Promise<SharedFile[]> {
    const folder = target.paperFolder!;
    const rel = relativeTo(target.root, folder);
    const hash = async (name: string) => {
      try {
        const [f] = await this.d.host.invoke<{ path: string; sha256: string; size: number }[]>("org_share_hash_files", { root: target.root, paths: [`${rel}/${name}`] });
        return { ...f, path: name, abs: `${folder}/${name}` };
      } catch {
        return null;
      }
    };
    const meta = await hash("metadata.yaml");
    if (!meta) throw new Error(NO_METADATA);
    const names = ["attachments.json", "references.json", "openalex.json", "fulltext.txt"];
    if (parts.notes) names.push("notes.md");
    if (parts.highlights) names.push("annotations.json");
    if (parts.tags) names.push("tags.yaml");
    if (target.path && target.path.startsWith(folder + "/")) names.push(relativeTo(folder, target.path));
    const out = [meta];
    for (const n of [...new Set(names)]) {
      const f = await hash(n);
      if (f) out.push(f);
    }
    return out;
  }

  // A note and the files of its assets folder, by their paths in the share.
  private async noteFiles(target: ShareTarget): Promise<SharedFile[]> {
    const root = target.root.replace(/\/+$/, "");
    const files = await noteShareFiles(this.d.host, target.path!);
    const hashed = await this.d.host.invoke<{ path: string; sha256: string; size: number }[]>("org_share_hash_files", {
      root, paths: files.map((f) => relativeTo(root, f.abs)) });
    return hashed.map((h, i) => ({ ...h, path: files[i].share, abs: files[i].abs }));
  }

  // Sends a paper or a note to people of one organisation; a share that fails
  // after it was created is withdrawn.
  async sendToOrganization(target: ShareTarget, organization: string, emails: string[], parts = { notes: true, highlights: true, tags: true },
    onProgress?: (done: number, total: number) => void): Promise<string[]> {
    this.requireSignIn();
    if (emails.length === 0) throw new AccountError(ORG_TEXTS.no_recipients, "no_recipients", 0);
    if (target.kind === "note" && !target.path) throw new Error("There is no file to share.");
    const files = target.kind === "paper" ? await this.paperFiles(target, parts) : await this.noteFiles(target);
    const created = await this.d.client.request<{ share: { uuid: string }; missing?: string[] }>("/shares", {
      method: "POST", texts: ORG_TEXTS, signInText: SIGNED_OUT_SHARE,
      body: {
        kind: target.kind, title: target.title, meta: target.paper ?? {},
        // Where the files lie on this computer stays here.
        files: files.map(({ path, sha256, size }) => ({ path, sha256, size })), recipients: emails.map((email) => ({ organization, email })),
      },
    });
    const uuid = created.share.uuid;
    try {
      const missing = new Set(created.missing ?? []);
      const todo = files.filter((f) => missing.has(f.sha256));
      let done = 0;
      onProgress?.(0, todo.length);
      for (const f of todo) {
        const reply = await this.d.host.invoke<UploadReply>("org_share_upload_blob", {
          args: { url: this.api(`/shares/${uuid}/blobs/${f.sha256}`), token: this.d.token() ?? "", filePath: f.abs },
        });
        this.checkReply(reply);
        onProgress?.(++done, todo.length);
      }
      const sent = await this.d.client.request<{ share?: { recipients?: string[] } }>(`/shares/${uuid}/send`, { method: "POST", body: {}, texts: ORG_TEXTS });
      return sent?.share?.recipients ?? emails;
    } catch (err) {
      await this.d.client.request(`/shares/${uuid}`, { method: "DELETE" }).catch(() => {});
      throw err;
    }
  }

  // ---- web links ----
  // The files and documents a web link of the target holds; an empty note or
  // canvas is refused here, before anything is asked of the service.
  webLinkContent(target: ShareTarget): Promise<WebContent> {
    return webContent(this.d.host, target, this.d.renderCanvas);
  }

  async createWebLink(req: WebLinkRequest, files: WebFile[],
    onProgress?: (done: number, total: number) => void, cancelled: () => boolean = () => false): Promise<WebShareRecord> {
    this.requireSignIn();
    let secret: string;
    let iterations: number;
    if (req.access === "link") {
      secret = base64Url(randomBytes(32));
      iterations = 100000;
    } else {
      secret = (req.password ?? "").normalize("NFC");
      if ([...secret].length < 8) throw new Error("A password has at least 8 characters.");
      iterations = 600000;
    }
    const days = Math.min(30, Math.max(1, Math.round(req.days)));
    const keys = await this.d.host.invoke<{ salt: string; iterations: number; encKey: string; accessKey: string }>("web_share_derive_keys", { password: secret, iterations });
    const pathFiles = files.filter((f) => f.source.path);
    const sizes = pathFiles.length ? await this.d.host.invoke<number[]>("web_share_file_sizes", { paths: pathFiles.map((f) => f.source.path!) }) : [];
    const sizeOf = new Map(pathFiles.map((f, i) => [f.id, sizes[i]]));
    const entries = files.map((f) => ({ ...f, size: f.source.path ? sizeOf.get(f.id)!
      : f.source.base64 !== undefined ? base64Length(f.source.base64) : new TextEncoder().encode(f.source.text ?? "").length }));
    const t = req.target;
    const kind = req.kind ?? (t.kind === "note" && t.path && isCanvasPath(t.path) ? "canvas" : t.kind);
    const sharedBy = this.d.userName?.() || null;
    const manifest = JSON.stringify({
      v: 1, kind, title: t.title, sharedAt: new Date(this.now).toISOString(), ...(sharedBy ? { sharedBy } : {}), docs: req.docs ?? [],
      ...(t.paper ? { paper: { authors: t.paper.authors, year: t.paper.year ? String(t.paper.year).slice(0, 4) : null, venue: t.paper.venue, doi: t.paper.doi, arxivId: t.paper.arxivId, abstract: t.paper.abstract } } : {}),
      ...(entries.find((f) => f.mime === "application/pdf") ? { pdf: entries.find((f) => f.mime === "application/pdf")!.id } : {}),
      files: entries.map(({ id, name, mime, size }) => ({ id, name, mime, size })),
    });
    const all = [{ id: "manifest", source: { text: manifest }, size: new TextEncoder().encode(manifest).length }, ...entries];
    const created = await this.d.client.request<{ share: { slug: string } }>("/web-shares", {
      method: "POST", texts: ORG_TEXTS, signInText: SIGNED_OUT_SHARE,
      body: {
        kind, access: req.access,
        ...(req.access === "link" && req.preview ? { preview: { title: t.title.slice(0, 300), description: previewDescription(t.paper) } } : {}),
        expires_in_days: days, kdf: { name: "pbkdf2-sha256", iterations: keys.iterations, salt: keys.salt }, access_key: keys.accessKey,
        files: all.map((f) => ({ id: f.id, size: f.size + 28 })),
      },
    });
    const slug = created.share.slug;
    try {
      onProgress?.(0, all.length);
      let done = 0;
      for (const f of all) {
        if (cancelled()) throw new Error("Cancelled.");
        const reply = await this.d.host.invoke<UploadReply>("web_share_upload_file", {
          args: { url: this.api(`/web-shares/${slug}/files/${f.id}`), token: this.d.token() ?? "", encKey: keys.encKey, fileId: f.id, source: f.source },
        });
        this.checkReply(reply);
        onProgress?.(++done, all.length);
      }
      const published = await this.d.client.request<{ share: { url: string; expires_at?: string } }>(`/web-shares/${slug}/publish`, { method: "POST", body: {}, texts: ORG_TEXTS });
      const expires = Date.parse(published.share.expires_at ?? "");
      const record: WebShareRecord = {
        slug, title: t.title, createdAt: this.now, expiresAt: Number.isFinite(expires) ? expires : this.now + days * DAY,
        url: published.share.url + (req.access === "link" ? `#k=${secret}` : ""),
      };
      this.d.kv.setItem(WEB_SHARES_KEY, JSON.stringify([...readWebShares(this.d.kv, this.now), record]));
      return record;
    } catch (err) {
      await this.d.client.request(`/web-shares/${slug}`, { method: "DELETE" }).catch(() => {});
      throw err;
    }
  }

  // The links live on the service, with what this device knows of them. Links
  // that are no longer live (taken down elsewhere, or expired) are forgotten here.
  async liveWebLinks(): Promise<LiveWebLink[]> {
    this.requireSignIn();
    type Live = { slug?: string; url?: string; expires_at?: string | null; access?: string; kind?: string; title?: string; preview?: { title?: string } | null };
    const r = await this.d.client.request<{ shares?: Live[] }>("/web-shares", { texts: ORG_TEXTS, signInText: SIGNED_OUT_SHARE });
    const live = (r?.shares ?? []).filter((s): s is Live & { slug: string } => typeof s?.slug === "string");
    const slugs = new Set(live.map((s) => s.slug));
    const kept = readWebShares(this.d.kv, this.now).filter((l) => slugs.has(l.slug));
    this.d.kv.setItem(WEB_SHARES_KEY, JSON.stringify(kept));
    const mine = new Map(kept.map((l) => [l.slug, l]));
    return live.map((s) => {
      const here = mine.get(s.slug);
      const expires = Date.parse(s.expires_at ?? "");
      return {
        slug: s.slug, here: !!here, access: s.access ?? null, kind: s.kind ?? null,
        url: here?.url ?? s.url ?? "", title: here?.title || s.title || s.preview?.title || "",
        expiresAt: Number.isFinite(expires) ? expires : here?.expiresAt ?? null,
      };
    }).sort((a, b) => (a.expiresAt ?? Infinity) - (b.expiresAt ?? Infinity));
  }

  async takeDown(slug: string): Promise<void> {
    try {
      await this.d.client.request(`/web-shares/${encodeURIComponent(slug)}`, { method: "DELETE", texts: ORG_TEXTS });
    } catch (err) {
      if (!(err instanceof AccountError && err.status === 404)) throw err;
    }
    this.d.kv.setItem(WEB_SHARES_KEY, JSON.stringify(readWebShares(this.d.kv, this.now).filter((r) => r.slug !== slug)));
  }

  // ---- received ----
  async inbox(): Promise<InboxShare[]> {
    this.requireSignIn();
    const r = await this.d.client.request<{ shares?: InboxShare[] }>("/shares/inbox", { texts: ORG_TEXTS, signInText: SIGNED_OUT_SHARE });
    return r?.shares ?? [];
  }

  // Announces the shares not announced before; remembers them.
  announce(shares: InboxShare[]): number {
    let known: string[] = [];
    try {
      const v = JSON.parse(this.d.kv.getItem(NOTIFIED_KEY) ?? "[]") as unknown;
      if (Array.isArray(v)) known = v.filter((x): x is string => typeof x === "string");
    } catch {
      // a damaged list: announce again
    }
    const fresh = shares.filter((s) => !known.includes(s.uuid));
    for (const s of fresh) {
      const from = s.sender?.name || s.sender?.email || "a colleague";
      this.d.notify({ level: "info", source: "Share", title: `${from} shared “${s.title || "a paper"}” with you`, action: { type: "open-share", shareUuid: s.uuid } });
    }
    const ids = new Set(shares.map((s) => s.uuid));
    this.d.kv.setItem(NOTIFIED_KEY, JSON.stringify([...known.filter((k) => ids.has(k)), ...fresh.map((s) => s.uuid)]));
    return fresh.length;
  }

  // Downloads a share into a fresh staging folder with its digests checked,
  // hands the folder to `finish`, accepts the share, and always discards the
  // staging folder.
  private async received<T>(root: string, uuid: string, onProgress: ((done: number, total: number) => void) | undefined,
    finish: (staging: string) => Promise<T>): Promise<T> {
    this.requireSignIn();
    const detail = await this.d.client.request<{ share: { files: { path: string; sha256: string }[] } }>(`/shares/${uuid}`, { texts: ORG_TEXTS });
    const staging = await this.d.host.invoke<string>("org_share_prepare_staging", { root, shareUuid: uuid });
    try {
      const files = detail.share.files;
      onProgress?.(0, files.length);
      let done = 0;
      for (const f of files) {
        await this.d.host.invoke("org_share_download_blob", {
          args: { url: this.api(`/shares/${uuid}/blobs/${f.sha256}`), token: this.d.token() ?? "", destRoot: staging, path: f.path, sha256: f.sha256 },
        });
        onProgress?.(++done, files.length);
      }
      const out = await finish(staging);
      await this.d.client.request(`/shares/${uuid}/accept`, { method: "POST", body: {}, texts: ORG_TEXTS }).catch(() => {});
      return out;
    } finally {
      await this.d.host.invoke("org_share_discard_staging", { root, stagingDir: staging }).catch(() => {});
    }
  }

  // Receives a paper into the library as a copy of its own.
  accept(root: string, uuid: string, onProgress?: (done: number, total: number) => void): Promise<{ paperId: string; folderPath: string }> {
    return this.received(root, uuid, onProgress, async (staging) => {
      const installed = await this.d.host.invoke<{ paperId: string; folderPath: string }>("org_share_install_paper", { args: { root, stagingDir: staging } });
      // Installing moves the folder in; the index learns of it here.
      await this.d.host.invoke("reconcile_index", { rootPath: root }).catch(() => {});
      return installed;
    });
  }

  // Receives a paper into one the library already holds: the sender's notes,
  // new highlights, tags and artefacts join it.
  mergeInto(root: string, uuid: string, paperFolder: string, from: string, onProgress?: (done: number, total: number) => void): Promise<MergeResult> {
    return this.received(root, uuid, onProgress, async (staging) => {
      const merged = await this.d.host.invoke<MergeResult>("org_share_merge_paper", { args: { root, stagingDir: staging, paperFolder, from } });
      await this.d.host.invoke("reconcile_index", { rootPath: root }).catch(() => {});
      return merged;
    });
  }

  // Receives a note into a folder of the library, under a name not taken there.
  receiveNote(root: string, uuid: string, folder: string, title: string, onProgress?: (done: number, total: number) => void): Promise<ReceivedNote> {
    return this.received(root, uuid, onProgress, (staging) =>
      this.d.host.invoke<ReceivedNote>("org_share_install_note", { args: { root, stagingDir: staging, folder, title } }));
  }

  async decline(uuid: string): Promise<void> {
    await this.d.client.request(`/shares/${uuid}/decline`, { method: "POST", body: {}, texts: ORG_TEXTS });
  }

  // ---- Obsidian ----
  async obsidianExport(rootPath: string, vaultPath: string, subfolder: string, papers: { id: string; citekey: string }[]) {
    return this.d.host.invoke<{ dir: string; created: string[]; updated: string[]; unchanged: number; skipped: unknown[]; failed: { paperId: string; error: string }[] }>(
      "obsidian_export_papers", { args: { rootPath, vaultPath: vaultPath.trim(), subfolder, papers } });
  }
}

// A note prints from the desktop's web browser: the native side writes the
// printable page ("write temp html: …") and opens it ("open temp html: …").
// Said as what happened and what to do instead.
export function printProblem(text: string): string {
  const open = /^open temp html: ([\s\S]*)$/.exec(text);
  if (open) {
    return `The printable page was made, but ${open[1].replace(/\.$/, "")}, so it could not be shown for printing. `
      + "Set a default web browser in the desktop's settings, or use Save a copy and print the file from another program.";
  }
  const write = /^write temp html: ([\s\S]*)$/.exec(text);
  if (write) return `The printable page could not be written (${write[1].replace(/\.$/, "")}). Check that the disk has room, then try again.`;
  return text;
}
