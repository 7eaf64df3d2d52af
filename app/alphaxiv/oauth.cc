// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
#include "app/alphaxiv/oauth.h"

#include <mutex>

#include "core/fetch/http_client.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/net/http.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::alphaxiv {
namespace {
// Signs the user in to alphaXiv through the browser and later renews the tokens. sign_in drives
// the sequence: bind the listener, register a client for its address, open the authorize page,
// wait for the code, exchange it, then store the credentials. The same client id and redirect
// address run through all these steps, and one Pkce value supplies the state and challenge before
// the browser step and the verifier after it. Sign-in failures become messages for the user, while
// refresh reports its failures as an empty result.
struct OauthErrorBody {
  std::string error;
  std::optional<std::string> error_description;
};
}  // namespace
}  // namespace paperloom_lib::commands::alphaxiv

// The records are declared at global scope with full names, so the namespace is closed above and
// reopened below. The field names are the OAuth wire names and must stay in snake_case.
PL_JSON_RECORD(paperloom_lib::commands::alphaxiv::TokenResponse, field("access_token", &T::access_token),
               field("refresh_token", &T::refresh_token), field("expires_in", &T::expires_in));
PL_JSON_RECORD(paperloom_lib::commands::alphaxiv::OauthErrorBody, field("error", &T::error),
               field("error_description", &T::error_description));

