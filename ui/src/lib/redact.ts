// Redaction of error texts before they leave the device: addresses, paths,
// e-mail addresses, identifiers of papers and quoted user text are replaced by
// placeholders, while the shape of the message stays readable.

// Our own page, asset and IPC origins and the local host keep their address.
const OWN_ORIGIN = /^(?:paperloom-app|ipc|asset|tauri):\/\/localhost|^https?:\/\/(?:localhost|127\.0\.0\.1|\[::1\])(?::\d+)?/i;
const URL_RE = /\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>()]+|\bfile:[^\s"'<>()]+/gi;
// A folder name may hold single blanks ("My Papers"); the last part of a path may not.
const X = String.raw`[^\s/\\"'<>:]`;
// Words joined by blanks hold no dots, so "a.pdf for 10.1/x" is not read as a folder.
const W = String.raw`[^\s/\\"'<>:.]`;
const FOLDER = String.raw`(?:${W}+(?: ${W}+)+|${X}+)`;
const ABS_PATH = new RegExp(String.raw`(?<![\w.~-])(?:~|\b[A-Za-z]:)?(?:[/\\]${FOLDER}(?=[/\\]))+[/\\]${X}+`, "g");
const REL_PATH = new RegExp(String.raw`(?<![\w/\\.<])[\w-]+(?:[/\\][\w.-]+)+\.[A-Za-z0-9]{1,6}\b`, "g");
const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g;
const UUID_RE = /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/gi;
const DOI = /\b10\.\d{4,9}\/[^\s"'<>]+/g;
const ARXIV = /\b\d{4}\.\d{4,5}(?:v\d+)?\b/g;
const QUOTED = /(["'`])([^"'`\n]*)\1/g;
const WORD = /^[A-Za-z_$][\w$.-]{0,40}$/;

function redactUrl(url: string): string {
  if (/^file:/i.test(url)) return "<path>";
  const own = url.match(OWN_ORIGIN);
  if (own) return url.replace(/[?#].*$/, "");
  return "<url>";
}

export function redact(text: string): string {
  if (!text) return text;
  let out = text.replace(URL_RE, redactUrl);
  out = out.replace(ABS_PATH, (m, offset: number, whole: string) => {
    // The path of an address we kept ("paperloom-app://localhost/assets/x.js") stays.
    const wordStart = whole.lastIndexOf(" ", offset) + 1;
    if (whole.slice(wordStart, offset + 1).includes("://") || whole.slice(wordStart, offset + 3).includes("://")) return m;
    return "<path>";
  });
  out = out.replace(REL_PATH, "<path>");
  out = out.replace(EMAIL, "<email>");
  out = out.replace(UUID_RE, "<id>").replace(DOI, "<id>").replace(ARXIV, "<id>");
  out = out.replace(QUOTED, (m, q: string, inner: string) => {
    if (inner === "" || WORD.test(inner) || inner.startsWith("<")) return m;
    return `${q}<text>${q}`;
  });
  return out;
}
