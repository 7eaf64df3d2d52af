// Manual links between items (".universe-links.json" in the notes folder). A
// link has no direction: each pair is stored once, with the item whose key
// sorts first as `a`, and the list is sorted by the pair's key, so that two
// devices adding the same links write the same file.
import { jsonText, readObject, type FileFormat } from "./fileFormat";
import { parseItemRef, refKey, sameItem, writeRef, type ItemRef } from "./itemRef";

export const LINKS_FILE = ".universe-links.json";

export interface Link {
  a: ItemRef;
  b: ItemRef;
  createdAt: number;
}

export interface LinksDoc {
  type: "paperloom/links";
  version: 1;
  links: Link[];
}

// The order of the two ends: by key, and by kind where two kinds share a key.
const before = (x: ItemRef, y: ItemRef): boolean => {
  const kx = refKey(x);
  const ky = refKey(y);
  return kx < ky || (kx === ky && x.kind < y.kind);
};

export const pairKey = (l: Pick<Link, "a" | "b">): string => `${refKey(l.a)}~${refKey(l.b)}`;
// The pair key does not tell the kinds apart; this one does, for de-duplication.
const pairId = (l: Pick<Link, "a" | "b">): string => `${l.a.kind}:${refKey(l.a)}~${l.b.kind}:${refKey(l.b)}`;

function ordered(x: ItemRef, y: ItemRef, createdAt: number): Link {
  return before(y, x) ? { a: y, b: x, createdAt } : { a: x, b: y, createdAt };
}

// One link per pair (the earliest wins), none of an item to itself, sorted.
export function normalizeLinks(links: readonly Link[]): Link[] {
  const byPair = new Map<string, Link>();
  for (const raw of links) {
    if (sameItem(raw.a, raw.b)) continue;
    const l = ordered(raw.a, raw.b, raw.createdAt);
    const id = pairId(l);
    const had = byPair.get(id);
    if (!had || l.createdAt < had.createdAt) byPair.set(id, l);
  }
  return [...byPair.values()].sort((x, y) => {
    const kx = pairKey(x);
    const ky = pairKey(y);
    if (kx !== ky) return kx < ky ? -1 : 1;
    const ix = pairId(x);
    const iy = pairId(y);
    return ix < iy ? -1 : ix > iy ? 1 : 0;
  });
}

export function parseLinks(text: string, path: string): LinksDoc {
  const r = readObject(text, path, "paperloom/links");
  const links: Link[] = [];
  for (const v of Array.isArray(r.links) ? r.links : []) {
    if (!v || typeof v !== "object") continue;
    const rec = v as Record<string, unknown>;
    const a = parseItemRef(rec.a);
    const b = parseItemRef(rec.b);
    if (!a || !b) continue;
    links.push({ a, b, createdAt: typeof rec.createdAt === "number" && Number.isFinite(rec.createdAt) ? rec.createdAt : 0 });
  }
  return { type: "paperloom/links", version: 1, links: normalizeLinks(links) };
}

export function serializeLinks(doc: LinksDoc): string {
  return jsonText({
    type: "paperloom/links", version: 1,
    links: normalizeLinks(doc.links).map((l) => ({ a: writeRef(l.a), b: writeRef(l.b), createdAt: l.createdAt })),
  });
}

export const emptyLinks = (): LinksDoc => ({ type: "paperloom/links", version: 1, links: [] });

export function addLink(doc: LinksDoc, x: ItemRef, y: ItemRef, now: number): LinksDoc {
  if (sameItem(x, y) || hasLink(doc, x, y)) return doc;
  return { ...doc, links: normalizeLinks([...doc.links, ordered(x, y, now)]) };
}

export function removeLink(doc: LinksDoc, x: ItemRef, y: ItemRef): LinksDoc {
  const links = doc.links.filter((l) => !((sameItem(l.a, x) && sameItem(l.b, y)) || (sameItem(l.a, y) && sameItem(l.b, x))));
  return links.length === doc.links.length ? doc : { ...doc, links };
}

export const hasLink = (doc: LinksDoc, x: ItemRef, y: ItemRef): boolean =>
  doc.links.some((l) => (sameItem(l.a, x) && sameItem(l.b, y)) || (sameItem(l.a, y) && sameItem(l.b, x)));

// The items linked with one item.
export const linkedWith = (doc: LinksDoc, x: ItemRef): ItemRef[] =>
  doc.links.flatMap((l) => (sameItem(l.a, x) ? [l.b] : sameItem(l.b, x) ? [l.a] : []));

// Links are a set: a pair added on either side is kept, a pair removed on
// either side goes. Nothing can conflict.
export function mergeLinks(base: LinksDoc, local: LinksDoc, disk: LinksDoc): LinksDoc {
  const ids = (d: LinksDoc) => new Set(d.links.map(pairId));
  const b = ids(base);
  const l = ids(local);
  const d = ids(disk);
  const keep = (x: Link) => { const id = pairId(x); return !(b.has(id) && (!l.has(id) || !d.has(id))); };
  return { ...local, links: normalizeLinks([...local.links, ...disk.links].filter(keep)) };
}

export const linksFormat: FileFormat<LinksDoc> = {
  name: "links",
  parse: parseLinks,
  serialize: (doc) => serializeLinks(doc),
  merge: (base, local, disk) => ({ doc: mergeLinks(base, local, disk), conflict: false }),
};
