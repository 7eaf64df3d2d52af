// The one OpenReview client of the program: every request to either API
// generation goes through here, under one rate limiter, with the session's
// token where one is wanted, and fails with one error record the front end
// receives as JSON. The process holds at most one sign-in (`Session`); the
// account layer of the application keeps it in the keychain and registers the
// hooks that load and renew it.
//
// Requests block the calling thread (callers on the asynchronous runtime run
// them on the blocking pool), and so do the waits for the limiter and between
// retries. Time is read through `Clock`, which tests replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/net/http.h"

namespace paperloom_core::fetch::openreview_api {

using Json = nlohmann::ordered_json;

enum class ApiErrorCode { SigninRequired, Forbidden, NotFound, RateLimited, VerificationRequired, Invalid, Server, Network };
// "signin-required", "forbidden", "not-found", "rate-limited", "verification-required", "invalid", "server", "network".
std::string_view code_name(ApiErrorCode code);

struct ApiError {
  ApiErrorCode code = ApiErrorCode::Network;
  std::string message;
  std::uint16_t status = 0;                     // 0: no HTTP answer, or a local check
  std::optional<std::uint32_t> retry_after_secs;  // the answer's Retry-After

  // "OpenReview needs you to sign in. Sign in under Settings → OpenReview."
  static ApiError signin_required();
  static ApiError network(std::string message);
  static ApiError invalid(std::string message);
};

// {"code","message","status","retryAfterSecs"}, all four always.
Json api_error_to_json(const ApiError& error);

enum class ApiVersion { V1, V2 };
std::string_view version_name(ApiVersion version);  // "v1", "v2"
// Accepts "v1"/"v2" and {"v1": null}/{"v2": null}; the error text otherwise.
std::expected<ApiVersion, std::string> read_version(const Json& value);
// The base address of an API generation (a setting).
std::string api_base(ApiVersion version);

// How a request obtains its bearer token.
enum class AuthMode { Required, IfSignedIn, Anonymous };

// ---- time ----

// The clocks of the client: the limiter and the retry pauses wait on the steady
// clock, the session's expiry reads the wall clock.
class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() = 0;
  virtual std::int64_t wall_ms() = 0;  // UTC milliseconds since the Unix epoch
  virtual void sleep_until(SteadyTime deadline) = 0;
};
Clock& clock();
// Replaces the clock (tests); null restores the system's.
void set_clock(Clock* replacement);
std::int64_t now_ms();

// The generic cell-rate algorithm: after a quiet spell `burst` requests start
// at once, beyond that one every `period`.
class Limiter {
 public:
  Limiter(std::chrono::milliseconds period, int burst) : period_(period), tolerance_(period * (burst - 1)) {}
  // Takes the next cell and says when it may be used (never before `now`).
  Clock::SteadyTime reserve(Clock::SteadyTime now);
  // Takes a cell and waits for it on `c`.
  void until_ready(Clock& c);
  void reset();

 private:
  std::mutex mu_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds tolerance_;
  std::optional<Clock::SteadyTime> tat_;
};
namespace limiter {
// The process-wide limiter of all OpenReview traffic: 500 ms, burst 4.
Limiter& LIMITER();
}  // namespace limiter

// The time limit of one request when the caller gives none: 45 s by default.
std::chrono::milliseconds request_timeout();
void set_request_timeout(std::chrono::milliseconds limit);

// ---- session ----

struct Session {
  std::string token;
  std::string profile_id;
  std::vector<std::string> usernames;
  std::string name;
  std::string email;
  std::int64_t expires_at_ms = 0;
};
// The keychain form: {"token","profileId","usernames","name","email","expiresAtMs"}.
std::string session_to_json(const Session& session);
// Reads the keychain form (or the six values as an array); the reader's error text otherwise.
std::expected<Session, std::string> session_from_json(std::string_view text);

std::optional<Session> peek_session();
// Clears the last renewal attempt, then replaces the session (none signs out).
void set_session(std::optional<Session> session);
// Takes the session out of use when its token is `token`.
void mark_refused(std::string_view token);
bool session_usable();

// The hooks of the account layer, each registered once.
using SessionSource = std::function<std::optional<Session>()>;
void register_loader(SessionSource loader);
void register_renewer(SessionSource renewer);
void ensure_loaded();
// The usable session, renewed when fewer than 24 hours are left (at most one
// attempt per 10 minutes).
std::optional<Session> current_session();
// The bearer token a request of `mode` carries.
std::expected<std::optional<std::string>, ApiError> token_for(AuthMode mode);

// Forgets every piece of process-wide state: session, hooks, load mark, limiter (tests).
void reset_for_tests();

// The "exp" claim of a JSON Web Token in milliseconds; none without a readable,
// non-negative one or when it does not fit in milliseconds.
std::optional<std::int64_t> jwt_expiry_ms(std::string_view token);

struct LoginToken {
  std::string token;
  std::string profile_id;
};
struct LoginMfaPending {
  std::string pending_token;
  std::vector<std::string> methods;
  std::optional<std::string> preferred;
};
struct LoginOutcome {
  std::optional<LoginToken> token;        // exactly one of the two is set
  std::optional<LoginMfaPending> pending;
};
// Reads the answer of POST "/login" or "/mfa/verify".
std::expected<LoginOutcome, ApiError> parse_login(const Json& answer);

struct ProfileInfo {
  std::string id;
  std::string name;
  std::vector<std::string> usernames;
  std::string email;
};
std::optional<ProfileInfo> parse_profile(const Json& answer);
// "~Abc_D_Efg1" reads "Abc D Efg".
std::string profile_display_name(std::string_view id);

// ---- requests ----

struct FetchedBody {
  std::optional<std::uint64_t> content_length;
  std::string content_type;  // lower case; empty when absent or not plain ASCII
  std::string body;
};

// GET with the limiter, one token refresh and up to three attempts (429, 502-504).
std::expected<FetchedBody, ApiError> get_with_timeout(std::optional<std::chrono::milliseconds> timeout,
                                                      std::string_view path, ApiVersion version, AuthMode auth);
// The same, the answer parsed as JSON.
std::expected<Json, ApiError> get_json(std::string_view path, AuthMode auth, ApiVersion version);
// One POST of a JSON body, never repeated; an empty answer is null.
std::expected<Json, ApiError> post_json(std::string_view path, const Json& body, ApiVersion version, AuthMode auth);

// A GET as get_with_timeout, but the answer whole with its headers and the body
// cut at `max_body_bytes` (then marked in body_error): for downloads that check
// the body themselves.
std::expected<net::Response, ApiError> get_answer(std::optional<std::chrono::milliseconds> timeout, std::string_view path,
                                                  ApiVersion version, AuthMode auth,
                                                  std::optional<std::uint64_t> max_body_bytes = std::nullopt);
std::optional<std::uint32_t> retry_after(const net::Headers& headers);
ApiError map_error(std::uint16_t status, std::string_view body, bool token_sent, std::optional<std::uint32_t> retry);

// The session of a fresh token: the profile read from "/profiles", the expiry from the token.
std::expected<Session, ApiError> complete_session(std::string token, std::string_view profile_id_hint);
// POST "/refreshToken" with `token`: the new token, none when the answer holds none.
std::expected<std::optional<std::string>, ApiError> refresh_token(std::string_view token);

}  // namespace paperloom_core::fetch::openreview_api
