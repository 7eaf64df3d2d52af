/*
 * Exercises the OpenReview client from the inside out: error mapping, token, profile and session
 * parsing, the request limiter, then whole requests with their retries and session renewals. The
 * fixture pairs fake servers with a test clock, so a test can check which requests arrived and how
 * long the client waited between them. Session, renewer, loader and time limit belong to the
 * client rather than to a test object, so the fixture resets them around each of its tests. The
 * order of calls inside a test matters, because later checks build on the session and request
 * counts that earlier ones left.
 */
#include "core/fetch/openreview_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/fake_openreview.h"

namespace paperloom_core::fetch::openreview_api {
namespace {

using paperloom_testing::FakeHttpServer;
using paperloom_testing::FakeOpenReview;
using paperloom_testing::OpenReviewTestClock;

// An hour in milliseconds, the unit of every expiry passed to a session here; 48 * kHour is
// 172,800,000.
constexpr std::int64_t kHour = 3'600'000;

class OpenReviewApi : public ::testing::Test {
 protected:
  // Requests are never handed this clock, yet its waits() lists their pauses; as fixture members,
  // clock and servers are in place before SetUp runs.
  OpenReviewTestClock clock;
  FakeOpenReview fake;
  // Resetting before as well as after keeps a session or renewer left by some other test from
  // deciding the outcome here.
  void SetUp() override { reset_for_tests(); }
  void TearDown() override {
    reset_for_tests();
    // One test lowers the limit to 200 ms; without putting it back, later tests in the process
    // would run under that short limit.
    set_request_timeout(std::chrono::seconds(45));
  }
  // `expires` is an absolute time in milliseconds, not a duration, which is why callers add to
  // now_ms(); 0 serves as long expired.
  Session session(std::string token, std::int64_t expires) {
    return Session{std::move(token), "~Ada_Lovelace1", {"~Ada_Lovelace1"}, "Ada", "ada@example.org", expires};
  }
};

// An error name in the body beats the HTTP status: NotFoundError on a 500 is still NotFound. Only
// without a telling name does the status decide, as for the bare 404. The token flag then
// separates "sign in" from "your session ended", and for a 403 separates Forbidden from
// SigninRequired.
TEST(OpenReviewErrors, MapErrorFollowsTheNameThenTheStatus) {
  struct Case {
    int status;
    std::string body;
    bool token;
    ApiErrorCode code;
    std::string message;
  };
  const std::string signin = "OpenReview needs you to sign in. Sign in under Settings → OpenReview.";
  const std::string ended = "Your OpenReview session ended. Sign in again under Settings → OpenReview.";
  const std::string rate = "OpenReview is limiting requests right now. Try again in a minute.";
  const std::vector<Case> cases = {
      {400, R"({"name":"NotFoundError","message":"   "})", false, ApiErrorCode::NotFound, "OpenReview answered HTTP 400"},
      {500, R"({"name":"NotFoundError","message":" gone "})", false, ApiErrorCode::NotFound, "gone"},
      {403, R"({"name":"ForbiddenError","message":"no"})", true, ApiErrorCode::Forbidden, "no"},
      {403, R"({"name":"ForbiddenError","message":"no"})", false, ApiErrorCode::SigninRequired, signin},
      {403, "{}", false, ApiErrorCode::SigninRequired, signin},
      {400, R"({"name":"TooManyRequestsError"})", true, ApiErrorCode::RateLimited, rate},
      {400, R"({"name":"TokenExpiredError"})", true, ApiErrorCode::SigninRequired, ended},
      {400, R"({"name":"ChallengeRequiredError"})", false, ApiErrorCode::SigninRequired, signin},
      {401, "not json", true, ApiErrorCode::SigninRequired, ended},
      {404, "", false, ApiErrorCode::NotFound, "OpenReview answered HTTP 404"},
      {429, R"({"message":"slow"})", false, ApiErrorCode::RateLimited, rate},
      {418, R"({"message":"teapot"})", false, ApiErrorCode::Invalid, "teapot"},
      {503, R"({"message":"busy"})", false, ApiErrorCode::Server, "OpenReview had a problem (HTTP 503). Try again later."},
      {304, "", false, ApiErrorCode::Network, "OpenReview answered HTTP 304"},
  };
  for (const auto& c : cases) {
    // The 7 goes in with every case and must come back unchanged, whichever code was chosen, since
    // callers take their pause from it.
    ApiError e = map_error(static_cast<std::uint16_t>(c.status), c.body, c.token, 7);
    EXPECT_EQ(e.code, c.code) << c.status << " " << c.body;
    EXPECT_EQ(e.message, c.message) << c.status << " " << c.body;
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.retry_after_secs, 7u);
  }
  // Only the host of the configured site may appear in the text: scheme and port 8443 are dropped.
  // The name also wins over the token flag, so this 403 does not end as Forbidden.
  net::ScopedBase site(net::endpoints::kOpenReviewSite, "https://openreview.example:8443");
  EXPECT_EQ(map_error(403, R"({"name":"HumanVerificationRequiredError"})", true, std::nullopt).message,
            "OpenReview wants to check you're human. Do this once on openreview.example, then try again.");
}

// Blanks around the number and a leading plus are accepted. The largest value is 4294967295, the
// top of 32 unsigned bits; one more gives no value rather than wrapping to 0. The date form of the
// header is not read.
TEST(OpenReviewErrors, RetryAfterReadsWholeSecondsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"+5", 5u}, {"  7\t", 7u}, {"0", 0u}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"-1", std::nullopt}, {"", std::nullopt}, {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"5\x80", std::nullopt}};
  for (const auto& [value, expected] : cases) {
    net::Headers h;
    h.add("retry-after", value);
    EXPECT_EQ(retry_after(h), expected) << value;
  }
  // A missing header and an unreadable one give the same answer, so callers have one case to
  // handle.
  EXPECT_EQ(retry_after(net::Headers{}), std::nullopt);
}

