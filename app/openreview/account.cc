// Namespace paperloom_lib::commands::openreview_account, the path its callers name; it lives in app/openreview/.
#include "app/openreview/account.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/keychain/secret_store.h"
#include "core/fetch/openreview_cache.h"
#include "core/json/record.h"
#include "core/log.h"
#include "core/runtime.h"

namespace paperloom_lib::commands::openreview_account {

using api::ApiError;
using api::ApiErrorCode;
using api::Session;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::openreview_account";
constexpr std::string_view kEvent = "openreview:session";
constexpr std::chrono::seconds kPendingLife{600};
constexpr std::int64_t kLoginLifeSecs = 604'800;

std::atomic<bool> SESSION_PERSISTED{false};
std::atomic<long long> keychain_limit_ms{8000};

std::mutex ops_mu;
std::optional<SecretOps> test_ops;

SecretOps desktop_ops() {
  namespace store = secret_store::store;
  SecretOps ops;
  ops.get = [](const std::string& key) -> std::expected<std::optional<std::string>, std::string> {
    auto r = store::lookup(key);
    if (!r) return std::unexpected(r.error().display());
    return *r;
  };
  ops.set = [](const std::string& key, const std::string& value) -> std::expected<void, std::string> {
    auto r = store::set(key, value);
    if (!r) return std::unexpected(r.error().display());
    return {};
  };
  ops.remove = [](const std::string& key) -> std::expected<void, std::string> {
    auto r = store::remove(key);
    if (!r) return std::unexpected(r.error().display());
    return {};
  };
  return ops;
}

SecretOps ops() {
  std::lock_guard lock(ops_mu);
  return test_ops ? *test_ops : desktop_ops();
}

// Runs one keychain step on the blocking pool and waits for it at most the
// limit; a late step goes on but its answer is dropped.
template <class R>
std::expected<R, std::string> keychain(std::function<std::expected<R, std::string>()> op) {
  auto task = std::make_shared<std::packaged_task<std::expected<R, std::string>()>>(std::move(op));
  auto fut = task->get_future();
  if (!paperloom_core::runtime::post_blocking([task] { (*task)(); }))
    return std::unexpected(std::string("keychain task failed: the worker pool has stopped"));
  if (fut.wait_for(std::chrono::milliseconds(keychain_limit_ms.load())) != std::future_status::ready)
    return std::unexpected(std::string("the keychain didn't answer"));
  try {
    return fut.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("keychain task failed: ") + e.what());
  }
}

void emit_state(const paperloom_core::events::SinkPtr& events, std::string_view state) {
  if (!events) return;
  paperloom_core::json::Json payload = paperloom_core::json::Json::object();
  payload["state"] = std::string(state);
  events->emit_json(std::string(kEvent), std::move(payload));
}

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string stored_password_json(const StoredPassword& p) {
  paperloom_core::json::Json out = paperloom_core::json::Json::object();
  out["email"] = p.email;
  out["password"] = p.password;
  return out.dump();
}

// The renewal's password sign-in was refused for a reason that waiting will not
// mend (a changed password, a locked account): trying it again every ten
// minutes would only lead towards a lock-out.
bool refusal_is_final(ApiErrorCode code) {
  return code != ApiErrorCode::Network && code != ApiErrorCode::Server && code != ApiErrorCode::RateLimited;
}

std::mutex pending_mu;
std::map<std::string, PendingSignIn> PENDING;

bool expired(const PendingSignIn& e, api::Clock::SteadyTime now) { return now - e.started >= kPendingLife; }

}  // namespace

}  // namespace paperloom_lib::commands::openreview_account

PL_JSON_RECORD(paperloom_lib::commands::openreview_account::StoredPassword, field("email", &T::email),
               field("password", &T::password));

