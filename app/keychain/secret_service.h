#pragma once
// The process-wide connection to the desktop keychain (the Secret Service on the
// session bus). Every keychain user of the application goes through this one
// connection: the application's own secret store and the git credential store.
//
// All calls block until the keychain answers, or at most the wait limit: a
// keychain that shows a password prompt nobody answers (on a screen nobody
// looks at, or on none) would otherwise keep its caller waiting for ever. Call
// them from a worker thread, never from the GTK main thread.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_lib::keychain {

// How long one keychain call may wait, prompts included: long enough for a
// person to make a new keyring (its password, asked twice), and then the call
// is cancelled and its prompt closed.
inline constexpr std::chrono::milliseconds kDefaultWaitLimit = std::chrono::minutes(2);
// Sets the wait limit for the process's later calls (tests take a short one).
void set_wait_limit(std::chrono::milliseconds limit);

// What a call that ran out of time answers: "the keychain did not answer within
// 2 minutes: " and `what`, which says which prompt was left and what came of it.
std::string timed_out_text(std::chrono::milliseconds limit, std::string_view what);

// One keychain item, found by its two lookup attributes `service` and `username`.
struct Entry {
  std::string service;
  std::string account;
};

// The item label the keychain shows for an entry: "keyring:" account "@" service.
std::string label_for(const Entry& entry);

// Sets up the connection once per process. The first caller runs the set-up and
// concurrent callers wait for it; a failure is logged once as a warning and is
// final for the process. Answers the set-up's error text on failure.
paperloom_core::Status ensure_store();

// The item's secret: nullopt when no item matches; an error text when the keychain
// cannot be reached, the item is locked or holds no valid UTF-8 text, or more than
// one item matches. `Unavailable` marks failures of the connection itself.
struct ReadError {
  enum class Kind { Unavailable, Refused, TimedOut } kind;
  std::string message;
};
std::expected<std::optional<std::string>, ReadError> read(const Entry& entry);

// Creates the item in the default collection, or replaces the secret of the
// existing one. Errors come back as the keychain's own text.
struct WriteError {
  enum class Kind { Unavailable, Refused, TimedOut } kind;
  std::string message;
};
std::expected<void, WriteError> write(const Entry& entry, std::string_view secret);

// The keyring's text of a failed write in words a user can act on: a login
// keyring that does not exist because its password prompt was cancelled or
// could not be shown, a cancelled prompt; other texts stay as they are.
std::string explain_write_error(std::string_view keyring_text);

// Deletes every item matching the entry; no such item counts as success.
std::expected<void, WriteError> remove(const Entry& entry);

}  // namespace paperloom_lib::keychain
