// The process's OpenReview sign-in: the session slot, its loading and renewal
// through the account layer's hooks, and the readers of sign-in answers.
#include <algorithm>
#include <atomic>
#include <limits>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/fetch/openreview_api.h"
#include "core/json/read.h"
#include "core/json/record.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/json/bounded.h"

namespace paperloom_core::fetch::openreview_api {

namespace detail {
const net::Client& openreview_client();
net::Request openreview_request(std::string method, std::string_view path, ApiVersion version,
                                const std::optional<std::string>& token);
}  // namespace detail

namespace {

constexpr std::string_view kTarget = "paperloom_core::fetch::openreview_api";
// All three spans are in milliseconds, like now_ms: 86'400'000 is 24 hours, 600'000 is ten
// minutes, and 604'740'000 is seven days less one minute.
constexpr std::int64_t kComfortMs = 86'400'000;
constexpr std::int64_t kRenewPauseMs = 600'000;
constexpr std::int64_t kFallbackLifeMs = 604'740'000;

// Guards SESSION. Readers share it and copy the session out, so no caller holds a reference into
// the slot after the lock is released.
std::shared_mutex session_mu;
std::optional<Session> SESSION;
// When the last renewal was tried, with 0 for no attempt to wait on. It is atomic because
// set_session writes it without holding session_mu.
std::atomic<std::int64_t> LAST_RENEW_ATTEMPT{0};

std::mutex hooks_mu;
SessionSource LOADER;
SessionSource RENEWER;

// Held for the whole first load, so callers that arrive while the loader runs wait for its result
// instead of carrying on as signed out. A loader that called ensure_loaded or current_session
// would lock this mutex twice.
std::mutex load_mu;
bool LOADED = false;

// Lets one renewal run at a time. It is separate from session_mu so that peek_session still
// answers while a renewer is working.
std::mutex RENEWING;

// Returns a copy taken under hooks_mu, so the hook itself runs with that lock released.
SessionSource hook(const SessionSource& h) {
  std::lock_guard lock(hooks_mu);
  return h;
}

// Accepts the standard and the URL-safe alphabet, with or without padding: decoding stops at the
// first '=', and another foreign character gives nullopt. Leftover bits that fill no byte are
// dropped.
std::optional<std::string> decode_base64_any(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') break;
    else return std::nullopt;
    // For "ey" the values are 30 and 50, so acc is 30 * 64 + 50 = 1970 with 12 bits; shifting out
    // the 4 spare bits gives 123, which is '{'. Older bits that run off the top of acc were
    // already written out.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

// The keys must stay the same as in the record below, through which session_from_json reads this
// text back.
std::string session_to_json(const Session& s) {
  Json out = Json::object();
  out["token"] = s.token;
  out["profileId"] = s.profile_id;
  out["usernames"] = s.usernames;
  out["name"] = s.name;
  out["email"] = s.email;
  out["expiresAtMs"] = s.expires_at_ms;
  return out.dump();
}

}  // namespace paperloom_core::fetch::openreview_api

PL_JSON_RECORD(paperloom_core::fetch::openreview_api::Session, field("token", &T::token),
               field("profileId", &T::profile_id), opt_field("usernames", &T::usernames), opt_field("name", &T::name),
               opt_field("email", &T::email), field("expiresAtMs", &T::expires_at_ms));

namespace paperloom_core::fetch::openreview_api {

std::expected<Session, std::string> session_from_json(std::string_view text) {
  auto read = json::read_text<Session>(text);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

std::optional<Session> peek_session() {
  std::shared_lock lock(session_mu);
  return SESSION;
}

// Passing nullopt empties the slot. Clearing the attempt time means a new session does not inherit
// the renewal pause of the one before it.
void set_session(std::optional<Session> session) {
  LAST_RENEW_ATTEMPT = 0;
  std::unique_lock lock(session_mu);
  SESSION = std::move(session);
}

// The token is compared so that a late refusal of an old token cannot expire a newer session. The
// session stays in the slot with expiry 0, which makes it unusable at once and due for renewal in
// current_session.
void mark_refused(std::string_view token) {
  std::unique_lock lock(session_mu);
  if (SESSION && SESSION->token == token) SESSION->expires_at_ms = 0;
}

// Looks only at the slot and never starts a load, so a stored session does not count until
// ensure_loaded has run.
bool session_usable() {
  auto s = peek_session();
  return s && now_ms() < s->expires_at_ms;
}

// The first registration wins and later ones are ignored until reset_for_tests. It has to come
// before the first ensure_loaded, which does its work once even when no loader is there.
void register_loader(SessionSource loader) {
  std::lock_guard lock(hooks_mu);
  if (!LOADER) LOADER = std::move(loader);
}

void register_renewer(SessionSource renewer) {
  std::lock_guard lock(hooks_mu);
  if (!RENEWER) RENEWER = std::move(renewer);
}

void ensure_loaded() {
  std::lock_guard lock(load_mu);
  if (LOADED) return;
  // Set before the loader is called, so a load that finds nothing is not repeated on each request.
  LOADED = true;
  if (peek_session()) return;
  auto loader = hook(LOADER);
  if (!loader) return;
  auto stored = loader();
  if (!stored) return;
  std::unique_lock slot(session_mu);
  // A sign-in that finished while the keychain was read wins.
  if (!SESSION) {
    LAST_RENEW_ATTEMPT = 0;
    SESSION = std::move(stored);
  }
}

// A session with at least a day left is returned as it is. With less, a renewal is tried first,
// and if none results the old session still serves until it expires.
std::optional<Session> current_session() {
  ensure_loaded();
  auto session = peek_session();
  if (!session) return std::nullopt;
  const std::int64_t t = now_ms();
  if (session->expires_at_ms - t >= kComfortMs) return session;
  // Reads the slot and the clock again, since the session may have been replaced, refused or run
  // out while this thread waited.
  auto still_usable = []() -> std::optional<Session> {
    auto s = peek_session();
    if (s && now_ms() < s->expires_at_ms) return s;
    return std::nullopt;
  };
  auto renewer = hook(RENEWER);
  if (!renewer) return still_usable();
  {
    std::lock_guard renewing(RENEWING);
    // A thread that waited here may find the work done: the one before it has stored a fresh
    // session, and a second renewal would be needless.
    auto again = peek_session();
    if (again && again->expires_at_ms - now_ms() >= kComfortMs) return again;
    // After a failed attempt at time t, calls up to and including t + 600'000 skip the renewer and
    // fall back to still_usable.
    if (t - LAST_RENEW_ATTEMPT.load() > kRenewPauseMs) {
      // Stamped before the call, so a renewer that gives nothing still starts the pause.
      LAST_RENEW_ATTEMPT = t;
      if (auto fresh = renewer()) {
        set_session(*fresh);
        return fresh;
      }
    }
  }
  return still_usable();
}

// An empty optional means "send the request without a token" and is not an error. Anonymous
// returns before current_session, so it sets off no load or renewal; only Required turns a missing
// session into an error.
std::expected<std::optional<std::string>, ApiError> token_for(AuthMode mode) {
  if (mode == AuthMode::Anonymous) return std::optional<std::string>();
  auto session = current_session();
  if (session) return std::optional<std::string>(session->token);
  if (mode == AuthMode::Required) return std::unexpected(ApiError::signin_required());
  return std::optional<std::string>();
}

void reset_for_tests() {
  set_session(std::nullopt);
  {
    std::lock_guard lock(hooks_mu);
    LOADER = nullptr;
    RENEWER = nullptr;
  }
  {
    std::lock_guard lock(load_mu);
    LOADED = false;
  }
  LAST_RENEW_ATTEMPT = 0;
  limiter::LIMITER().reset();
}

std::optional<std::int64_t> jwt_expiry_ms(std::string_view token) {
  auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(dot + 1);
  // With no second dot, find gives npos and substr keeps the whole rest, so a token of two parts
  // is read too.
  payload = payload.substr(0, payload.find('.'));
  auto bytes = decode_base64_any(payload);
  if (!bytes) return std::nullopt;
  Json claims = json::parse_outside_or_discarded<Json>(*bytes);
  if (!claims.is_object()) return std::nullopt;
  auto it = claims.find("exp");
  if (it == claims.end()) return std::nullopt;
  // A negative, fractional or oversized claim is no expiry at all: multiplied
  // into milliseconds it would wrap into a date the session never reaches or
  // one long past.
  std::int64_t seconds;
  // Tested first because is_number_integer is also true for unsigned values; reading one above the
  // signed maximum as int64 would wrap.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    seconds = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    seconds = it->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  // The bound is checked before multiplying, as signed overflow is undefined. An exp of
  // 1'700'000'000 becomes 1'700'000'000'000.
  if (seconds < 0 || seconds > std::numeric_limits<std::int64_t>::max() / 1000) return std::nullopt;
  return seconds * 1000;
}

// On success exactly one of out.pending and out.token is set. A pending second factor is looked at
// first, so a token in the same answer is then ignored.
std::expected<LoginOutcome, ApiError> parse_login(const Json& answer) {
  const ApiError no_session = ApiError::network("OpenReview signed you in but sent no session.");
  if (!answer.is_object()) return std::unexpected(no_session);
  LoginOutcome out;
  if (auto it = answer.find("mfaPending"); it != answer.end() && it->is_boolean() && it->get<bool>()) {
    auto tok = answer.find("mfaPendingToken");
    if (tok == answer.end() || !tok->is_string() || tok->get_ref<const std::string&>().empty())
      return std::unexpected(ApiError::network("OpenReview asked for 2FA but sent no challenge."));
    LoginMfaPending pending;
    pending.pending_token = tok->get<std::string>();
    if (auto m = answer.find("mfaMethods"); m != answer.end() && m->is_array()) {
      for (const auto& e : *m)
        if (e.is_string()) pending.methods.push_back(e.get<std::string>());
    }
    if (auto p = answer.find("preferredMethod"); p != answer.end() && p->is_string()) pending.preferred = p->get<std::string>();
    out.pending = std::move(pending);
    return out;
  }
  auto tok = answer.find("token");
  if (tok == answer.end() || !tok->is_string() || tok->get_ref<const std::string&>().empty())
    return std::unexpected(no_session);
  LoginToken token;
  token.token = tok->get<std::string>();
  const Json::json_pointer pointer("/user/profile/id");
  // contains comes first because at throws on a missing path. Without an id the sign-in still
  // succeeds, and profile_id keeps its default.
  if (answer.contains(pointer) && answer.at(pointer).is_string()) token.profile_id = answer.at(pointer).get<std::string>();
  out.token = std::move(token);
  return out;
}

// Underscores, digits and whitespace all end a word, and runs of them leave one space:
// "~Ada_Lovelace1" becomes "Ada Lovelace". An id with nothing else in it gives an empty name.
std::string profile_display_name(std::string_view id) {
  if (id.starts_with('~')) id.remove_prefix(1);
  std::string out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out += word;
    word.clear();
  };
  for (char c : id) {
    if (c == '_' || (c >= '0' && c <= '9') || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
      flush();
    else
      word += c;
  }
  flush();
  return out;
}

std::optional<ProfileInfo> parse_profile(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto profiles = answer.find("profiles");
  if (profiles == answer.end() || !profiles->is_array() || profiles->empty()) return std::nullopt;
  const Json& p = (*profiles)[0];
  // The contains check must precede p["id"]: on a const Json, operator[] with a missing key is
  // undefined behaviour.
  if (!p.is_object() || !p.contains("id") || !p["id"].is_string()) return std::nullopt;
  ProfileInfo info;
  info.id = p["id"].get<std::string>();
  static const Json::json_pointer names_at("/content/names");
  static const Json::json_pointer email_at("/content/preferredEmail");
  const Json empty = Json::array();
  // Both branches are const lvalues, so this binds without a copy, and the preferred pointer below
  // can safely point into the answer.
  const Json& names = p.contains(names_at) && p.at(names_at).is_array() ? p.at(names_at) : empty;
  std::vector<std::string> users;
  for (const auto& n : names) {
    if (!n.is_object()) continue;
    auto u = n.find("username");
    if (u != n.end() && u->is_string() && u->get_ref<const std::string&>().starts_with('~')) users.push_back(u->get<std::string>());
  }
  // The profile's own id is always among the usernames, put in front when the names do not list
  // it.
  if (std::find(users.begin(), users.end(), info.id) == users.end()) users.insert(users.begin(), info.id);
  for (auto& u : users)
    if (info.usernames.empty() || info.usernames.back() != u) info.usernames.push_back(std::move(u));
  const Json* preferred = nullptr;
  for (const auto& n : names) {
    if (n.is_object() && n.contains("preferred") && n["preferred"].is_boolean() && n["preferred"].get<bool>()) {
      preferred = &n;
      break;
    }
  }
  // With no entry marked preferred the first one serves. It may not even be an object, hence the
  // check that follows.
  if (!preferred && !names.empty()) preferred = &names[0];
  if (preferred && preferred->is_object() && preferred->contains("fullname") && (*preferred)["fullname"].is_string())
    info.name = (*preferred)["fullname"].get<std::string>();
  else
    info.name = profile_display_name(info.id);
  if (p.contains(email_at) && p.at(email_at).is_string()) info.email = p.at(email_at).get<std::string>();
  return info;
}

// Builds the session but does not store it; that takes a set_session. Failing to reach the server
// is an error, while a refused or unreadable profile answer falls back to the hint.
std::expected<Session, ApiError> complete_session(std::string token, std::string_view profile_id_hint) {
  limiter::LIMITER().until_ready(clock());
  auto r = detail::openreview_client().send(detail::openreview_request("GET", "/profiles", ApiVersion::V2, token));
  if (!r) return std::unexpected(ApiError::network("Couldn't reach OpenReview: " + r.error().display()));
  std::optional<ProfileInfo> profile;
  if (!r->ok()) {
    log::warn(kTarget, "openreview: profile fetch failed after sign-in", {{"status", std::to_string(r->status)}});
  } else if (!r->body_error) {
    Json parsed = json::parse_outside_or_discarded<Json>(r->body);
    if (!parsed.is_discarded()) profile = parse_profile(parsed);
  }
  if (!profile) {
    profile = ProfileInfo{std::string(profile_id_hint), profile_display_name(profile_id_hint),
                          {std::string(profile_id_hint)}, ""};
  }
  // Reached with an empty id when the fallback had an empty hint, or when the profile itself
  // carried an empty id.
  if (profile->id.empty()) return std::unexpected(ApiError::network("OpenReview signed you in but sent no profile."));
  Session s;
  // The expiry must be read before the next line moves the token away.
  s.expires_at_ms = jwt_expiry_ms(token).value_or(now_ms() + kFallbackLifeMs);
  s.token = std::move(token);
  s.profile_id = std::move(profile->id);
  s.usernames = std::move(profile->usernames);
  s.name = std::move(profile->name);
  s.email = std::move(profile->email);
  return s;
}

// Three results: an error when the request fails or is refused, a new token, or an empty optional
// when the answer holds no token string. The session slot is left untouched.
std::expected<std::optional<std::string>, ApiError> refresh_token(std::string_view token) {
  limiter::LIMITER().until_ready(clock());
  auto r = detail::openreview_client().send(
      detail::openreview_request("POST", "/refreshToken", ApiVersion::V2, std::string(token)));
  if (!r) return std::unexpected(ApiError::network("Couldn't reach OpenReview: " + r.error().display()));
  if (!r->ok()) return std::unexpected(map_error(static_cast<std::uint16_t>(r->status), r->body, true, std::nullopt));
  Json parsed = json::parse_outside_or_discarded<Json>(r->body);
  if (parsed.is_object() && parsed.contains("token") && parsed["token"].is_string())
    return std::optional<std::string>(parsed["token"].get<std::string>());
  return std::optional<std::string>();
}

}  // namespace paperloom_core::fetch::openreview_api