namespace paperloom_lib::commands::openreview_account {

void set_secret_ops_for_tests(std::optional<SecretOps> replacement) {
  std::lock_guard lock(ops_mu);
  test_ops = std::move(replacement);
}

void set_keychain_limit_for_tests(std::chrono::milliseconds limit) { keychain_limit_ms = limit.count(); }

std::expected<std::optional<std::string>, std::string> keychain_get(std::string_view key) {
  return keychain<std::optional<std::string>>([o = ops(), k = std::string(key)] { return o.get(k); });
}

std::expected<void, std::string> keychain_set(std::string_view key, std::string value) {
  return keychain<void>([o = ops(), k = std::string(key), v = std::move(value)] { return o.set(k, v); });
}

std::expected<void, std::string> keychain_delete(std::string_view key) {
  return keychain<void>([o = ops(), k = std::string(key)] { return o.remove(k); });
}

bool session_persisted() { return SESSION_PERSISTED; }

void persist_session(const Session& session) {
  if (keychain_set(secret_store::kOpenReviewSessionKey, api::session_to_json(session))) {
    SESSION_PERSISTED = true;
    return;
  }
  paperloom_core::log::warn(kTarget, "openreview: session not saved to the keychain; kept for this run only");
  SESSION_PERSISTED = false;
}

std::optional<Session> load_stored_session() {
  auto text = keychain_get(secret_store::kOpenReviewSessionKey);
  if (!text || !*text) return std::nullopt;
  auto session = api::session_from_json(**text);
  if (!session) return std::nullopt;
  SESSION_PERSISTED = true;
  return std::move(*session);
}

std::optional<StoredPassword> load_password() {
  auto text = keychain_get(secret_store::kOpenReviewPasswordKey);
  if (!text || !*text) return std::nullopt;
  auto read = paperloom_core::json::read_text<StoredPassword>(**text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

void forget_password() { (void)keychain_delete(secret_store::kOpenReviewPasswordKey); }

OpenReviewAccount account_for(const Session& session) {
  OpenReviewAccount a;
  a.password_remembered = load_password().has_value();
  a.profile_id = session.profile_id;
  a.name = session.name;
  a.email = session.email;
  a.usernames = session.usernames;
  a.expires_at_ms = session.expires_at_ms;
  a.expired = api::now_ms() >= session.expires_at_ms;
  a.remembered = SESSION_PERSISTED;
  return a;
}

std::expected<OpenReviewAccount, ApiError> finish(std::string token, std::string_view profile_id,
                                                  std::string_view typed_email, std::optional<std::string> password) {
  auto session = api::complete_session(std::move(token), profile_id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (session->email.empty()) session->email = trim(typed_email);
  persist_session(*session);
  if (password) {
    // The cause stays out of the log: a keychain error text could echo what was written.
    if (!keychain_set(secret_store::kOpenReviewPasswordKey,
                      stored_password_json(StoredPassword{std::string(typed_email), std::move(*password)})))
      paperloom_core::log::warn(kTarget, "openreview: couldn't remember the password in the keychain");
  } else {
    forget_password();
  }
  api::set_session(*session);
  return account_for(*session);
}

std::optional<Session> renew(const paperloom_core::events::SinkPtr& events) {
  auto stored = load_stored_session();
  if (stored && stored->expires_at_ms > api::now_ms()) {
    auto fresh = api::refresh_token(stored->token);
    if (!fresh) {
      paperloom_core::log::debug(kTarget, "openreview: refresh refused",
                                 {{"code", std::string(api::code_name(fresh.error().code))}});
    } else if (*fresh) {
      auto session = api::complete_session(std::move(**fresh), stored->profile_id);
      if (session) {
        if (session->email.empty()) session->email = stored->email;
        if (session->expires_at_ms > stored->expires_at_ms) {
          persist_session(*session);
          return std::move(*session);
        }
      }
    }
  }
  if (auto remembered = load_password()) {
    paperloom_core::json::Json body = paperloom_core::json::Json::object();
    body["expiresIn"] = kLoginLifeSecs;
    body["id"] = trim(remembered->email);
    body["password"] = remembered->password;
    auto answer = api::post_json("/login", body, api::ApiVersion::V2, api::AuthMode::Anonymous);
    std::expected<api::LoginOutcome, ApiError> outcome =
        answer ? api::parse_login(*answer) : std::expected<api::LoginOutcome, ApiError>(std::unexpected(answer.error()));
    if (!outcome) {
      paperloom_core::log::warn(kTarget, "openreview: renewing with the saved password failed",
                                {{"code", std::string(api::code_name(outcome.error().code))}});
      if (refusal_is_final(outcome.error().code)) (void)keychain_delete(secret_store::kOpenReviewPasswordKey);
    } else if (outcome->pending) {
      emit_state(events, "needs-code");
      return std::nullopt;
    } else {
      auto session = api::complete_session(std::move(outcome->token->token), outcome->token->profile_id);
      if (session) {
        if (session->email.empty()) session->email = remembered->email;
        persist_session(*session);
        return std::move(*session);
      }
    }
  }
  const bool expiring = api::session_usable() && stored && stored->expires_at_ms > api::now_ms();
  emit_state(events, expiring ? "expiring" : "expired");
  return std::nullopt;
}

void install(paperloom_core::events::SinkPtr events) {
  api::register_loader([] { return load_stored_session(); });
  api::register_renewer([events] { return renew(events); });
}

void pending_put(const std::string& token, PendingSignIn entry) {
  const auto now = api::clock().steady_now();
  std::lock_guard lock(pending_mu);
  std::erase_if(PENDING, [&](const auto& kv) { return expired(kv.second, now); });
  PENDING.insert_or_assign(token, std::move(entry));
}

std::optional<PendingSignIn> pending_take(const std::string& token) {
  const auto now = api::clock().steady_now();
  std::lock_guard lock(pending_mu);
  auto it = PENDING.find(token);
  if (it == PENDING.end()) return std::nullopt;
  PendingSignIn entry = std::move(it->second);
  PENDING.erase(it);
  if (expired(entry, now)) return std::nullopt;
  return entry;
}

void pending_clear_for_tests() {
  std::lock_guard lock(pending_mu);
  PENDING.clear();
}

void reset_for_tests() {
  SESSION_PERSISTED = false;
  pending_clear_for_tests();
}

namespace {

SignInReply failed(const ApiError& e) {
  SignInReply r;
  r.kind = "failed";
  r.error = api::api_error_to_json(e);
  return r;
}

SignInReply signed_in(OpenReviewAccount account) {
  SignInReply r;
  r.kind = "signedIn";
  r.account = std::move(account);
  return r;
}

SignInReply mfa_outcome(const std::string& pending_token, const std::vector<std::string>& offered,
                        const std::optional<std::string>& preferred) {
  std::vector<std::string> kept;
  for (const auto& m : offered)
    if (m == "emailOtp" || m == "totp") kept.push_back(m);
  SignInReply r;
  if (kept.empty()) {
    r.kind = "passkeyOnly";
    return r;
  }
  r.kind = "mfaRequired";
  r.pending_token = pending_token;
  const bool known = preferred && std::find(kept.begin(), kept.end(), *preferred) != kept.end();
  r.preferred = known ? preferred : std::optional<std::string>();
  r.methods = std::move(kept);
  return r;
}

SignInReply finish_reply(std::string token, std::string_view profile_id, std::string_view email,
                         std::optional<std::string> password) {
  auto account = finish(std::move(token), profile_id, email, std::move(password));
  if (!account) return failed(account.error());
  return signed_in(std::move(*account));
}

}  // namespace

SignInReply sign_in(const SignInArgs& args) {
  const std::string email = trim(args.email);
  if (email.empty() || args.password.empty()) return failed(ApiError::invalid("Enter your OpenReview email and password."));
  paperloom_core::json::Json body = paperloom_core::json::Json::object();
  body["expiresIn"] = kLoginLifeSecs;
  body["id"] = email;
  body["password"] = args.password;
  auto answer = api::post_json("/login", body, api::ApiVersion::V2, api::AuthMode::Anonymous);
  if (!answer) return failed(answer.error());
  auto outcome = api::parse_login(*answer);
  if (!outcome) return failed(outcome.error());
  std::optional<std::string> remember = args.remember_password ? std::optional(args.password) : std::nullopt;
  if (outcome->token) return finish_reply(std::move(outcome->token->token), outcome->token->profile_id, args.email, remember);
  const auto& pending = *outcome->pending;
  pending_put(pending.pending_token, PendingSignIn{email, std::move(remember), api::clock().steady_now()});
  return mfa_outcome(pending.pending_token, pending.methods, pending.preferred);
}

std::expected<void, ApiError> send_mfa_code(const MfaSendCodeArgs& args) {
  paperloom_core::json::Json body = paperloom_core::json::Json::object();
  body["method"] = "emailOtp";
  body["mfaPendingToken"] = args.pending_token;
  auto answer = api::post_json("/mfa/challenge", body, api::ApiVersion::V2, api::AuthMode::Anonymous);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

SignInReply verify_mfa(const MfaVerifyArgs& args) {
  auto entry = pending_take(args.pending_token);
  paperloom_core::json::Json body = paperloom_core::json::Json::object();
  body["code"] = trim(args.code);
  body["method"] = args.method;
  body["mfaPendingToken"] = args.pending_token;
  auto answer = api::post_json("/mfa/verify", body, api::ApiVersion::V2, api::AuthMode::Anonymous);
  std::expected<api::LoginOutcome, ApiError> outcome =
      answer ? api::parse_login(*answer) : std::expected<api::LoginOutcome, ApiError>(std::unexpected(answer.error()));
  if (!outcome) {
    if (entry) pending_put(args.pending_token, std::move(*entry));
    return failed(outcome.error());
  }
  if (outcome->token) {
    std::string email = entry ? entry->email : std::string();
    std::optional<std::string> password = entry ? std::move(entry->password) : std::nullopt;
    return finish_reply(std::move(outcome->token->token), outcome->token->profile_id, email, std::move(password));
  }
  const auto& pending = *outcome->pending;
  if (entry) pending_put(pending.pending_token, std::move(*entry));
  return mfa_outcome(pending.pending_token, pending.methods, pending.preferred);
}

std::optional<OpenReviewAccount> current_account() {
  if (auto session = api::current_session()) return account_for(*session);
  if (auto stored = load_stored_session()) return account_for(*stored);
  return std::nullopt;
}

paperloom_core::Status sign_out(const std::filesystem::path& config_dir, const paperloom_core::events::SinkPtr& events) {
  using paperloom_core::Error;
  api::set_session(std::nullopt);
  SESSION_PERSISTED = false;
  auto session_deleted = keychain_delete(secret_store::kOpenReviewSessionKey);
  forget_password();
  if (!config_dir.empty()) {
    auto removed = paperloom_core::fetch::openreview_cache::remove_cache_root(config_dir / "openreview");
    if (!removed) return std::unexpected(Error::msg("couldn't delete cached reviews: " + removed.error().display()));
  }
  emit_state(events, "signed-out");
  // Signed out for this run; but a session left in the keychain would be
  // restored at the next start, which the user has to hear of.
  if (!session_deleted)
    return std::unexpected(Error::msg("Signed out, but the keychain kept the OpenReview session (" +
                                      session_deleted.error() + "); it will return at the next start."));
  return {};
}

}  // namespace paperloom_lib::commands::openreview_account