TEST(OpenReviewErrors, JsonFormHasAllFourKeysInOrder) {
  EXPECT_EQ(api_error_to_json(ApiError::network("x")).dump(),
            R"({"code":"network","message":"x","status":0,"retryAfterSecs":null})");
  // The first 22 characters cover the opening brace, the key, the colon and the quoted code, so
  // this pins the hyphenated spelling without depending on the rest.
  EXPECT_EQ(api_error_to_json(map_error(429, "", false, 3)).dump().substr(0, 22), R"({"code":"rate-limited")");
  // A version is read either as plain text or as an object whose single key is the version with a
  // null value; unknown names and numbers give nothing.
  EXPECT_EQ(*read_version(Json("v1")), ApiVersion::V1);
  EXPECT_EQ(*read_version(Json::parse(R"({"v2":null})")), ApiVersion::V2);
  EXPECT_FALSE(read_version(Json("v3")).has_value());
  EXPECT_FALSE(read_version(Json(2)).has_value());
}

// The claim counts seconds and the result milliseconds, so 1,700,000,000 becomes
// 1,700,000,000,000. Fractions, texts, negative numbers and a missing claim all give no expiry
// instead of an error.
TEST(OpenReviewTokens, ExpiryComesFromAWholeNonNegativeExpClaim) {
  auto with = [](const std::string& payload) { return FakeOpenReview::jwt_with_payload(payload); };
  EXPECT_EQ(jwt_expiry_ms(FakeOpenReview::jwt(1'700'000'000)), 1'700'000'000'000);
  EXPECT_EQ(jwt_expiry_ms("no-dots-here"), std::nullopt);
  EXPECT_EQ(jwt_expiry_ms(with(R"({"exp":1.5})")), std::nullopt);
  EXPECT_EQ(jwt_expiry_ms(with(R"({"exp":"1"})")), std::nullopt);
  EXPECT_EQ(jwt_expiry_ms(with(R"({"sub":"x"})")), std::nullopt);
  EXPECT_EQ(jwt_expiry_ms(with(R"({"exp":-5})")), std::nullopt);
  // Beyond what fits in milliseconds: no expiry rather than a wrapped one.
  EXPECT_EQ(jwt_expiry_ms(with(R"({"exp":9223372036854776})")), std::nullopt);
  // The largest claim that still fits: times 1000 it is 9223372036854775000, just under the 64-bit
  // limit of 9223372036854775807. One second more would pass it.
  EXPECT_EQ(jwt_expiry_ms(with(R"({"exp":9223372036854775})")), 9223372036854775000);
  // Both alphabets, and "=" ends the payload.
  EXPECT_EQ(jwt_expiry_ms("h.eyJleHAiOjEwfQ==.s"), 10'000);
  // Whatever follows the first "=" is ignored, even characters outside the alphabet; the same "!"
  // before any "=" in the next check makes the payload unreadable.
  EXPECT_EQ(jwt_expiry_ms("h.eyJleHAiOjEwfQ=garbage!.s"), 10'000);
  EXPECT_EQ(jwt_expiry_ms("h.eyJleHAiOjEwfQ!.s"), std::nullopt);
}

// A login answer holds either a token or a pending second factor, and the caller tells them apart
// by which member is set. An answer with neither is an error with its own text, never an empty
// success.
TEST(OpenReviewTokens, LoginAnswersGiveATokenOrAPendingSecondFactor) {
  auto token = parse_login(Json::parse(R"({"token":"t1","user":{"profile":{"id":"~A1"}}})"));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->token->token, "t1");
  EXPECT_EQ(token->token->profile_id, "~A1");
  // The profile is optional at this point: without it the id is empty and the token still counts.
  EXPECT_EQ(parse_login(Json::parse(R"({"token":"t1"})"))->token->profile_id, "");
  // The 3 among the methods is skipped rather than failing the answer, and the order of the others
  // is kept. An empty preferred method is passed on as it came.
  auto mfa = parse_login(Json::parse(
      R"({"mfaPending":true,"mfaPendingToken":"p","mfaMethods":["totp",3,"emailOtp"],"preferredMethod":""})"));
  ASSERT_TRUE(mfa && mfa->pending);
  EXPECT_EQ(mfa->pending->methods, (std::vector<std::string>{"totp", "emailOtp"}));
  EXPECT_EQ(mfa->pending->preferred, "");
  EXPECT_EQ(parse_login(Json::parse(R"({"mfaPending":true})")).error().message,
            "OpenReview asked for 2FA but sent no challenge.");
  // "true" as a text is no challenge.
  EXPECT_EQ(parse_login(Json::parse(R"({"mfaPending":"true","token":""})")).error().message,
            "OpenReview signed you in but sent no session.");
  EXPECT_EQ(parse_login(Json::parse("[1]")).error().code, ApiErrorCode::Network);
}

// A profile needs an id; everything else has a fallback. Usernames are kept once each, in order,
// and only when they start with "~", so the second "~A1" and the "x" disappear.
TEST(OpenReviewTokens, ProfilesReadNamesUsernamesAndEmail) {
  EXPECT_FALSE(parse_profile(Json::parse(R"({"profiles":[]})")).has_value());
  EXPECT_FALSE(parse_profile(Json::parse(R"({"profiles":[{"content":{}}]})")).has_value());
  auto p = parse_profile(Json::parse(R"({"profiles":[{"id":"~A1","content":{"names":[
      {"username":"~A1","fullname":"First"},{"username":"~A1"},{"username":"~B1","preferred":true},{"username":"x"}],
      "preferredEmail":"a@b"}}]})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->usernames, (std::vector<std::string>{"~A1", "~B1"}));
  EXPECT_EQ(p->name, "A");  // preferred name without a fullname: the id's readable form
  EXPECT_EQ(p->email, "a@b");
  // With no username in the names, the profile id stands in as the only one. The full name is
  // present but empty, and is taken as given instead of being derived from the id.
  auto bare = parse_profile(Json::parse(R"({"profiles":[{"id":"~Zed_Q2","content":{"names":[{"fullname":""}]}}]})"));
  EXPECT_EQ(bare->usernames, (std::vector<std::string>{"~Zed_Q2"}));
  EXPECT_EQ(bare->name, "");
  // The readable form drops the leading "~" and the trailing digits and turns underscores into
  // spaces. Runs collapse to one space, and a digit inside a name also becomes a space, so
  // "~Ab3c_Efg1" reads "Ab c Efg".
  EXPECT_EQ(profile_display_name("~Abc_D_Efg1"), "Abc D Efg");
  EXPECT_EQ(profile_display_name("~Abc__Efg12"), "Abc Efg");
  EXPECT_EQ(profile_display_name("~Ab3c_Efg1"), "Ab c Efg");
  EXPECT_EQ(profile_display_name("~"), "");
}

