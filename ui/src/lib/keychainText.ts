// The keychain's failures in the program's own words. The native side answers
// "keychain write failed: " (or "unavailable", "read failed", "delete failed")
// and then either words of its own (a prompt left unanswered, no login
// keyring yet) or the keyring's internal text, which it also logs; the latter
// is not shown, since it says nothing a researcher can act on.
const KEYCHAIN = /^keychain (unavailable|read failed|write failed|delete failed): ?([\s\S]*)$/;
const OWN_WORDS = /^(the keychain did not answer|the keyring|there is no login keyring)/;

export function keychainProblem(text: string): string {
  const m = KEYCHAIN.exec(text);
  if (!m) return text;
  const [, what, why] = m;
  if (what === "unavailable") {
    return "the system keychain can't be reached. Check that the desktop's keyring (gnome-keyring) is running, then try again.";
  }
  if (OWN_WORDS.test(why)) return `${why.replace(/\.$/, "")}.`;
  return "the system keychain refused it. Unlock the login keyring (in Passwords and Keys), then try again.";
}
