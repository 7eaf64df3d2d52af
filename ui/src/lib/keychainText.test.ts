import { describe, expect, it } from "vitest";
import { keychainProblem } from "./keychainText";

describe("the keychain's failures", () => {
  it.each([
    ["keychain write failed: Couldn't create item: An error occurred on the device",
      "the system keychain refused it. Unlock the login keyring (in Passwords and Keys), then try again."],
    ["keychain delete failed: The session wrapping the secret does not exist",
      "the system keychain refused it. Unlock the login keyring (in Passwords and Keys), then try again."],
    ["keychain unavailable: Could not connect: No such file or directory",
      "the system keychain can't be reached. Check that the desktop's keyring (gnome-keyring) is running, then try again."],
    ["keychain write failed: the keychain did not answer within 2 minutes: its password prompt (to create or unlock the keyring) was left unanswered, so nothing was stored",
      "the keychain did not answer within 2 minutes: its password prompt (to create or unlock the keyring) was left unanswered, so nothing was stored."],
    ["keychain write failed: the keyring could not save it: unlock the login keyring (Passwords and Keys) and check that the disk has room, then try again",
      "the keyring could not save it: unlock the login keyring (Passwords and Keys) and check that the disk has room, then try again."],
    ["The host name is not valid.", "The host name is not valid."],
  ])("%s", (text, shown) => {
    expect(keychainProblem(text)).toBe(shown);
    expect(keychainProblem(text)).not.toMatch(/An error occurred on the device|session wrapping|No such file/);
  });
});
