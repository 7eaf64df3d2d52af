/*
 * Sends requests to both OpenReview API generations and turns each failure into one ApiError. A
 * GET takes its bearer token from the session, waits for a limiter cell, goes out through one
 * shared HTTP client and is sent again after a refused token or a passing server failure; a POST
 * follows the same path but is sent once. The fetch functions are layered: get_json parses what
 * get_with_timeout returns, which in turn checks the answer of get_answer. Clock, time limit, HTTP
 * client and limiter are shared by the whole process, so a change to one of them reaches all
 * callers.
 */
#include "core/fetch/openreview_api.h"

#include <atomic>
#include <charconv>
#include <thread>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/fetch/http_client.h"
#include "core/net/endpoints.h"
#include "core/json/bounded.h"

namespace paperloom_core::fetch::openreview_api {
namespace {

constexpr std::string_view kSignInText = "OpenReview needs you to sign in. Sign in under Settings → OpenReview.";
constexpr std::string_view kEndedText = "Your OpenReview session ended. Sign in again under Settings → OpenReview.";
constexpr std::string_view kRateText = "OpenReview is limiting requests right now. Try again in a minute.";
constexpr int kAttempts = 3;
constexpr std::chrono::seconds kLongestPause{30};

class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() override { return std::chrono::steady_clock::now(); }
  std::int64_t wall_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  void sleep_until(SteadyTime deadline) override { std::this_thread::sleep_until(deadline); }
};

SystemClock system_clock;
// Points at the system clock or at a replacement that the caller owns. A replacement must outlive
// all use of it, since clock() hands out a plain reference.
std::atomic<Clock*> current_clock{&system_clock};
std::atomic<long long> timeout_ms{45'000};

// Built on first use, which the language makes thread-safe for a local static. The 45 seconds here
// are the client's own default; request_for sets a limit on each request.
const net::Client& client() {
  static const net::Client instance = [] {
    net::ClientOptions options;
    options.user_agent = default_user_agent();
    options.timeout = std::chrono::seconds(45);
    return net::Client(std::move(options));
  }();
  return instance;
}

// Cuts an address down to its host for display. The path goes first, so that an '@' or ':' inside
// it isn't taken for user info or a port: "host:8443/a@b" becomes "host:8443", then "host". A
// bracketed IPv6 host is full of colons, so it skips the port cut and keeps its port.
std::string host_of(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.starts_with('[')) url = url.substr(0, url.find(':'));
  return std::string(url);
}

// The result is a view into `s`, so the text behind it must stay alive.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The statuses get_answer tries again. A 500 isn't among them and goes straight to the caller as a
// Server error.
bool repeated(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// Goes by the wording of the HTTP client's error text, case included. post_json uses it to choose
// the message; the error code is Network either way.
bool is_timeout(const std::string& text) {
  return text.find("timed out") != std::string::npos || text.find("Timeout") != std::string::npos;
}

std::optional<std::uint64_t> exact_length(const net::Response& r) {
  auto v = r.headers.get("Content-Length");
  if (!v) return std::nullopt;
  std::string_view t = trim(*v);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole value must be digits that fit in 64 bits. "12 bytes", "-1" and an empty value count
  // as no length rather than as 12 or 0.
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return n;
}

// `path` is appended to the base address as it stands, so the caller supplies the leading slash
// and any escaping of the query. Without a token no Authorization header is sent.
net::Request request_for(std::string method, std::string_view path, ApiVersion version,
                         const std::optional<std::string>& token, std::optional<std::chrono::milliseconds> timeout) {
  net::Request req;
  req.method = std::move(method);
  req.url = api_base(version) + std::string(path);
  // The time limit is read per request, so a test can shorten it.
  req.timeout = timeout.value_or(request_timeout());
  if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
  return req;
}

}  // namespace

std::string_view code_name(ApiErrorCode code) {
  switch (code) {
    case ApiErrorCode::SigninRequired: return "signin-required";
    case ApiErrorCode::Forbidden: return "forbidden";
    case ApiErrorCode::NotFound: return "not-found";
    case ApiErrorCode::RateLimited: return "rate-limited";
    case ApiErrorCode::VerificationRequired: return "verification-required";
    case ApiErrorCode::Invalid: return "invalid";
    case ApiErrorCode::Server: return "server";
    case ApiErrorCode::Network: return "network";
  }
  // Reached when the value is none of the enumerators, which a cast can produce. The switch has no
  // default, so compilers can warn when a new code lacks its name.
  return "network";
}

ApiError ApiError::signin_required() { return {ApiErrorCode::SigninRequired, std::string(kSignInText), 0, std::nullopt}; }
ApiError ApiError::network(std::string message) { return {ApiErrorCode::Network, std::move(message), 0, std::nullopt}; }
ApiError ApiError::invalid(std::string message) { return {ApiErrorCode::Invalid, std::move(message), 0, std::nullopt}; }

Json api_error_to_json(const ApiError& error) {
  Json out = Json::object();
  out["code"] = std::string(code_name(error.code));
  out["message"] = error.message;
  out["status"] = error.status;
  out["retryAfterSecs"] = error.retry_after_secs ? Json(*error.retry_after_secs) : Json(nullptr);
  return out;
}

std::string_view version_name(ApiVersion version) { return version == ApiVersion::V1 ? "v1" : "v2"; }

std::expected<ApiVersion, std::string> read_version(const Json& value) {
  auto by_name = [](const std::string& s) -> std::expected<ApiVersion, std::string> {
    if (s == "v1") return ApiVersion::V1;
    if (s == "v2") return ApiVersion::V2;
    return std::unexpected(fmt::format("unknown variant `{}`, expected `v1` or `v2`", s));
  };
  if (value.is_string()) return by_name(value.get<std::string>());
  // The object form needs exactly one key with a null value: {"v1": null} is read by its key,
  // while {"v1": 1} falls through to the type error.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return by_name(value.begin().key());
  return std::unexpected(std::string("invalid type: expected `v1` or `v2`"));
}

std::string api_base(ApiVersion version) {
  return net::base(version == ApiVersion::V2 ? net::endpoints::kOpenReviewApi2 : net::endpoints::kOpenReviewApi1);
}

Clock& clock() { return *current_clock.load(); }
void set_clock(Clock* replacement) { current_clock = replacement ? replacement : &system_clock; }
std::int64_t now_ms() { return clock().wall_ms(); }

// `tat_` is the time at which the cells taken so far are used up. With a 500 ms period and a burst
// of 4 the tolerance is 1500 ms. Four calls at time 0 on an idle limiter move `tat_` to 500, 1000,
// 1500 and 2000 and may all start at once; a fifth gets 2000 - 1500 = 500 ms. A `tat_` in the past
// is replaced by `now`, so idle time never saves up more than one burst.
Clock::SteadyTime Limiter::reserve(Clock::SteadyTime now) {
  std::lock_guard lock(mu_);
  Clock::SteadyTime tat = tat_ && *tat_ > now ? *tat_ : now;
  Clock::SteadyTime allowed = tat - tolerance_;
  tat_ = tat + period_;
  return allowed > now ? allowed : now;
}

void Limiter::until_ready(Clock& c) {
  auto now = c.steady_now();
  auto at = reserve(now);
  // The sleep happens after reserve() has released the mutex. Waiting threads thus hold separate
  // cells with their own start times and don't block each other's reservations.
  if (at > now) c.sleep_until(at);
}

void Limiter::reset() {
  std::lock_guard lock(mu_);
  tat_.reset();
}

namespace limiter {
Limiter& LIMITER() {
  static Limiter instance(std::chrono::milliseconds(500), 4);
  return instance;
}
}  // namespace limiter

std::chrono::milliseconds request_timeout() { return std::chrono::milliseconds(timeout_ms.load()); }
void set_request_timeout(std::chrono::milliseconds limit) { timeout_ms = limit.count(); }

std::optional<std::uint32_t> retry_after(const net::Headers& headers) {
  auto value = headers.get("Retry-After");
  if (!value) return std::nullopt;
  // Control characters are refused before trimming, because trim() would quietly drop a line break
  // at either end. Tab is the one exception.
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  std::string_view t = trim(*value);
  // One leading plus is dropped because from_chars doesn't accept it: "+5" gives 5, "++5" gives
  // nothing. The date form of the header also gives nothing, and get_answer then falls back to its
  // own pause.
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// The error name in the body outranks the HTTP status: a 400 whose name is "NotFoundError" becomes
// NotFound. The status decides when the name is absent or not listed here. Whatever the code, the
// error keeps the original status and the Retry-After value.
ApiError map_error(std::uint16_t status, std::string_view body, bool token_sent, std::optional<std::uint32_t> retry) {
  std::string name;
  std::string message;
  Json parsed = json::parse_outside_or_discarded<Json>(body);
  if (parsed.is_object()) {
    if (auto it = parsed.find("name"); it != parsed.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = parsed.find("message"); it != parsed.end() && it->is_string())
      message = std::string(trim(it->get_ref<const std::string&>()));
  }
  // Used when the body isn't a JSON object or its message is missing or blank, for example
  // "OpenReview answered HTTP 404".
  const std::string answer = message.empty() ? fmt::format("OpenReview answered HTTP {}", status) : message;
  auto make = [&](ApiErrorCode code, std::string text) { return ApiError{code, std::move(text), status, retry}; };
  // The same refusal means two things. Without a token, signing in may help; with one, the account
  // itself has no access, and the server's own message is shown.
  auto forbidden = [&] {
    return token_sent ? make(ApiErrorCode::Forbidden, answer) : make(ApiErrorCode::SigninRequired, std::string(kSignInText));
  };
  auto unauthorised = [&] {
    return make(ApiErrorCode::SigninRequired, std::string(token_sent ? kEndedText : kSignInText));
  };
  if (name == "NotFoundError") return make(ApiErrorCode::NotFound, answer);
  if (name == "ForbiddenError") return forbidden();
  if (name == "RateLimitError" || name == "TooManyRequestsError") return make(ApiErrorCode::RateLimited, std::string(kRateText));
  if (name == "TokenExpiredError" || name == "InvalidTokenError" || name == "UnauthorizedError" ||
      name == "AuthenticationError" || name == "ChallengeRequiredError")
    return unauthorised();
  if (name == "HumanVerificationRequiredError") {
    return make(ApiErrorCode::VerificationRequired,
                fmt::format("OpenReview wants to check you're human. Do this once on {}, then try again.",
                            host_of(net::base(net::endpoints::kOpenReviewSite))));
  }
  if (status == 401) return unauthorised();
  if (status == 403) return forbidden();
  if (status == 404) return make(ApiErrorCode::NotFound, answer);
  if (status == 429) return make(ApiErrorCode::RateLimited, std::string(kRateText));
  if (status >= 400 && status <= 499) return make(ApiErrorCode::Invalid, answer);
  if (status >= 500 && status <= 599)
    return make(ApiErrorCode::Server, fmt::format("OpenReview had a problem (HTTP {}). Try again later.", status));
  // Statuses outside 400 to 599 that still weren't a success, such as a redirect that wasn't
  // followed.
  return make(ApiErrorCode::Network, answer);
}

std::expected<net::Response, ApiError> get_answer(std::optional<std::chrono::milliseconds> timeout, std::string_view path,
                                                  ApiVersion version, AuthMode auth,
                                                  std::optional<std::uint64_t> max_body_bytes) {
  auto token = token_for(auth);
  // Two levels to tell apart: an error here ends the call before anything is sent, while a value
  // holding no token means an anonymous request.
  if (!token) return std::unexpected(std::move(token.error()));
  std::optional<std::string> bearer = std::move(*token);
  bool refreshed = false;
  for (int attempt = 1;; ++attempt) {
    // Inside the loop, so that repeats take limiter cells as well, on top of any pause below.
    limiter::LIMITER().until_ready(clock());
    net::Request req = request_for("GET", path, version, bearer, timeout);
    req.max_body_bytes = max_body_bytes;
    auto r = client().send(req);
    if (!r) return std::unexpected(ApiError::network("Couldn't reach OpenReview: " + r.error().display()));
    // A success is returned even when its body was cut; the caller has to look at body_error, as
    // get_with_timeout does.
    if (r->ok()) return std::move(*r);
    auto retry = retry_after(r->headers);
    // A cut body isn't parsed for an error name, so the status alone decides.
    ApiError error = map_error(static_cast<std::uint16_t>(r->status), r->body_error ? std::string_view() : r->body,
                               bearer.has_value(), retry);
    // Runs at most once per call. The refused token is withdrawn before current_session() is
    // asked, so the session layer can offer another one. If it returns the same token or none, the
    // sign-in error goes to the caller instead of a request that would be refused again.
    if (error.code == ApiErrorCode::SigninRequired && bearer && !refreshed) {
      refreshed = true;
      std::string refused = std::move(*bearer);
      bearer.reset();
      mark_refused(refused);
      auto fresh = current_session();
      if (fresh && fresh->token != refused) {
        bearer = fresh->token;
        continue;
      }
      return std::unexpected(std::move(error));
    }
    if (repeated(r->status) && attempt < kAttempts) {
      // The server's Retry-After wins over the built-in pauses of 2 s after the first attempt and
      // 4 s after the second. A value of 120 waits 30 s, and 0 repeats without a pause. The third
      // attempt's failure is returned, still carrying the uncapped Retry-After.
      std::chrono::seconds pause = retry ? std::chrono::seconds(*retry) : std::chrono::seconds(1LL << attempt);
      if (pause > kLongestPause) pause = kLongestPause;
      if (pause.count() > 0) clock().sleep_until(clock().steady_now() + pause);
      continue;
    }
    return std::unexpected(std::move(error));
  }
}

std::expected<FetchedBody, ApiError> get_with_timeout(std::optional<std::chrono::milliseconds> timeout,
                                                      std::string_view path, ApiVersion version, AuthMode auth) {
  auto answer = get_answer(timeout, path, version, auth);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A partial body is refused here, so callers never take a cut-off answer for a complete one.
  if (answer->body_error) return std::unexpected(ApiError::network("OpenReview's answer was cut off: " + *answer->body_error));
  FetchedBody out;
  out.content_type = clean_content_type(answer->headers.get("Content-Type"));
  // This is the length the server declared, not the size of `body`, and it may be missing.
  out.content_length = exact_length(*answer);
  out.body = std::move(answer->body);
  return out;
}

std::expected<Json, ApiError> get_json(std::string_view path, AuthMode auth, ApiVersion version) {
  auto body = get_with_timeout(std::nullopt, path, version, auth);
  if (!body) return std::unexpected(std::move(body.error()));
  auto parsed = json::parse_outside<Json>(body->body);
  if (!parsed) return std::unexpected(ApiError::network("OpenReview sent something unreadable: " + parsed.error()));
  return std::move(*parsed);
}

// There is no retry loop, since a POST may already have taken effect when its answer is lost or
// fails. A 503 therefore goes back at once, and repeating is the caller's decision.
std::expected<Json, ApiError> post_json(std::string_view path, const Json& body, ApiVersion version, AuthMode auth) {
  auto token = token_for(auth);
  if (!token) return std::unexpected(std::move(token.error()));
  limiter::LIMITER().until_ready(clock());
  net::Request req = request_for("POST", path, version, *token, std::nullopt);
  req.headers.emplace_back("Content-Type", "application/json");
  // dump() throws on strings that aren't valid UTF-8, so `body` must hold valid text.
  req.body = body.dump();
  auto r = client().send(req);
  if (!r) {
    std::string text = r.error().display();
    if (is_timeout(text)) return std::unexpected(ApiError::network("OpenReview didn't answer in time."));
    return std::unexpected(ApiError::network("Couldn't reach OpenReview: " + text));
  }
  auto retry = retry_after(r->headers);
  std::string_view text = r->body_error ? std::string_view() : std::string_view(r->body);
  if (r->ok()) {
    if (trim(text).empty()) return Json(nullptr);
    auto parsed = json::parse_outside<Json>(text);
    if (!parsed) return std::unexpected(ApiError::network("OpenReview sent something unreadable: " + parsed.error()));
    return std::move(*parsed);
  }
  ApiError error = map_error(static_cast<std::uint16_t>(r->status), text, token->has_value(), retry);
  // Withdraws the refused token for later requests, but this one still fails. An anonymous POST
  // has no token to withdraw.
  if (error.code == ApiErrorCode::SigninRequired && *token) mark_refused(**token);
  return std::unexpected(std::move(error));
}

namespace detail {
// The shared client and the request form, for the session's own calls.
const net::Client& openreview_client() { return client(); }
// Builds the request without taking a limiter cell; waiting on the limiter is a separate step, as
// in post_json.
net::Request openreview_request(std::string method, std::string_view path, ApiVersion version,
                                const std::optional<std::string>& token) {
  return request_for(std::move(method), path, version, token, std::nullopt);
}
}  // namespace detail

}  // namespace paperloom_core::fetch::openreview_api
