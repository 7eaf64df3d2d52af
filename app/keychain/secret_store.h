// Namespace paperloom_lib::commands::secret_store, the path its callers name; it lives in app/keychain/.
#pragma once
// The application's own secrets in the desktop keychain, one item per key under
// the service `com.paperloom.app`. Values are opaque texts, never logged.
// Every function blocks until the keychain answers: call from worker threads.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_lib::commands::secret_store {

using paperloom_core::Result;
using paperloom_core::Status;

inline constexpr std::string_view kService = "com.paperloom.app";

// Keys of the other parts of the application.
inline constexpr std::string_view kOpenReviewSessionKey = "openreview-session";
inline constexpr std::string_view kOpenReviewPasswordKey = "openreview-password";
inline constexpr std::string_view kAlphaxivCredentialsKey = "alphaxiv-credentials";
// The Zotero web API key of one user: this prefix and the user id.
inline constexpr std::string_view kZoteroApiKeyPrefix = "zotero-api-key:";

// The front end's operations: the key is trimmed first.
// Nothing for a blank key, a missing item or any keychain failure.
std::optional<std::string> secret_store_get(std::string_view key);
// "secret key must not be empty", "keychain unavailable: ..." or "keychain write failed: ...".
Status secret_store_set(std::string_view key, std::string_view value);
// A blank key or a missing item is success; else "keychain unavailable: ..." or
// "keychain delete failed: ...".
Status secret_store_delete(std::string_view key);

// White space as Unicode defines it removed from both ends.
std::string trim_key(std::string_view key);

namespace store {

// The key is trimmed and must not be blank.
std::optional<std::string> get(std::string_view key);
// Tells a missing item (nullopt) apart from a keychain that could not be read (the
// error text), for callers that must not read a failure as "nothing stored".
Result<std::optional<std::string>> lookup(std::string_view key);
Status set(std::string_view key, std::string_view value);
Status remove(std::string_view key);  // "delete"

}  // namespace store

}  // namespace paperloom_lib::commands::secret_store
