// The provider's failures in the program's own words: one sentence the user can
// act on, whatever the HTTP library or the service wrote. The same failure reads
// the same in the chat, in the connection check and in the model list.

export const SETTINGS_PLACE = "Settings › AI assistant";

export interface ReadableFailure {
  text: string;
  // The failure is mended in the assistant's settings (a refused key, a wrong address).
  settings: boolean;
}

// "127.0.0.1 port 9" or "host.example" from the HTTP library's connect text.
function placeOf(raw: string): string | null {
  const connect = /Failed to connect to (\S+) port (\d+)/i.exec(raw);
  if (connect) return `${connect[1]}:${connect[2]}`;
  const resolve = /Could not resolve (?:host|proxy): ?(\S+)/i.exec(raw);
  if (resolve) return resolve[1];
  return null;
}

function looksLikeMarkup(text: string): boolean {
  return /^\s*<(?:!doctype|html|head|body|\?xml)/i.test(text);
}

// What a provider's error body says: the message of a JSON body ({"error":
// "…"}, {"error": {"message": "…"}}, {"message": "…"}, {"detail": "…"}), the
// text itself when it is none, nothing for a JSON body without a message.
export function providerSaid(body: string): string | null {
  const text = body.trim();
  if (!/^[{[]/.test(text)) return text || null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return text;
  }
  const pick = (v: unknown, depth: number): string | null => {
    if (typeof v === "string") return v.trim() || null;
    if (depth > 3 || !v || typeof v !== "object") return null;
    if (Array.isArray(v)) return v.length ? pick(v[0], depth + 1) : null;
    const o = v as Record<string, unknown>;
    for (const k of ["error", "message", "detail", "error_message", "msg"]) {
      const found = k in o ? pick(o[k], depth + 1) : null;
      if (found) return found;
    }
    return null;
  };
  return pick(value, 0);
}

// A message as a sentence: its first letter a capital, a full stop at its end.
export function asSentence(text: string): string {
  const t = text.trim();
  if (!t) return t;
  const capital = t[0].toLocaleUpperCase() + t.slice(1);
  return /[.!?…]["')\]]?$/.test(capital) ? capital : `${capital}.`;
}

export function readableFailure(raw: string): ReadableFailure {
  const message = raw.trim();
  if (message === "Cancelled") return { text: "Stopped.", settings: false };
  // An HTTP status, from a turn ("HTTP 401 - …") or a model list.
  const http = /^HTTP (\d{1,3})(?: - ([\s\S]*))?$/.exec(message);
  if (http) {
    const status = Number(http[1]);
    const body = (http[2] ?? "").trim();
    const detail = body && !looksLikeMarkup(body) ? providerSaid(body) : null;
    const said = detail ? ` It said: ${detail.length > 200 ? `${detail.slice(0, 199)}…` : detail}` : "";
    // An error event in the middle of a streamed answer comes with no status of its own.
    if (status === 0) return { text: `The provider stopped the answer with an error. Try again in a moment.${said}`, settings: false };
    if (status === 401 || status === 403) {
      return { text: `The provider refused the API key (HTTP ${status}). Check the key under ${SETTINGS_PLACE}.${said}`, settings: true };
    }
    if (status === 404) {
      return { text: `The provider has no such address or model (HTTP 404). Check the address and the model under ${SETTINGS_PLACE}.${said}`, settings: true };
    }
    if (status === 429) return { text: `The provider is limiting requests (HTTP 429). Wait a moment and try again.${said}`, settings: false };
    if (status >= 500) return { text: `The provider's server failed (HTTP ${status}). Try again in a moment.${said}`, settings: false };
    return { text: `The provider answered with an error (HTTP ${status}).${said}`, settings: false };
  }
  const unreachable = /^(?:Request failed|Connection error|Network error): /.exec(message);
  if (unreachable || /^Connection refused - /.test(message)) {
    const place = placeOf(message);
    if (/Could not resolve/i.test(message)) {
      return { text: `The provider's server${place ? ` ${place}` : ""} could not be found. Check the address under ${SETTINGS_PLACE}.`, settings: true };
    }
    if (/Failed to connect|Couldn't connect|Connection refused/i.test(message)) {
      const at = place ? ` at ${place}` : "";
      if (/ollama serve/.test(message)) return { text: `Couldn't reach Ollama${at}. Is \`ollama serve\` running?`, settings: true };
      return { text: `Couldn't reach the provider${at}. Check that it is running and that the address under ${SETTINGS_PLACE} is right.`, settings: true };
    }
    if (/timed out|Timeout/i.test(message)) return { text: "The provider didn't answer in time. Try again in a moment.", settings: false };
    const detail = message.slice(message.indexOf(": ") + 2);
    return { text: `The connection to the provider failed (${detail}).`, settings: false };
  }
  if (/^Stream error: /.test(message)) return { text: "The answer broke off before it was complete. Try again.", settings: false };
  // Whatever else the provider or the stream said, as a sentence of its own.
  return { text: asSentence(providerSaid(message) ?? message), settings: false };
}