TEST(OpenReviewTokens, StoredSessionFormRoundTripsAndNeedsItsKeys) {
  Session s{"tok", "~A1", {"~A1", "~A2"}, "A", "a@b", 1234};
  std::string text = session_to_json(s);
  // The exact text is compared because this is the stored form: a renamed key would leave sessions
  // that were already saved unreadable.
  EXPECT_EQ(text, R"({"token":"tok","profileId":"~A1","usernames":["~A1","~A2"],"name":"A","email":"a@b","expiresAtMs":1234})");
  auto back = session_from_json(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->usernames, s.usernames);
  // Token, profile id and expiry suffice; the missing list reads as empty and the unknown key is
  // ignored.
  auto minimal = session_from_json(R"({"token":"t","profileId":"~A1","expiresAtMs":5,"extra":1})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_TRUE(minimal->usernames.empty());
  // An array is read by position, in the order of the session's fields, so reordering those fields
  // would change what such a text means.
  auto positional = session_from_json(R"(["t","~A1",["~A1"],"A","e",5])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->expires_at_ms, 5);
  EXPECT_FALSE(session_from_json(R"({"token":"t","profileId":"~A1"})").has_value());
  // A key given twice refuses the whole text, rather than letting the first or the last value win.
  EXPECT_FALSE(session_from_json(R"({"token":"t","token":"u","profileId":"~A1","expiresAtMs":5})").has_value());
}

TEST(OpenReviewLimiter, FourAtOnceThenOneEvery500msWhateverTheCallers) {
  OpenReviewTestClock clock;
  Limiter limiter(std::chrono::milliseconds(500), 4);
  std::vector<std::thread> callers;
  // Ten threads compete for the limiter, so which caller gets which slot is open; only the set of
  // wake times is fixed, hence the sort before comparing.
  for (int i = 0; i < 10; ++i) callers.emplace_back([&] { limiter.until_ready(clock); });
  for (auto& t : callers) t.join();
  auto wakes = clock.wake_times();
  std::sort(wakes.begin(), wakes.end());
  // Four went at once without waiting; the other six wait for their cells.
  EXPECT_EQ(wakes, (std::vector<std::int64_t>{500, 1000, 1500, 2000, 2500, 3000}));
  // After a quiet spell the burst is back.
  clock.advance(std::chrono::seconds(10));
  clock.clear();
  // Ten seconds are more than enough to restore the burst: four slots of 500 ms need two. The
  // fifth call then waits exactly one slot.
  for (int i = 0; i < 4; ++i) limiter.until_ready(clock);
  EXPECT_TRUE(clock.waits().empty());
  limiter.until_ready(clock);
  EXPECT_EQ(clock.waits(), (std::vector<std::int64_t>{500}));
}

// The answer stays 429, so the client sends the first request and two repeats, then reports the
// last error. The pauses double from 2000 to 4000 ms because no retry-after is given.
TEST_F(OpenReviewApi, RateLimitedAnswersAreRepeatedTwiceWithGrowingPauses) {
  fake.api2.respond("GET", "/x", FakeOpenReview::error(429, "", "slow"));
  auto r = get_with_timeout(std::nullopt, "/x", ApiVersion::V2, AuthMode::Anonymous);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ApiErrorCode::RateLimited);
  EXPECT_EQ(r.error().status, 429);
  EXPECT_EQ(r.error().retry_after_secs, std::nullopt);
  EXPECT_EQ(fake.api2.count("GET", "/x"), 3u);
  // The limiter's burst covers the three requests; only the pauses wait.
  EXPECT_EQ(clock.waits(), (std::vector<std::int64_t>{2000, 4000}));
}

TEST_F(OpenReviewApi, RetryAfterSetsThePauseUpToThirtySeconds) {
  // The first 503 asks for 120 seconds and is cut to 30,000 ms, the 429 asks for 0 and is repeated
  // at once, and the last 503 ends the call. The error still reports the uncut 120.
  fake.api2.respond_sequence("GET", "/x", {FakeOpenReview::error(503, "", "", "120"), FakeOpenReview::error(429, "", "", "0"),
                                           FakeOpenReview::error(503, "", "", "120")});
  auto r = get_with_timeout(std::nullopt, "/x", ApiVersion::V2, AuthMode::Anonymous);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ApiErrorCode::Server);
  EXPECT_EQ(r.error().retry_after_secs, 120u);
  EXPECT_EQ(clock.waits(), (std::vector<std::int64_t>{30000}));  // the 0 is no pause at all

  clock.clear();
  // A 502 is repeated as well. The content type comes back in lower case, and the length 2 is that
  // of the body "ok".
  fake.api2.respond_sequence("GET", "/y", {{502, "", "text/plain"}, {200, "ok", "Application/JSON; Charset=UTF-8"}});
  auto ok = get_with_timeout(std::nullopt, "/y", ApiVersion::V2, AuthMode::Anonymous);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(ok->content_type, "application/json; charset=utf-8");
  EXPECT_EQ(ok->content_length, 2u);

  // A 500 counts as final, unlike 502 and 503: one request and no repeat. V1 requests go to the
  // other fake server.
  fake.api1.respond("GET", "/z", {500, "{}", "application/json"});
  auto server = get_with_timeout(std::nullopt, "/z", ApiVersion::V1, AuthMode::Anonymous);
  EXPECT_EQ(server.error().message, "OpenReview had a problem (HTTP 500). Try again later.");
  EXPECT_EQ(fake.api1.count("GET", "/z"), 1u);
}

