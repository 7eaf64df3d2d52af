// Text made ready to be read aloud: Markdown's marks taken out, and the rest cut
// into pieces of whole sentences that the synthesizer speaks one at a time (it
// speaks at most about 500 phonemes in one go, and short pieces start sooner).

const MAX_PIECE = 280;

// Markdown as it would be read: the words of links and emphasis, no code blocks,
// no image or heading marks, no HTML tags.
export function plainForSpeech(markdown: string): string {
  return markdown
    .replace(/^---\n[\s\S]*?\n---\n/, "") // front matter
    .replace(/```[\s\S]*?```/g, " ")
    .replace(/!\[[^\]]*\]\([^)]*\)/g, " ")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[\[([^\]|]*)(\|([^\]]*))?\]\]/g, (_m, target: string, _p, label?: string) => label ?? target)
    .replace(/<[^>]+>/g, " ")
    .replace(/^\s{0,3}(#{1,6}|>|[-*+]|\d+[.)])\s+/gm, "")
    .replace(/(\*\*|__|\*|_|~~|`)/g, "")
    .replace(/^\s*([-*_]\s*){3,}$/gm, " ");
}

// Whole sentences, merged up to MAX_PIECE characters; a sentence longer than
// that is cut at a comma, else at a space.
export function speechPieces(text: string): string[] {
  const pieces: string[] = [];
  for (const para of text.split(/\n\s*\n/)) {
    const flat = para.replace(/\s+/g, " ").trim();
    if (!flat) continue;
    const sentences: string[] = [];
    for (const p of flat.match(/[^.!?…]+(?:[.!?…]+["”’)\]]*|$)/g) ?? [flat]) {
      const s = p.trim();
      if (s) sentences.push(...cutLong(s));
    }
    // A paragraph starts a piece of its own: its pause is the model's to make.
    let piece = "";
    for (const s of sentences) {
      if (piece && piece.length + 1 + s.length <= MAX_PIECE && /[.!?…"”’)\]]$/.test(piece)) piece = `${piece} ${s}`;
      else {
        if (piece) pieces.push(piece);
        piece = s;
      }
    }
    if (piece) pieces.push(piece);
  }
  return pieces;
}

function cutLong(s: string): string[] {
  const out: string[] = [];
  let rest = s;
  while (rest.length > MAX_PIECE) {
    const window = rest.slice(0, MAX_PIECE);
    let at = window.lastIndexOf(", ");
    if (at < MAX_PIECE / 3) at = window.lastIndexOf(" ");
    if (at <= 0) at = MAX_PIECE;
    else at += 1;
    out.push(rest.slice(0, at).trim());
    rest = rest.slice(at).trim();
  }
  if (rest) out.push(rest);
  return out;
}
