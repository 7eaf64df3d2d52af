// Namespace paperloom_lib::commands::openreview_account, the path its callers name; it lives in app/openreview/.
// The OpenReview account: sign-in with an optional second factor, the session
// in the keychain and its renewal, the account summary and sign-out. The
// client itself (requests, the session slot) is core's openreview_api.
//
// A remembered password lives only in the keychain entry "openreview-password"
// (and, for up to ten minutes, in the memory of a sign-in waiting for its
// second factor): it never goes to a log, an event, an error or an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/events.h"
#include "core/fetch/openreview_api.h"
#include "core/json/read.h"

namespace paperloom_lib::commands::openreview_account {

namespace api = paperloom_core::fetch::openreview_api;

struct StoredPassword {
  std::string email;
  std::string password;
};

// What the front end knows of the signed-in account.
struct OpenReviewAccount {
  std::string profile_id;
  std::string name;
  std::string email;
  std::vector<std::string> usernames;
  std::int64_t expires_at_ms = 0;
  bool expired = false;
  bool remembered = false;
  bool password_remembered = false;
};

// The keychain operations, replaceable in tests (a store that hangs, fails or
// lives in memory). Errors are the secret store's texts.
struct SecretOps {
  std::function<std::expected<std::optional<std::string>, std::string>(const std::string& key)> get;
  std::function<std::expected<void, std::string>(const std::string& key, const std::string& value)> set;
  std::function<std::expected<void, std::string>(const std::string& key)> remove;
};
// None puts the desktop keychain back.
void set_secret_ops_for_tests(std::optional<SecretOps> ops);
// How long one keychain step is waited for: 8 s.
void set_keychain_limit_for_tests(std::chrono::milliseconds limit);

std::expected<std::optional<std::string>, std::string> keychain_get(std::string_view key);
std::expected<void, std::string> keychain_set(std::string_view key, std::string value);
std::expected<void, std::string> keychain_delete(std::string_view key);

bool session_persisted();
void persist_session(const api::Session& session);
std::optional<api::Session> load_stored_session();
std::optional<StoredPassword> load_password();
void forget_password();
OpenReviewAccount account_for(const api::Session& session);
// A fresh token into the signed-in state: profile, keychain, current session.
std::expected<OpenReviewAccount, api::ApiError> finish(std::string token, std::string_view profile_id,
                                                       std::string_view typed_email,
                                                       std::optional<std::string> password);
// One renewal attempt; its failure is announced as "openreview:session".
std::optional<api::Session> renew(const paperloom_core::events::SinkPtr& events);
// Hands the loader and the renewer to the client (once).
void install(paperloom_core::events::SinkPtr events);

// Sign-ins waiting for a second factor, for 600 s on the client's steady clock.
struct PendingSignIn {
  std::string email;
  std::optional<std::string> password;
  api::Clock::SteadyTime started;
};
void pending_put(const std::string& token, PendingSignIn entry);
std::optional<PendingSignIn> pending_take(const std::string& token);
void pending_clear_for_tests();

// Forgets the process-wide flags of this module (tests).
void reset_for_tests();

// The answer of a sign-in step, tagged by "kind": "signedIn" with the account,
// "mfaRequired" with the pending token and the methods the app can enter,
// "passkeyOnly", or "failed" with the error's JSON form.
struct SignInReply {
  std::string kind;
  std::optional<OpenReviewAccount> account;
  std::optional<std::string> pending_token;
  std::optional<std::vector<std::string>> methods;
  std::optional<std::optional<std::string>> preferred;
  std::optional<paperloom_core::json::Json> error;
};

struct SignInArgs {
  std::string email;
  std::string password;
  bool remember_password = false;
};
struct MfaSendCodeArgs {
  std::string pending_token;
};
struct MfaVerifyArgs {
  std::string pending_token;
  std::string method;
  std::string code;
};

// The steps of the page's sign-in. Each waits on the network and the keychain:
// call them from a worker thread.
SignInReply sign_in(const SignInArgs& args);
// Asks the site to e-mail a code for the pending sign-in.
std::expected<void, api::ApiError> send_mfa_code(const MfaSendCodeArgs& args);
SignInReply verify_mfa(const MfaVerifyArgs& args);
// The signed-in account, else the one stored in the keychain; none when nobody is signed in.
std::optional<OpenReviewAccount> current_account();
// Forgets the session, the remembered password and the reviews cached under
// `config_dir`; a session the keychain kept is an error the user has to read.
paperloom_core::Status sign_out(const std::filesystem::path& config_dir, const paperloom_core::events::SinkPtr& events);

}  // namespace paperloom_lib::commands::openreview_account