TEST_F(OpenReviewApi, ARefusedTokenIsRenewedOnceAndTheRequestRepeated) {
  // With 48 hours left the session is far above the 24-hour mark at which it would be renewed
  // anyway, so only the server's refusal can start the renewal.
  set_session(session("old", now_ms() + 48 * kHour));
  std::atomic<int> renewals{0};
  register_renewer([&]() -> std::optional<Session> {
    ++renewals;
    return session("new", now_ms() + 48 * kHour);
  });
  // The answer depends on the header, so the call can succeed only if the repeated request really
  // carries the renewed token.
  fake.api2.on("GET", "/x", [](const FakeHttpServer::Request& r) {
    if (r.header("authorization") == "Bearer new") return FakeHttpServer::json(R"({"ok":true})");
    return FakeOpenReview::error(401, "TokenExpiredError", "expired");
  });
  auto r = get_json("/x", AuthMode::Required, ApiVersion::V2);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(peek_session()->token, "new");

  // A renewal that brings no other token ends the call with the ended-session text.
  fake.api2.on("GET", "/always", [](const FakeHttpServer::Request&) { return FakeOpenReview::error(401, "", ""); });
  // The stored token is already "new" and the renewer brings "new" again. Repeating with the same
  // token could only fail again, so the client gives up after one request.
  auto refused = get_json("/always", AuthMode::IfSignedIn, ApiVersion::V2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ApiErrorCode::SigninRequired);
  EXPECT_EQ(refused.error().status, 401);
  EXPECT_EQ(refused.error().message, "Your OpenReview session ended. Sign in again under Settings → OpenReview.");
  EXPECT_EQ(fake.api2.count("GET", "/always"), 1u);  // the renewal brought the same token back
}

