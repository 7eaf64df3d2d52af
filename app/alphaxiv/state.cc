// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
#include "app/alphaxiv/state.h"

#include <future>

#include "app/alphaxiv/tools.h"
#include "app/keychain/secret_store.h"
#include "app/process/version.h"
#include "core/fetch/http_client.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/runtime.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::alphaxiv {

namespace net = paperloom_core::net;
using paperloom_core::Error;

std::string api_base() { return net::base(net::endpoints::kAlphaxivApi); }
std::string site_base() { return net::base(net::endpoints::kAlphaxivSite); }
std::string mcp_endpoint() { return api_base() + "/mcp/v1"; }
std::string paper_page(std::string_view id) { return site_base() + "/abs/" + net::encode_path_segment(id); }

// ---- credentials as stored ----------------------------------------------------------

namespace {

enum class CredentialKind { ApiKey, Oauth };

// One flat record for both kinds of sign-in. Only the kind is mandatory here, since an API key
// record is written without the OAuth fields; which of the others must be present is decided in
// read_credentials.
struct StoredCredentials {
  CredentialKind kind{};
  std::optional<std::string> key;
  std::optional<std::string> client_id;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_at_ms;
  std::optional<std::string> name;
  std::optional<std::string> email;
};

}  // namespace
}  // namespace paperloom_lib::commands::alphaxiv

template <>
struct paperloom_core::json::Variants<paperloom_lib::commands::alphaxiv::CredentialKind> {
  using K = paperloom_lib::commands::alphaxiv::CredentialKind;
  static constexpr std::string_view name = "CredentialKind";
  static constexpr std::array<std::pair<std::string_view, K>, 2> values = {{{"apiKey", K::ApiKey}, {"oauth", K::Oauth}}};
};
// These names and the two kind strings above must match what credentials_text writes by hand. If
// one side is renamed, a saved sign-in no longer reads back and the next start finds nobody signed
// in.
PL_JSON_RECORD(paperloom_lib::commands::alphaxiv::StoredCredentials, field("kind", &T::kind), field("key", &T::key),
               field("clientId", &T::client_id), field("accessToken", &T::access_token),
               field("refreshToken", &T::refresh_token), field("expiresAtMs", &T::expires_at_ms),
               field("name", &T::name), field("email", &T::email));

