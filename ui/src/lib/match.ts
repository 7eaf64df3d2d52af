// The match score of the quick-entry bar, the command palette and the tab
// switchers: a query against an item's title and its search text. The tiers are
// thousands (a title that begins with the query, the query later in the title,
// in the search text, the query's letters in order in the title, then in the
// search text), so callers can rank by the tier first. 0 or less is no match.

const cap = (n: number) => Math.min(999, n);

function inOrder(q: string, t: string): boolean {
  let i = 0;
  for (let k = 0; k < t.length && i < q.length; k++) if (t[k] === q[i]) i += 1;
  return i === q.length;
}

function rawScore(q: string, title: string, search: string): number {
  const at = title.indexOf(q);
  if (at === 0) return 5000 - cap(title.length);
  if (at > 0) return 4000 - cap(at);
  const inSearch = search.indexOf(q);
  if (inSearch >= 0) return 3000 - cap(inSearch);
  if (inOrder(q, title)) return 2000 - cap(title.length);
  if (inOrder(q, search)) return 1000 - cap(search.length);
  return -1;
}

// White space, "_", "-" and the dashes U+2010 to U+2015.
const SEPARATORS = /[\s_\-\u2010-\u2015]+/g;

export function matchScore(query: string, title: string, search = ""): number {
  const q = query.trim().toLowerCase();
  if (!q) return 1;
  const t = title.toLowerCase();
  const s = search.toLowerCase();
  const first = rawScore(q, t, s);
  if (first >= 4000 || !/[\s_\-\u2010-\u2015]/.test(q)) return first;
  const norm = (x: string) => x.replace(SEPARATORS, " ");
  return Math.max(first, rawScore(norm(q), norm(t), norm(s)));
}

// Whether the query starts a word of the title ("sett" in "Open settings", not
// in "Reset tabs"): the palette ranks such hits first within a tier.
export function startsWord(query: string, title: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return false;
  const t = title.toLowerCase();
  for (let at = t.indexOf(q); at >= 0; at = t.indexOf(q, at + 1)) {
    if (at === 0 || !/[\p{L}\p{N}]/u.test(t[at - 1])) return true;
  }
  return false;
}