// Since no token was sent, a 401 says nothing about the stored one: the text asks to sign in
// rather than calling the session ended, and the session stays usable.
TEST_F(OpenReviewApi, AnonymousRequestsNeverTouchTheSession) {
  set_session(session("tok", now_ms() + 48 * kHour));
  fake.api2.respond("GET", "/x", FakeOpenReview::error(401, "", ""));
  auto r = get_with_timeout(std::nullopt, "/x", ApiVersion::V2, AuthMode::Anonymous);
  EXPECT_EQ(r.error().message, "OpenReview needs you to sign in. Sign in under Settings → OpenReview.");
  EXPECT_EQ(fake.api2.requests().back().header("authorization"), "");
  EXPECT_EQ(fake.api2.count("GET", "/x"), 1u);
  EXPECT_TRUE(session_usable());

  // IfSignedIn carries the token; Required without a session sends nothing.
  fake.api2.respond("GET", "/y", FakeHttpServer::json("{}"));
  ASSERT_TRUE(get_json("/y", AuthMode::IfSignedIn, ApiVersion::V2).has_value());
  EXPECT_EQ(fake.api2.requests().back().header("authorization"), "Bearer tok");
  set_session(std::nullopt);
  // Required fails before any request is sent, which the status 0 and the unchanged request count
  // show.
  auto none = get_json("/y", AuthMode::Required, ApiVersion::V2);
  EXPECT_EQ(none.error().code, ApiErrorCode::SigninRequired);
  EXPECT_EQ(none.error().status, 0);
  EXPECT_EQ(fake.api2.count("GET", "/y"), 1u);
}

