// What the import bar takes: arXiv ids and addresses go to the arXiv import,
// everything else (DOIs, other addresses) to the general one.
// The imports of a pasted or dropped text: each identifier or link in it, with its route.
export function importItems(text: string): { input: string; route: "arxiv" | "manual" }[] {
  return text.split(/[\s,]+/).filter(Boolean).map((input) => ({ input, route: importRoute(input) ?? "manual" }));
}

export function importRoute(text: string): "arxiv" | "manual" | null {
  const t = text.trim();
  if (!t) return null;
  if (/^(arxiv:)?\d{4}\.\d{4,5}(v\d+)?$/i.test(t) || /arxiv\.org\/(abs|pdf|html)\//i.test(t) || /^[a-z-]+(\.[A-Z]{2})?\/\d{7}(v\d+)?$/i.test(t))
    return "arxiv";
  return "manual";
}