namespace paperloom_lib::commands::alphaxiv {

std::string credentials_text(const Credentials& c) {
  Json out = Json::object();
  auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  if (const auto* k = std::get_if<ApiKey>(&c)) {
    out["kind"] = "apiKey";
    out["key"] = k->key;
  } else {
    const auto& o = std::get<Oauth>(c);
    out["kind"] = "oauth";
    out["clientId"] = o.client_id;
    out["accessToken"] = o.access_token;
    out["refreshToken"] = opt(o.refresh_token);
    out["expiresAtMs"] = opt(o.expires_at_ms);
    out["name"] = opt(o.name);
    out["email"] = opt(o.email);
  }
  return out.dump();
}

// Fields that belong to the other kind are ignored: {"kind":"apiKey","key":"k","accessToken":"t"}
// gives ApiKey{"k"}.
std::optional<Credentials> read_credentials(std::string_view text) {
  auto r = paperloom_core::json::read_text<StoredCredentials>(text);
  if (!r) return std::nullopt;
  if (r->kind == CredentialKind::ApiKey) {
    if (!r->key) return std::nullopt;
    return ApiKey{*r->key};
  }
  // Without an access token there is nothing to send, and sign_out needs the client id to revoke.
  // The other four fields may be absent, and each use of them has to allow for that.
  if (!r->client_id || !r->access_token) return std::nullopt;
  return Oauth{*r->client_id, *r->access_token, r->refresh_token, r->expires_at_ms, r->name, r->email};
}

// The reference points into the argument, so it lives no longer than the credentials passed in;
// copy it before they change.
const std::string& bearer_of(const Credentials& c) {
  if (const auto* k = std::get_if<ApiKey>(&c)) return k->key;
  return std::get<Oauth>(c).access_token;
}

// ---- the keychain ---------------------------------------------------------------------

KeychainOps real_keychain() {
  using namespace secret_store;
  // Positional initialisation: the order must stay load, save, remove, as KeychainOps declares its
  // fields.
  return KeychainOps{
      [] { return store::lookup(kAlphaxivCredentialsKey); },
      [](const std::string& text) { return secret_store_set(kAlphaxivCredentialsKey, text); },
      [] { return store::remove(kAlphaxivCredentialsKey); },
  };
}

namespace {

// The mutex guards only the two fields below. They are copied out under it and the operation
// itself runs unlocked, so a slow keychain doesn't block access to them.
struct Keychain {
  std::mutex mu;
  KeychainOps ops = real_keychain();
  std::chrono::milliseconds limit = std::chrono::seconds(8);
};
// Allocated once and never deleted, so a thread still running at process exit can't find it
// destroyed. The two functions below do the same.
Keychain& KEYCHAIN() {
  static Keychain* k = new Keychain;
  return *k;
}

// Not recursive: a thread that holds a LockedState must not call loaded_state again. The first
// load takes the keychain's mutex while holding this one, so code must never take them in the
// opposite order.
std::mutex& state_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
AlphaxivState& raw_state() {
  static AlphaxivState* s = new AlphaxivState;
  return *s;
}

// Runs one keychain operation on the blocking pool and gives up waiting after
// the limit: a keychain that never answers must not hold the state for longer.
template <class R>
Result<R> keychain(std::function<Result<R>()> op) {
  std::chrono::milliseconds limit;
  {
    std::lock_guard lock(KEYCHAIN().mu);
    limit = KEYCHAIN().limit;
  }
  // The task shares ownership of the operation, because it may still be running after this
  // function has given up and returned.
  auto shared_op = std::make_shared<std::function<Result<R>()>>(std::move(op));
  auto fut = paperloom_core::runtime::spawn_blocking([shared_op] { return (*shared_op)(); });
  // Giving up ends the wait, not the task: nothing here cancels it, so an operation reported as
  // unanswered may still complete later.
  if (fut.wait_for(limit) != std::future_status::ready) {
    return std::unexpected(Error::msg("the keychain didn't answer"));
  }
  auto r = fut.get();
  if (!r) return std::unexpected(Error::msg("keychain task failed: " + r.error().display()));
  return std::move(*r);
}

KeychainOps current_ops() {
  std::lock_guard lock(KEYCHAIN().mu);
  return KEYCHAIN().ops;
}

}  // namespace

// The two locks are taken one after the other, never nested. The fresh state has loaded = false,
// so the next loaded_state asks the new operations.
void reset_for_tests(KeychainOps ops, std::chrono::milliseconds keychain_limit) {
  {
    std::lock_guard lock(KEYCHAIN().mu);
    KEYCHAIN().ops = std::move(ops);
    KEYCHAIN().limit = keychain_limit;
  }
  std::lock_guard lock(state_mutex());
  raw_state() = AlphaxivState{};
}

Result<std::optional<std::string>> keychain_load() {
  auto ops = current_ops();
  return keychain<std::optional<std::string>>([load = ops.load] { return load(); });
}

// The lock moves into the returned object, so the state stays locked for as long as the caller
// keeps it. Keep that scope short and do no network work inside it.
LockedState loaded_state() {
  std::unique_lock lock(state_mutex());
  AlphaxivState& s = raw_state();
  if (!s.loaded) {
    // Set first: the keychain is asked once per run, whatever it answers.
    s.loaded = true;
    // Asked with the state locked: other first callers wait, bounded by the keychain limit, and
    // then find the state filled. A failure, an empty entry and unreadable text all end the same
    // way, with no credentials.
    auto stored = keychain_load();
    if (stored && *stored) {
      if (auto c = read_credentials(**stored)) {
        s.credentials = std::move(*c);
        s.remembered = true;
      }
    }
  }
  return LockedState(std::move(lock), s);
}

// The keychain is dealt with first and without the state lock held here; the state is then
// replaced whatever the outcome was.
paperloom_core::Status store_credentials(std::optional<Credentials> credentials) {
  auto ops = current_ops();
  bool saved = false;
  paperloom_core::Status outcome;
  if (credentials) {
    const std::string text = credentials_text(*credentials);
    // keychain() moves a value out of its result, so the valueless Status is wrapped as a
    // Result<bool>. The text is captured by copy because the task may outlive this call.
    auto r = keychain<bool>([save = ops.save, text]() -> Result<bool> {
      PL_TRY(save(text));
      return true;
    });
    saved = r.has_value();
    if (!saved) {
      paperloom_core::log::warn(kLogTarget, "alphaxiv: credentials not saved to the keychain; kept for this run only");
      outcome = std::unexpected(r.error());
    }
  } else {
    auto r = keychain<bool>([remove = ops.remove]() -> Result<bool> {
      PL_TRY(remove());
      return true;
    });
    if (!r) {
      // Left in the keychain, the sign-in would come back at the next start.
      paperloom_core::log::warn(kLogTarget, "alphaxiv: the stored sign-in could not be removed from the keychain",
                                {{"error", r.error().display()}});
      outcome = std::unexpected(r.error());
    }
  }
  {
    // Going through loaded_state matters even though the old values are overwritten: it makes sure
    // the one keychain read has already happened. Otherwise a later first access could load over
    // what is set here.
    auto state = loaded_state();
    state->credentials = std::move(credentials);
    // True only after a successful save; a sign-out and a failed save both leave it false.
    state->remembered = saved;
    state->refused = false;
    state->connection.reset();
    state->tools.reset();
  }
  // This prefix also covers the narrower "alphaxiv:folder:" and "alphaxiv:following:" that
  // call_for_page uses.
  forget_feeds("alphaxiv:");
  return outcome;
}

// Takes no lock itself, so the caller must hold the one for this state. An API key account has no
// name or email.
std::optional<AlphaxivAccount> account_of(const AlphaxivState& state) {
  if (!state.credentials) return std::nullopt;
  AlphaxivAccount a;
  if (const auto* o = std::get_if<Oauth>(&*state.credentials)) {
    a.method = "oauth";
    a.name = o->name;
    a.email = o->email;
  } else {
    a.method = "apiKey";
  }
  a.remembered = state.remembered;
  a.refused = state.refused;
  return a;
}

// The temporary LockedState lives to the end of the full expression, so the lock covers the whole
// copy.
std::optional<AlphaxivAccount> account() { return account_of(*loaded_state()); }

Result<AlphaxivAccount> use_api_key(std::string_view raw) {
  const std::string key(paperloom_core::text::unicode::trim(raw));
  if (key.empty()) return std::unexpected(Error::msg("Paste the API key from alphaXiv's Settings → API Keys."));
  // A session of its own, only for the check: it never becomes the cached one.
  mcp_client::http::HttpConnection session(mcp_endpoint(), key, mcp_client::http::client(), std::string(kAppVersion));
  // A refusal gets a message about the key; other failures, such as a connection problem, keep
  // their own text and don't blame it.
  auto fail = [](const mcp_client::http::HttpRpcError& e) -> Error {
    if (std::holds_alternative<mcp_client::http::Refused>(e)) return Error::msg("alphaXiv didn't accept that key.");
    return Error::msg("alphaXiv: " + mcp_client::http::error_text(e));
  };
  if (auto init = session.initialize(std::chrono::seconds(20)); !init) return std::unexpected(fail(init.error()));
  auto result = session.request("tools/call", Json{{"name", "list_library"}, {"arguments", Json::object()}},
                                std::chrono::seconds(180));
  if (!result) return std::unexpected(fail(result.error()));
  // A request can succeed and still carry a result flagged as an error; result_text turns that
  // into a failure, so such a key is not stored.
  PL_TRY(result_text(*result));
  (void)store_credentials(Credentials{ApiKey{key}});
  // A failed keychain save is not an error here: the key works for this run and the account
  // reports remembered = false. The account is empty only if the credentials were cleared in
  // between.
  auto a = account();
  if (!a) return std::unexpected(Error::msg("The key didn't save."));
  return *a;
}

// Copies what it needs and releases the state before the network call, so other operations aren't
// held up by the revocation.
paperloom_core::Status sign_out() {
  std::optional<Credentials> current;
  bool was_remembered = false;
  {
    auto state = loaded_state();
    current = state->credentials;
    was_remembered = state->remembered;
  }
  if (current) {
    // Only an OAuth sign-in is revoked at the service; an API key is just forgotten locally.
    if (const auto* o = std::get_if<Oauth>(&*current)) {
      net::Request req;
      req.method = "POST";
      req.url = api_base() + "/auth/oauth2/revoke";
      req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
      // The refresh token is sent when there is one, otherwise the access token.
      req.body = net::form_query({{"token", o->refresh_token.value_or(o->access_token)}, {"client_id", o->client_id}});
      // The reply is ignored and the wait is short, so signing out also works offline.
      req.timeout = std::chrono::seconds(5);
      (void)paperloom_core::fetch::http_client::CLIENT().send(req);
    }
  }
  auto removed = store_credentials(std::nullopt);
  // Only a sign-in the keychain held can come back; one kept for this run alone is gone.
  if (!removed && was_remembered) {
    return std::unexpected(Error::msg(
        "Signed out of alphaXiv, but the stored sign-in couldn't be removed from the keychain, so it may come back "
        "at the next start: " + removed.error().display()));
  }
  return {};
}

}  // namespace paperloom_lib::commands::alphaxiv