TEST_F(OpenReviewApi, UnreadableAnswersAndTimeOutsAreNetworkErrors) {
  // The same empty 200 answer is an error for the JSON call, which must parse it, and an ordinary
  // empty body for the plain one.
  fake.api2.respond("GET", "/empty", {200, "", "application/json"});
  auto empty = get_json("/empty", AuthMode::Anonymous, ApiVersion::V2);
  EXPECT_TRUE(empty.error().message.starts_with("OpenReview sent something unreadable: ")) << empty.error().message;
  EXPECT_EQ(get_with_timeout(std::nullopt, "/empty", ApiVersion::V2, AuthMode::Anonymous)->body, "");

  // The time limit is a setting: a hanging server fails in a fraction of a second.
  set_request_timeout(std::chrono::milliseconds(200));
  FakeHttpServer::Response slow = FakeHttpServer::json("{}");
  slow.delay_ms = 1500;
  fake.api2.respond("GET", "/slow", slow);
  fake.api2.respond("POST", "/slow", slow);
  auto get = get_json("/slow", AuthMode::Anonymous, ApiVersion::V2);
  EXPECT_TRUE(get.error().message.starts_with("Couldn't reach OpenReview: ")) << get.error().message;
  // A timed-out POST has its own text and is not sent again, since the server may already have
  // acted on the first one.
  auto post = post_json("/slow", Json::object(), ApiVersion::V2, AuthMode::Anonymous);
  EXPECT_EQ(post.error().message, "OpenReview didn't answer in time.");
  EXPECT_EQ(fake.api2.count("POST", "/slow"), 1u);
}

TEST_F(OpenReviewApi, PostSendsJsonOnceAndMarksARefusedToken) {
  set_session(session("tok", now_ms() + 48 * kHour));
  fake.api2.respond("POST", "/blank", {200, "  \n", "application/json"});
  // A body of blanks only is a success with a null value, so callers must be ready for null after
  // a POST.
  auto blank = post_json("/blank", Json{{"b", 1}, {"a", 2}}, ApiVersion::V2, AuthMode::IfSignedIn);
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->is_null());
  auto req = fake.api2.requests().back();
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(Json::parse(req.body), (Json{{"b", 1}, {"a", 2}}));

  // The 503 that a GET would repeat is final for a POST: one request arrives.
  fake.api2.respond("POST", "/refuse", FakeOpenReview::error(503, "", ""));
  EXPECT_EQ(post_json("/refuse", Json::object(), ApiVersion::V2, AuthMode::IfSignedIn).error().code, ApiErrorCode::Server);
  EXPECT_EQ(fake.api2.count("POST", "/refuse"), 1u);
  fake.api2.respond("POST", "/refuse", FakeOpenReview::error(401, "", ""));
  EXPECT_EQ(post_json("/refuse", Json::object(), ApiVersion::V2, AuthMode::IfSignedIn).error().code,
            ApiErrorCode::SigninRequired);
  // A refused token is marked by setting its expiry to 0; the session itself stays in the slot,
  // where a renewal can replace it.
  EXPECT_EQ(peek_session()->expires_at_ms, 0);
}