namespace paperloom_lib::commands::alphaxiv {

namespace net = paperloom_core::net;
namespace json = paperloom_core::json;
using paperloom_core::Error;

namespace refresh_lock {
// Allocated once and not freed, so the mutex stays usable by threads still running while static
// objects are destroyed at exit.
std::mutex& LOCK() {
  static std::mutex* m = new std::mutex;
  return *m;
}
}  // namespace refresh_lock

namespace {

// Sent both at registration and in the authorize address, so the page asks for no more than the
// client registered. offline_access is the OpenID scope that asks for a refresh token.
constexpr std::string_view kScope = "openid profile email offline_access";

// Covers transport failures only: an HTTP error status still comes back as a response, and callers
// must check ok() themselves.
Result<net::Response> send(net::Request req) {
  auto r = paperloom_core::fetch::http_client::CLIENT().send(req);
  if (!r) return std::unexpected(Error::msg("Couldn't reach alphaXiv: " + r.error().display()));
  return r;
}

net::Request form_post(std::string path, const std::vector<std::pair<std::string, std::string>>& fields) {
  net::Request req;
  req.method = "POST";
  req.url = api_base() + path;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = net::form_query(fields);
  return req;
}

// A body that can't be read as text becomes an empty string, so callers handle it through their
// ordinary parse failure path.
std::string body_of(const net::Response& res) {
  auto t = res.text();
  return t ? std::string(*t) : std::string();
}

// A blank name or email counts as absent, so an account isn't labelled with spaces.
std::optional<std::string> profile_text(const Json& profile, std::string_view key) {
  auto v = json::member<std::string>(profile, key);
  if (!v) return std::nullopt;
  std::string t(paperloom_core::text::unicode::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

// Turns a lifetime in seconds into an absolute time in milliseconds: 3600 gives now plus 3600000.
// Without a lifetime there is no expiry, and refresh then doesn't consider the token due on its
// own.
std::optional<std::int64_t> expiry_of(const std::optional<std::int64_t>& expires_in) {
  if (!expires_in) return std::nullopt;
  return now_ms() + *expires_in * 1000;
}

}  // namespace

// Wall-clock time, because the expiry is kept with the credentials and a steady clock's values
// mean nothing after a restart.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Callers can pass any raw body: one that doesn't parse as an OAuth error, such as an HTML page,
// or whose error is empty gives the fallback.
std::string oauth_error(std::string_view body, std::string_view fallback) {
  auto e = json::read_text<OauthErrorBody>(body);
  if (!e || e->error.empty()) return std::string(fallback);
  return "alphaXiv: " + e->error_description.value_or(e->error);
}

const account::SignInWording& wording() {
  static const account::SignInWording* w = new account::SignInWording{
      "You're signed in to alphaXiv", "You can close this tab and go back to Orvanta.", "alphaXiv sign-in didn't finish",
      "alphaXiv sent no sign-in code.",
      [](const std::string& error, const std::optional<std::string>& description) {
        // Same form as oauth_error, for an error that arrives through the browser redirect instead
        // of a response body.
        return "alphaXiv: " + description.value_or(error);
      }};
  return *w;
}

// Called on every sign-in, because the redirect address belongs to the listener just bound and has
// to be registered with the client.
Result<std::string> register_client(const std::string& redirect_uri) {
  net::Request req;
  req.method = "POST";
  req.url = api_base() + "/auth/oauth2/register";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // Keys in alphabetical order.
  Json body = Json::object();
  body["application_type"] = "native";
  body["client_name"] = "Orvanta";
  body["grant_types"] = Json::array({"authorization_code", "refresh_token"});
  body["redirect_uris"] = Json::array({redirect_uri});
  body["response_types"] = Json::array({"code"});
  body["scope"] = kScope;
  // A native app can't keep a client secret, so it registers as a public client; the PKCE verifier
  // takes the secret's place at the exchange.
  body["token_endpoint_auth_method"] = "none";
  req.body = body.dump();
  PL_ASSIGN_OR_RETURN(net::Response res, send(std::move(req)));
  const std::string text = body_of(res);
  constexpr std::string_view kFallback = "alphaXiv didn't register the app for sign-in.";
  // An error answer that happens to carry a client id registered nothing.
  if (!res.ok()) return std::unexpected(Error::msg(oauth_error(text, kFallback)));
  auto parsed = json::parse_value(text);
  if (parsed) {
    if (auto id = json::member<std::string>(*parsed, "client_id")) return *id;
  }
  // A success status without a text client_id is a failure too, since the later steps have nothing
  // to identify the app with.
  return std::unexpected(Error::msg(oauth_error(text, kFallback)));
}

// Only the challenge goes into the address; the verifier stays in the process until exchange_code.
// The resource names the MCP endpoint and is repeated in both token requests.
std::string authorize_url(const std::string& client_id, const std::string& redirect_uri, const Pkce& pkce) {
  return api_base() + "/auth/oauth2/authorize?" +
         net::form_query({{"response_type", "code"},
                          {"client_id", client_id},
                          {"redirect_uri", redirect_uri},
                          {"scope", std::string(kScope)},
                          {"state", pkce.state},
                          {"code_challenge", pkce.challenge},
                          {"code_challenge_method", "S256"},
                          {"resource", mcp_endpoint()}});
}

// OAuth requires the redirect address and client id to equal those in the authorize request, and
// the verifier to hash to the challenge sent there.
Result<TokenResponse> exchange_code(const std::string& client_id, const std::string& redirect_uri,
                                    const std::string& code, const std::string& verifier) {
  PL_ASSIGN_OR_RETURN(net::Response res, send(form_post("/auth/oauth2/token", {{"grant_type", "authorization_code"},
                                                                                {"code", code},
                                                                                {"redirect_uri", redirect_uri},
                                                                                {"client_id", client_id},
                                                                                {"code_verifier", verifier},
                                                                                {"resource", mcp_endpoint()}})));
  const std::string text = body_of(res);
  if (!res.ok()) return std::unexpected(Error::msg(oauth_error(text, "alphaXiv didn't finish the sign-in.")));
  auto t = json::read_text<TokenResponse>(text);
  if (!t) return std::unexpected(Error::msg("alphaXiv sent an unexpected sign-in reply."));
  return std::move(*t);
}

std::optional<Credentials> refresh(bool force) {
  // Held across the load, the request and the store. A second caller therefore waits and then
  // reads the state after the first one's renewal, instead of sending the same refresh token at
  // the same time.
  std::lock_guard hold(refresh_lock::LOCK());
  std::optional<Credentials> current = loaded_state()->credentials;
  if (!current) return std::nullopt;
  // Points into current, which must therefore stay alive and unchanged until the copy into next is
  // made.
  const auto* o = std::get_if<Oauth>(&*current);
  // Due from 60 seconds before expiry: with an expiry of 1000000 ms, from 940000 ms on. A token
  // without a recorded expiry or a refresh token isn't due.
  const bool due = o != nullptr && o->refresh_token && o->expires_at_ms && now_ms() >= *o->expires_at_ms - 60000;
  if (!force && !due) return current;
  // Reached with force when the credentials aren't OAuth or have no refresh token: nothing can be
  // renewed.
  if (o == nullptr || !o->refresh_token) return std::nullopt;
  auto res = paperloom_core::fetch::http_client::CLIENT().send(form_post(
      "/auth/oauth2/token",
      {{"grant_type", "refresh_token"}, {"refresh_token", *o->refresh_token}, {"client_id", o->client_id}, {"resource", mcp_endpoint()}}));
  if (!res) return std::nullopt;
  // Only the status is logged, not the body. Like the other failures here, it returns without
  // touching the stored credentials.
  if (!res->ok()) {
    paperloom_core::log::debug(kLogTarget, "alphaxiv: refresh refused", {{"status", std::to_string(res->status)}});
    return std::nullopt;
  }
  auto t = json::read_text<TokenResponse>(body_of(*res));
  if (!t) return std::nullopt;
  // Starts from a copy so that the client id and the profile fields survive the renewal.
  Oauth next = *o;
  next.access_token = t->access_token;
  // A server may leave out the refresh token when the old one remains valid, so an absent one must
  // not erase it.
  if (t->refresh_token) next.refresh_token = t->refresh_token;
  next.expires_at_ms = expiry_of(t->expires_in);
  Credentials fresh{next};
  (void)store_credentials(fresh);
  return fresh;
}

Result<AlphaxivAccount> sign_in(const Opener& opener, std::chrono::milliseconds wait, const ShowAddress& show) {
  // Bound first, because the redirect address comes from the listener and the reply needs
  // somewhere to arrive before the browser opens.
  PL_ASSIGN_OR_RETURN(account::LoopbackListener listener, account::LoopbackListener::bind());
  const std::string redirect_uri = listener.redirect_uri();
  PL_ASSIGN_OR_RETURN(const std::string client_id, register_client(redirect_uri));
  const Pkce pkce = Pkce::generate();
  const std::string url = authorize_url(client_id, redirect_uri, pkce);
  if (auto opened = account::open_in_browser(opener, url); !opened) {
    if (!show) return std::unexpected(std::move(opened.error()));
    // A desktop without a default browser: the user opens the address by hand,
    // and the reply comes to the same listener.
    show(url, opened.error().display());
  }
  // The state is handed to the listener so that the reply can be tied to this attempt.
  PL_ASSIGN_OR_RETURN(const std::string code, listener.wait_for_code(pkce.state, wording(), wait));
  PL_ASSIGN_OR_RETURN(TokenResponse token, exchange_code(client_id, redirect_uri, code, pkce.verifier));

  // The profile only names the account: any failure leaves the names out.
  Json profile;
  net::Request req;
  req.url = api_base() + "/auth/oauth2/userinfo";
  req.headers = {{"Authorization", "Bearer " + token.access_token}, {"Accept", "application/json"}};
  if (auto res = paperloom_core::fetch::http_client::CLIENT().send(req)) {
    if (auto parsed = json::parse_value(body_of(*res))) profile = std::move(*parsed);
  }
  Oauth creds{client_id, token.access_token, token.refresh_token, expiry_of(token.expires_in),
              profile_text(profile, "name"), profile_text(profile, "email")};
  (void)store_credentials(Credentials{std::move(creds)});
  // The account is read back as the test of success: without one, the sign-in ends with an error
  // although the tokens were received.
  auto a = account();
  if (!a) return std::unexpected(Error::msg("The sign-in didn't save."));
  return *a;
}

// The shared helper isn't told which service is meant, so this isn't specific to alphaXiv.
void cancel_sign_in() { account::cancel_waiting_sign_ins(); }

bool handle_oauth_deep_link(std::string_view url) { return account::is_oauth_deep_link(url, "/alphaxiv"); }

}  // namespace paperloom_lib::commands::alphaxiv
