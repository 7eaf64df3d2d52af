// Subsequence match with bonuses for word starts and runs; 0 is no match. The
// thousands of the score rank first, so a title hit beats a keyword hit.
export function matchScore(query: string, title: string, extra = ""): number {
  const q = query.toLowerCase().trim();
  if (!q) return 1;
  const score = (text: string) => {
    const t = text.toLowerCase();
    const at = t.indexOf(q);
    if (at === 0) return 3000 + 100 - Math.min(99, t.length);
    if (at > 0) return (/\W/.test(t[at - 1]) ? 2500 : 2000) - Math.min(99, at);
    let i = 0;
    let s = 0;
    let run = 0;
    for (let k = 0; k < t.length && i < q.length; k++) {
      if (t[k] === q[i]) {
        i += 1;
        run += 1;
        s += run * 2 + (k === 0 || /\W/.test(t[k - 1]) ? 5 : 0);
      } else run = 0;
    }
    return i === q.length ? 1000 + Math.min(999, s) : 0;
  };
  return Math.max(score(title), Math.floor(score(extra) / 2));
}