// The renewer always fails here, so each count shows an attempt and not a change of session. A
// failed renewal does not cost the user a token that is still valid.
TEST_F(OpenReviewApi, RenewalRunsUnder24HoursAndAtMostOncePer10Minutes) {
  std::atomic<int> renewals{0};
  register_renewer([&]() -> std::optional<Session> {
    ++renewals;
    return std::nullopt;
  });
  set_session(session("tok", now_ms() + 24 * kHour));
  EXPECT_TRUE(current_session().has_value());
  EXPECT_EQ(renewals, 0);  // exactly 24 hours left: comfortable

  // One millisecond below 24 hours is enough to try. The next attempt is refused 5 minutes later
  // but allowed after 5 + 6 = 11 minutes.
  set_session(session("tok", now_ms() + 24 * kHour - 1));
  EXPECT_EQ(current_session()->token, "tok");
  EXPECT_EQ(renewals, 1);
  clock.advance(std::chrono::minutes(5));
  EXPECT_TRUE(current_session().has_value());
  EXPECT_EQ(renewals, 1);
  clock.advance(std::chrono::minutes(6));
  EXPECT_TRUE(current_session().has_value());
  EXPECT_EQ(renewals, 2);

  // Refused: none until a renewal succeeds; storing a session allows the next attempt at once.
  mark_refused("other");
  // A refusal counts only if it names the stored token, so a late answer to an older token cannot
  // spoil a newer session.
  EXPECT_TRUE(session_usable());
  mark_refused("tok");
  EXPECT_FALSE(current_session().has_value());
  // The session arrives already expired, so it can only be renewed. The count reaches 3 without
  // the clock moving, because storing a session lifts the 10-minute wait.
  set_session(session("tok2", 0));
  EXPECT_FALSE(current_session().has_value());
  EXPECT_EQ(renewals, 3);
  EXPECT_EQ(peek_session()->token, "tok2");  // it stays in the slot
}

TEST_F(OpenReviewApi, ConcurrentCallersShareOneRenewal) {
  std::atomic<int> renewals{0};
  register_renewer([&]() -> std::optional<Session> {
    ++renewals;
    // The pause keeps the first renewal running long enough for the other callers to arrive while
    // it is under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return session("fresh", now_ms() + 72 * kHour);
  });
  // Already expired by a millisecond, so no caller can make do with the old token; each must end
  // up with the renewed one.
  set_session(session("stale", now_ms() - 1));
  std::vector<std::thread> callers;
  std::atomic<int> fresh{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      if (auto s = current_session(); s && s->token == "fresh") ++fresh;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(fresh, 6);
}

TEST_F(OpenReviewApi, TheStoredSessionLoadsOnceAndASignInDuringTheLoadWins) {
  std::atomic<int> loads{0};
  register_loader([&]() -> std::optional<Session> {
    ++loads;
    // Stands for a user who signs in while the stored session is still being read: the loader's
    // own return value must not overwrite that newer session.
    set_session(session("signed-in-meanwhile", now_ms() + 48 * kHour));
    return session("stored", now_ms() + 48 * kHour);
  });
  // Anonymous never waits for the load.
  EXPECT_EQ(*token_for(AuthMode::Anonymous), std::nullopt);
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(current_session()->token, "signed-in-meanwhile");
  set_session(std::nullopt);
  EXPECT_FALSE(current_session().has_value());  // not loaded again after a sign-out
  EXPECT_EQ(loads, 1);
}

TEST_F(OpenReviewApi, CompleteSessionReadsTheProfileOrFallsBackToTheHint) {
  // The profile request succeeds first, so the name, email and id come from the server and
  // "~Hint1" is not used; the expiry comes from the token itself.
  fake.token_exp_secs = 1'900'000'000;
  auto s = complete_session(FakeOpenReview::jwt(1'900'000'000), "~Hint1");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->profile_id, "~Ada_Lovelace1");
  EXPECT_EQ(s->name, "Ada Lovelace");
  EXPECT_EQ(s->email, "ada@uni.example");
  EXPECT_EQ(s->expires_at_ms, 1'900'000'000'000);
  EXPECT_EQ(fake.api2.requests().back().header("authorization"), "Bearer " + FakeOpenReview::jwt(1'900'000'000));

  // When the profile request fails, the hint serves as id, as only username and, in readable form,
  // as name. A token without a readable expiry gets a fixed life of 604,740,000 ms from now.
  fake.profile_status = 500;
  auto fallback = complete_session("no-exp-token", "~Grace_Hopper2");
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->profile_id, "~Grace_Hopper2");
  EXPECT_EQ(fallback->usernames, (std::vector<std::string>{"~Grace_Hopper2"}));
  EXPECT_EQ(fallback->name, "Grace Hopper");
  EXPECT_EQ(fallback->email, "");
  EXPECT_EQ(fallback->expires_at_ms, now_ms() + 604'740'000);
  // The profile request still fails and there is no hint either, so no id can be had and the
  // session is refused.
  auto none = complete_session("t", "");
  EXPECT_EQ(none.error().message, "OpenReview signed you in but sent no profile.");
}

}  // namespace
}  // namespace paperloom_core::fetch::openreview_api
