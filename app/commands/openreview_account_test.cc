/*
 * Drives the OpenReview account commands by name against a fake site and a test clock, then checks
 * the replies, the requests sent, the stored entries, the session events and the log. The first
 * fixture swaps in an in-memory keychain that can fail or hang; the second works on the real one
 * and needs a desktop session. Session state is process-wide, so both fixtures reset it around a
 * test, and a reset followed by install stands for a restart of the program. api::current_session
 * may renew the session, while api::peek_session shows what is in memory.
 */
#include "app/openreview/account.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/keychain/secret_store.h"
#include "testing/fake_openreview.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::commands::openreview_account {
namespace {

using paperloom_testing::FakeOpenReview;
using paperloom_testing::OpenReviewTestClock;
using testing::call;
using testing::error_text;

constexpr std::string_view kSessionKey = secret_store::kOpenReviewSessionKey;
constexpr std::string_view kPasswordKey = secret_store::kOpenReviewPasswordKey;
// In milliseconds, like the session expiry. A session with one hour left is still valid but
// already due for renewal, which is the situation most renewal tests need.
constexpr std::int64_t kHour = 3'600'000;

// A keychain in memory that can be told to fail or to hang.
struct MemoryKeychain {
  std::mutex mu;
  std::condition_variable released;
  std::map<std::string, std::string> items;
  bool fail_writes = false;
  bool fail_deletes = false;
  bool hang = false;

  // The caller must hold mu through this lock. The wait gives it up while blocked, so the test can
  // still read items or call release(), and it returns at once when hang is false.
  void wait_if_hanging(std::unique_lock<std::mutex>& lock) {
    released.wait(lock, [&] { return !hang; });
  }
  // Wakes all waiters, since more than one operation can be parked: a remembered sign-in stores
  // both a session and a password.
  void release() {
    std::lock_guard lock(mu);
    hang = false;
    released.notify_all();
  }
  // get and put are the test's own way in. They ignore hang and the failure flags, so entries can
  // be planted or inspected whatever the app's side is going through.
  std::optional<std::string> get(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = items.find(key);
    return it == items.end() ? std::nullopt : std::optional(it->second);
  }
  void put(const std::string& key, std::string value) {
    std::lock_guard lock(mu);
    items[key] = std::move(value);
  }
  // Each operation keeps its own shared_ptr, so a call the app has given up waiting for still has
  // a live keychain to finish on, even after the fixture is gone. self must own this same object.
  SecretOps ops(const std::shared_ptr<MemoryKeychain>& self) {
    SecretOps o;
    o.get = [self](const std::string& key) -> std::expected<std::optional<std::string>, std::string> {
      std::unique_lock lock(self->mu);
      self->wait_if_hanging(lock);
      auto it = self->items.find(key);
      // A missing key is a success with an empty optional; the error side is kept for a store that
      // does not work.
      if (it == self->items.end()) return std::optional<std::string>();
      return std::optional(it->second);
    };
    o.set = [self](const std::string& key, const std::string& value) -> std::expected<void, std::string> {
      std::unique_lock lock(self->mu);
      self->wait_if_hanging(lock);
      // A store whose error text echoes what it was given: that must not reach a log.
      if (self->fail_writes) return std::unexpected("keychain write failed: could not store " + value);
      self->items[key] = value;
      return {};
    };
    o.remove = [self](const std::string& key) -> std::expected<void, std::string> {
      std::unique_lock lock(self->mu);
      self->wait_if_hanging(lock);
      if (self->fail_deletes) return std::unexpected(std::string("keychain delete failed: locked"));
      // Erasing a key that is not there succeeds too, which lets a second sign-out go through.
      self->items.erase(key);
      return {};
    };
    return o;
  }
};

class OpenReviewAccountTest : public ::testing::Test {
 protected:
  OpenReviewTestClock clock;
  FakeOpenReview fake;
  std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
  std::shared_ptr<paperloom_testing::RecordingSink> sink = paperloom_testing::recording_sink();
  paperloom_testing::LogCapture logs;
  paperloom_testing::TempDir config;
  CommandContext ctx;
  std::vector<std::string> answers;  // every answer and error text, to look for secrets in

  // The resets come first because the hooks set below have to survive them. ctx.events and
  // install() share one sink, so events from commands and from background renewal end up in one
  // ordered list.
  void SetUp() override {
    api::reset_for_tests();
    reset_for_tests();
    set_secret_ops_for_tests(keychain->ops(keychain));
    install(sink);
    ctx.events = sink;
    ctx.paths.config_dir = config.path();
  }
  // release() comes first so that no operation stays blocked on the fake keychain. The
  // eight-second limit is put back because one test shortens it for the whole process.
  void TearDown() override {
    keychain->release();
    set_secret_ops_for_tests(std::nullopt);
    set_keychain_limit_for_tests(std::chrono::seconds(8));
    api::reset_for_tests();
    reset_for_tests();
  }
  // Commands go through here rather than through call(), so that expect_nowhere can later search
  // each answer and error text.
  Result<Json> run(std::string_view name, const Json& args = Json::object()) {
    auto r = call(ctx, name, args);
    answers.push_back(r ? r->dump() : error_text(r));
    return r;
  }
  // The e-mail is sent with a blank on either side, so every sign-in also exercises trimming. An
  // empty password means the fake site's correct one; a test that really wants an empty password
  // has to use run(). On failure it returns a null Json, so the test reports the error without
  // reading a missing value.
  Json sign_in(bool remember, std::string password = "") {
    auto r = run("openreview_sign_in", {{"email", " " + fake.email + " "},
                                        {"password", password.empty() ? fake.password : password},
                                        {"rememberPassword", remember}});
    EXPECT_TRUE(r.has_value()) << error_text(r);
    return r ? *r : Json();
  }
  // The name and e-mail differ from those the fake site reports, so a test can tell a session
  // loaded from the keychain from one obtained by signing in.
  api::Session stored_session(std::string token, std::int64_t expires) {
    return api::Session{std::move(token), fake.profile_id, {fake.profile_id}, "Ada", "stored@example.org", expires};
  }
  // Writes the entry in the same JSON form the app stores, so a renewal can read it as a
  // remembered password.
  void store_password(const std::string& email, const std::string& password) {
    keychain->put(std::string(kPasswordKey), Json{{"email", email}, {"password", password}}.dump());
  }
  // The states announced to the page, oldest first. An empty list means the session changed
  // without bothering the user.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& p : sink->payloads("openreview:session")) out.push_back(p["state"].get<std::string>());
    return out;
  }
  // Nothing the user can see or the log keeps holds `secret`.
  void expect_nowhere(const std::string& secret) {
    // The keychain is left out on purpose, as it is where the secret belongs. The secret must not
    // be empty: find() matches empty text at position 0, which would fail every check.
    for (const auto& rec : logs.records()) {
      EXPECT_EQ(rec.message.find(secret), std::string::npos) << rec.message;
      for (const auto& [k, v] : rec.fields) EXPECT_EQ(v.find(secret), std::string::npos) << k << "=" << v;
    }
    for (const auto& e : sink->events()) EXPECT_EQ(e.payload.dump().find(secret), std::string::npos) << e.name;
    for (const auto& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << a;
  }
};

TEST_F(OpenReviewAccountTest, SignInWithoutASecondFactorStoresTheSessionAndRemembersThePassword) {
  Json reply = sign_in(true);
  ASSERT_EQ(reply["kind"], "signedIn") << reply.dump();
  // Comparing the dumps pins the order of the keys as well as their values. The e-mail is the one
  // from the profile, not the address typed at sign-in, and the token's expiry in seconds is
  // multiplied by 1000.
  EXPECT_EQ(reply["account"].dump(),
            Json({{"profileId", "~Ada_Lovelace1"}, {"name", "Ada Lovelace"}, {"email", "ada@uni.example"},
                  {"usernames", {"~Ada_Lovelace1"}}, {"expiresAtMs", fake.token_exp_secs * 1000}, {"expired", false},
                  {"remembered", true}, {"passwordRemembered", true}})
                .dump());
  auto login = fake.requests_to(fake.api2, "/login");
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(login[0].body, R"({"expiresIn":604800,"id":"ada@example.org","password":"correct horse"})");
  EXPECT_EQ(login[0].header("authorization"), "");
  auto stored = api::session_from_json(*keychain->get(std::string(kSessionKey)));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->token, fake.issued_tokens().back());
  // Memory and keychain must hold the same token, or a restart would bring back a different
  // session.
  EXPECT_EQ(api::peek_session()->token, stored->token);
  // The e-mail as typed, untrimmed.
  EXPECT_EQ(*keychain->get(std::string(kPasswordKey)), R"({"email":" ada@example.org ","password":"correct horse"})");

  // Without the remember choice the remembered password goes.
  Json again = sign_in(false);
  EXPECT_EQ(again["account"]["passwordRemembered"], false);
  EXPECT_FALSE(keychain->get(std::string(kPasswordKey)).has_value());
  EXPECT_TRUE(sink->events().empty());  // a sign-in answers for itself
  expect_nowhere(fake.password);
}

TEST_F(OpenReviewAccountTest, BlankCredentialsSendNothingAndRefusalsComeBackAsFailed) {
  // An e-mail of blanks counts as empty, whereas a password is refused only when it has no
  // characters at all. run() is used directly because sign_in() would replace the empty password.
  for (auto [email, password] : std::vector<std::pair<std::string, std::string>>{{"  \t", "x"}, {"a@b", ""}}) {
    auto r = run("openreview_sign_in", {{"email", email}, {"password", password}, {"rememberPassword", false}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->dump(), R"({"kind":"failed","error":{"code":"invalid","message":"Enter your OpenReview email and password.","status":0,"retryAfterSecs":null}})");
  }
  EXPECT_EQ(fake.api2.count("POST", "/login"), 0u);
  // A password of one blank is sent as it is, and the refusal is the site's.
  Json wrong = sign_in(true, " ");
  EXPECT_EQ(fake.requests_to(fake.api2, "/login").back().body, R"({"expiresIn":604800,"id":"ada@example.org","password":" "})");
  EXPECT_EQ(wrong["kind"], "failed");
  EXPECT_EQ(wrong["error"]["code"], "invalid");
  EXPECT_EQ(wrong["error"]["message"], "Invalid username or password");
  // Although remembering was asked for, a refused sign-in leaves neither a session nor a keychain
  // entry.
  EXPECT_FALSE(api::peek_session().has_value());
  EXPECT_TRUE(keychain->items.empty());
}

TEST_F(OpenReviewAccountTest, SecondFactorMethodsTheAppCanEnterAreOffered) {
  struct Case {
    std::vector<std::string> offered;
    std::optional<std::string> preferred;
    std::string reply;
  };
  // The passkey is dropped from the methods on offer. In the second case it was also the preferred
  // one, so preferred becomes null; in the third nothing remains, and the reply carries no pending
  // token because there is no step to continue with.
  const std::vector<Case> cases = {
      {{"totp", "emailOtp"}, "totp", R"({"kind":"mfaRequired","pendingToken":"pending-1","methods":["totp","emailOtp"],"preferred":"totp"})"},
      {{"passkey", "emailOtp"}, "passkey", R"({"kind":"mfaRequired","pendingToken":"pending-2","methods":["emailOtp"],"preferred":null})"},
      {{"passkey"}, std::nullopt, R"({"kind":"passkeyOnly"})"},
  };
  for (const auto& c : cases) {
    fake.mfa_methods = c.offered;
    fake.preferred_method = c.preferred;
    EXPECT_EQ(sign_in(false).dump(), c.reply);
  }
  // A pending second factor is not a session: nothing is installed until a code is accepted.
  EXPECT_FALSE(api::peek_session().has_value());
  expect_nowhere(fake.password);
}

TEST_F(OpenReviewAccountTest, AVerificationKeepsTheRememberChoiceForTenMinutes) {
  fake.mfa_methods = {"emailOtp"};
  ASSERT_EQ(sign_in(true)["pendingToken"], "pending-1");
  ASSERT_TRUE(run("openreview_mfa_send_code", {{"pendingToken", "pending-1"}}).has_value());
  // The page sent just the token; the method in this request comes from what the app kept about
  // the pending sign-in.
  EXPECT_EQ(fake.requests_to(fake.api2, "/mfa/challenge").back().body, R"({"method":"emailOtp","mfaPendingToken":"pending-1"})");

  // A wrong code must not use up the pending sign-in: the same token succeeds below, nine minutes
  // later, and the password is still there to be remembered.
  auto wrong = run("openreview_mfa_verify", {{"pendingToken", "pending-1"}, {"method", "emailOtp"}, {"code", "000000"}});
  EXPECT_EQ((*wrong)["kind"], "failed");
  clock.advance(std::chrono::minutes(9));
  // The blanks around the code are trimmed before it is sent, as the request body below shows.
  auto right = run("openreview_mfa_verify", {{"pendingToken", "pending-1"}, {"method", "emailOtp"}, {"code", " 123456 "}});
  ASSERT_EQ((*right)["kind"], "signedIn") << right->dump();
  EXPECT_EQ(fake.requests_to(fake.api2, "/mfa/verify").back().body,
            R"({"code":"123456","method":"emailOtp","mfaPendingToken":"pending-1"})");
  EXPECT_EQ((*right)["account"]["passwordRemembered"], true);
  EXPECT_TRUE(keychain->get(std::string(kPasswordKey)).has_value());

  // Ten minutes after the first step the password is no longer in memory.
  ASSERT_EQ(sign_in(true)["pendingToken"], "pending-2");
  // Exactly 600 seconds, so this tests the boundary: at ten minutes the password is already gone.
  // The sign-in itself still succeeds, since the site accepts the code, but there is nothing left
  // to remember, and the entry saved by the first half of the test is gone as well.
  clock.advance(std::chrono::seconds(600));
  auto late = run("openreview_mfa_verify", {{"pendingToken", "pending-2"}, {"method", "totp"}, {"code", "123456"}});
  ASSERT_EQ((*late)["kind"], "signedIn");
  EXPECT_EQ((*late)["account"]["passwordRemembered"], false);
  EXPECT_FALSE(keychain->get(std::string(kPasswordKey)).has_value());
  expect_nowhere(fake.password);
}

TEST_F(OpenReviewAccountTest, ANewChallengeMovesThePendingSignIn) {
  fake.mfa_methods = {"totp"};
  ASSERT_EQ(sign_in(true)["pendingToken"], "pending-1");
  // Replaces the fake's verification: the site answers a code with a further challenge under a new
  // token instead of a session.
  fake.api2.on("POST", "/mfa/verify", [](const FakeOpenReview::Request&) {
    return paperloom_testing::FakeHttpServer::json(R"({"mfaPending":true,"mfaPendingToken":"pending-9","mfaMethods":["totp"]})");
  });
  auto again = run("openreview_mfa_verify", {{"pendingToken", "pending-1"}, {"method", "totp"}, {"code", "1"}});
  EXPECT_EQ(again->dump(), R"({"kind":"mfaRequired","pendingToken":"pending-9","methods":["totp"],"preferred":null})");
  // The kept e-mail and password have moved to the new token, so nothing may remain under the old
  // one. Without the move, finishing the second challenge would lose the remember choice.
  EXPECT_FALSE(pending_take("pending-1").has_value());
  auto moved = pending_take("pending-9");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->email, "ada@example.org");
  EXPECT_TRUE(moved->password.has_value());

  // The "12" comes back as retryAfterSecs in the error text, which is how the page learns how long
  // to wait.
  fake.api2.respond("POST", "/mfa/challenge", FakeOpenReview::error(429, "", "", "12"));
  auto refused = run("openreview_mfa_send_code", {{"pendingToken", "pending-9"}});
  EXPECT_EQ(error_text(refused), R"({"code":"rate-limited","message":"OpenReview is limiting requests right now. Try again in a minute.","status":429,"retryAfterSecs":12})");
}

TEST_F(OpenReviewAccountTest, RenewalAsksForARefreshedTokenFirst) {
  // With one hour left the session is due for renewal but still valid, so its token can be used to
  // ask for a new one.
  keychain->put(std::string(kSessionKey), api::session_to_json(stored_session("old", api::now_ms() + kHour)));
  store_password(fake.email, fake.password);
  // Seven days from now, in seconds: 7 * 24 * 3600 = 604800. This is later than the stored expiry,
  // so the refresh counts as a success.
  fake.refresh_exp_secs = api::now_ms() / 1000 + 7 * 24 * 3600;
  auto s = api::current_session();
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->token, "old");
  EXPECT_EQ(s->expires_at_ms, *fake.refresh_exp_secs * 1000);
  EXPECT_EQ(fake.requests_to(fake.api2, "/refreshToken").back().header("authorization"), "Bearer old");
  // The remembered password is available yet unused, because the refresh was enough. A silent
  // success announces no state either.
  EXPECT_EQ(fake.api2.count("POST", "/login"), 0u);
  EXPECT_EQ(api::session_from_json(*keychain->get(std::string(kSessionKey)))->token, s->token);
  EXPECT_TRUE(states().empty());
}

TEST_F(OpenReviewAccountTest, RenewalFallsBackToTheRememberedPassword) {
  // A refresh that does not move the expiry forward counts as failed.
  const std::int64_t expiry = api::now_ms() + kHour;
  keychain->put(std::string(kSessionKey), api::session_to_json(stored_session("old", expiry)));
  // Whole-second division rounds down, so the refreshed token ends at the stored expiry or up to
  // 999 ms before it, and in neither case later.
  fake.refresh_exp_secs = expiry / 1000;
  // The entry holds the e-mail with a leading blank, as a real sign-in may store it; the login
  // request must still go out trimmed.
  store_password(" " + fake.email, fake.password);
  auto s = api::current_session();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->token, fake.issued_tokens().back());
  EXPECT_EQ(fake.requests_to(fake.api2, "/login").back().body,
            R"({"expiresIn":604800,"id":"ada@example.org","password":"correct horse"})");
  EXPECT_TRUE(states().empty());
  expect_nowhere(fake.password);
}

// Each case makes the remembered sign-in fail in a different way. Refusals 400 and 403 remove the
// stored password, so it is not tried again; 503 and 429 say nothing about the password, so it
// stays.
TEST_F(OpenReviewAccountTest, AFinalRefusalForgetsThePasswordAndPassingTroubleKeepsIt) {
  struct Case {
    FakeOpenReview::Response login;
    bool kept;
  };
  const std::vector<Case> cases = {
      {FakeOpenReview::error(400, "InvalidCredentialsError", "bad"), false},  // "invalid"
      {FakeOpenReview::error(403, "ForbiddenError", "locked"), false},       // "signin-required": refused all the same
      {FakeOpenReview::error(503, "", ""), true},
      {FakeOpenReview::error(429, "", ""), true},
  };
  // The log is not cleared between cases, so the expected number of warnings grows by one with
  // each.
  std::size_t tried = 0;
  for (const auto& c : cases) {
    ++tried;
    // Starts each case afresh. The clock stands still in this loop, so without the reset the limit
    // of one attempt per ten minutes would suppress the later renewals, and the session in memory
    // would be used in place of the stored one.
    api::reset_for_tests();
    install(sink);
    sink->clear();
    keychain->put(std::string(kSessionKey), api::session_to_json(stored_session("old", api::now_ms() + kHour)));
    store_password(fake.email, "secret-pass-42");
    fake.api2.respond("POST", "/login", c.login);
    auto s = api::current_session();
    // The stored session still works for its last hour.
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->token, "old");
    EXPECT_EQ(keychain->get(std::string(kPasswordKey)).has_value(), c.kept) << c.login.status;
    EXPECT_EQ(states(), std::vector<std::string>{"expiring"});
    EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "openreview: renewing with the saved password failed"), tried);
  }
  expect_nowhere("secret-pass-42");
}

TEST_F(OpenReviewAccountTest, RenewalStatesNeedsCodeExpiredAndExpiring) {
  // A second factor on the remembered sign-in: nothing installed, the user is asked.
  keychain->put(std::string(kSessionKey), api::session_to_json(stored_session("old", api::now_ms() - 1)));
  store_password(fake.email, fake.password);
  fake.mfa_methods = {"totp"};
  EXPECT_FALSE(api::current_session().has_value());
  EXPECT_EQ(states(), std::vector<std::string>{"needs-code"});
  // The expired session stays visible to peek_session, so the account can still be shown while the
  // code is awaited.
  EXPECT_EQ(api::peek_session()->token, "old");
  EXPECT_EQ(fake.api2.count("POST", "/refreshToken"), 0u);  // an expired session is not refreshed

  // Nothing stored at all: "expired".
  sink->clear();
  keychain->items.clear();
  // Puts a session in memory only. The keychain is empty, so there is no password to renew with:
  // "expired" is announced although the session is still returned for its last hour.
  api::set_session(stored_session("s", api::now_ms() + kHour));
  EXPECT_TRUE(api::current_session().has_value());
  EXPECT_EQ(states(), std::vector<std::string>{"expired"});
  // At most one attempt per ten minutes.
  EXPECT_TRUE(api::current_session().has_value());
  // The second call inside the ten minutes returns the session again but makes no new attempt, so
  // no second event follows.
  EXPECT_EQ(states().size(), 1u);
}

TEST_F(OpenReviewAccountTest, AKeychainThatHangsCostsEightSecondsAStepAndNeverTheSignIn) {
  // A short limit stands in for the eight seconds, so the test does not wait through them for each
  // keychain step.
  set_keychain_limit_for_tests(std::chrono::milliseconds(150));
  keychain->hang = true;
  Json reply = sign_in(true);
  ASSERT_EQ(reply["kind"], "signedIn");
  // Both writes run into the limit, and each is reported by a false flag and a single warning. The
  // sign-in still counts, as the session works from memory until the program ends.
  EXPECT_EQ(reply["account"]["remembered"], false);
  EXPECT_EQ(reply["account"]["passwordRemembered"], false);
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "openreview: session not saved to the keychain; kept for this run only"), 1u);
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "openreview: couldn't remember the password in the keychain"), 1u);
  EXPECT_TRUE(api::session_usable());
  keychain->release();

  // A store that fails and names what it was given: the log keeps only the fixed text.
  keychain->fail_writes = true;
  // The fake store's error text contains the value it was given, here including the password. If
  // that text were logged or returned, the search below would find it.
  sign_in(true, "");
  expect_nowhere(fake.password);
}

TEST_F(OpenReviewAccountTest, AccountAndSignOut) {
  EXPECT_EQ(*run("openreview_account"), Json(nullptr));
  // An expired stored session whose renewal fails is still shown, as expired.
  keychain->put(std::string(kSessionKey), api::session_to_json(stored_session("old", api::now_ms() - 5)));
  api::reset_for_tests();  // a new start: the loader finds the stored session
  install(sink);
  // Asking for the account loads the stored session and tries to renew it. There is no password to
  // do that with, which yields the "expired" event counted further down.
  Json account = *run("openreview_account");
  EXPECT_EQ(account["expired"], true);
  EXPECT_EQ(account["email"], "stored@example.org");
  EXPECT_EQ(account["remembered"], true);
  // One key for each field of the account record: none is dropped for an expired session.
  EXPECT_EQ(account.size(), 8u);

  sign_in(true);
  // A folder with something in it, so the check below shows that sign-out removes the whole tree
  // and not just an empty directory.
  std::filesystem::create_directories(config / "openreview" / std::string(64, 'a'));
  ASSERT_TRUE(run("openreview_sign_out").has_value());
  EXPECT_FALSE(api::peek_session().has_value());
  EXPECT_TRUE(keychain->items.empty());
  EXPECT_FALSE(std::filesystem::exists(config / "openreview"));
  // Signing out with nothing left still succeeds and announces "signed-out" again, hence the two
  // equal entries at the end of the list. The sign-in in between adds none.
  ASSERT_TRUE(run("openreview_sign_out").has_value());
  EXPECT_EQ(states(), (std::vector<std::string>{"expired", "signed-out", "signed-out"}));
  EXPECT_EQ(*run("openreview_account"), Json(nullptr));

  // A keychain that keeps the session: the user hears it comes back at the next start.
  sign_in(false);
  keychain->fail_deletes = true;
  // The error concerns the keychain alone. The session in memory is dropped all the same, so the
  // user is signed out for this run, and the store's own reason is quoted in the text.
  auto kept = run("openreview_sign_out");
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(error_text(kept),
            "Signed out, but the keychain kept the OpenReview session (keychain delete failed: locked); it will return at "
            "the next start.");
  EXPECT_FALSE(api::peek_session().has_value());
  expect_nowhere(fake.password);
}

TEST_F(OpenReviewAccountTest, ATokenWithAnExpiryBeyondMillisecondsLivesSevenDays) {
  fake.api2.on("POST", "/login", [](const FakeOpenReview::Request&) {
    // This expiry is the largest unsigned 64-bit number, in seconds. Multiplied by 1000 it would
    // not fit in 64 bits, so it cannot be used as a time in milliseconds.
    Json out = {{"token", FakeOpenReview::jwt_with_payload(R"({"exp":18446744073709551615})")}};
    return paperloom_testing::FakeHttpServer::json(out.dump());
  });
  Json reply = sign_in(false);
  // Seven days are 604,800,000 ms; the expected lifetime is 60,000 ms less, so one minute short of
  // the full seven days.
  EXPECT_EQ(reply["account"]["expiresAtMs"], api::now_ms() + 604'740'000);
  EXPECT_EQ(reply["account"]["expired"], false);
}

// The real keychain in a private desktop session: the session survives a
// restart of the client, a renewal rewrites it and sign-out removes both entries.
class OpenReviewAccountInSession : public ::testing::Test {
 protected:
  OpenReviewTestClock clock;
  FakeOpenReview fake;
  std::shared_ptr<paperloom_testing::RecordingSink> sink = paperloom_testing::recording_sink();
  paperloom_testing::TempDir config;
  CommandContext ctx;
  // Clears what the process remembers and installs the sink again, leaving the keychain alone, as
  // a real restart would. No secret operations are replaced in this fixture, so the real store is
  // used.
  void restart() {
    api::reset_for_tests();
    reset_for_tests();
    install(sink);
  }
  void SetUp() override {
    // GoogleTest runs SetUp before the test body reaches its own requirement check, so the
    // condition is repeated here.
    if (!testing::in_desktop_session()) return;
    restart();
    ctx.events = sink;
    ctx.paths.config_dir = config.path();
  }
  void TearDown() override {
    // The two keys are the ones the app itself uses. Without this check, a run outside the private
    // session could delete the developer's own entries. The results are ignored because a test
    // that passed has already removed both.
    if (!testing::in_desktop_session()) return;
    (void)secret_store::store::remove(kSessionKey);
    (void)secret_store::store::remove(kPasswordKey);
    api::reset_for_tests();
    reset_for_tests();
  }
};

TEST_F(OpenReviewAccountInSession, TheSessionOutlivesARestartIsRenewedAndGoesAtSignOut) {
  PL_REQUIRE_DESKTOP_SESSION();
  auto reply = call(ctx, "openreview_sign_in", {{"email", fake.email}, {"password", fake.password}, {"rememberPassword", true}});
  ASSERT_TRUE(reply.has_value()) << error_text(reply);
  ASSERT_EQ((*reply)["kind"], "signedIn") << reply->dump();
  EXPECT_EQ((*reply)["account"]["remembered"], true);
  const std::string first = fake.issued_tokens().back();
  EXPECT_EQ(api::session_from_json(*secret_store::store::get(kSessionKey))->token, first);

  restart();
  // After a restart peek_session finds nothing, as it does not load from the keychain; the account
  // command below does.
  EXPECT_FALSE(api::peek_session().has_value());
  auto account = call(ctx, "openreview_account");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ((*account)["profileId"], fake.profile_id);
  EXPECT_EQ((*account)["remembered"], true);
  EXPECT_EQ((*account)["passwordRemembered"], true);
  // The same token as before the restart: a session far from its end is loaded without being
  // renewed.
  EXPECT_EQ(api::peek_session()->token, first);

  // Within its last day the session is renewed, and the keychain gets the new one.
  clock.set_wall_ms(fake.token_exp_secs * 1000 - kHour);
  // The new expiry lies seven days beyond the old one, so the refresh moves it forward and is
  // accepted.
  fake.refresh_exp_secs = fake.token_exp_secs + 7 * 24 * 3600;
  restart();
  auto renewed = api::current_session();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(renewed->token, first);
  EXPECT_EQ(api::session_from_json(*secret_store::store::get(kSessionKey))->token, renewed->token);

  ASSERT_TRUE(call(ctx, "openreview_sign_out").has_value());
  EXPECT_EQ(secret_store::store::get(kSessionKey), std::nullopt);
  EXPECT_EQ(secret_store::store::get(kPasswordKey), std::nullopt);
  restart();
  EXPECT_EQ(*call(ctx, "openreview_account"), Json(nullptr));
}

#ifdef PAPERLOOM_INVOKE
// Two runs of paperloom-invoke are two starts of the program: the second finds
// the sign-in of the first in the keychain.
TEST_F(OpenReviewAccountInSession, ASignInThroughTheDispatcherIsThereAtTheNextStart) {
  PL_REQUIRE_DESKTOP_SESSION();
  // Each call is a new process, which has none of the test's hooks in memory. The fake servers
  // therefore reach it through environment variables, and the keychain is the one thing that
  // carries the sign-in from call to call.
  auto invoke = [&](const std::string& name, const std::string& args) {
    return paperloom_testing::run_process({"env", "PAPERLOOM_ENDPOINT_OPENREVIEW_API2=" + fake.api2.base_url(),
                                           "PAPERLOOM_ENDPOINT_OPENREVIEW_API1=" + fake.api1.base_url(), PAPERLOOM_INVOKE,
                                           name, args});
  };
  auto signed_in = invoke("openreview_sign_in",
                          Json{{"email", fake.email}, {"password", fake.password}, {"rememberPassword", false}}.dump());
  ASSERT_EQ(signed_in.exit_code, 0) << signed_in.err;
  EXPECT_EQ(Json::parse(signed_in.out)["kind"], "signedIn");
  auto account = invoke("openreview_account", "{}");
  ASSERT_EQ(account.exit_code, 0) << account.err;
  Json a = Json::parse(account.out);
  EXPECT_EQ(a["profileId"], fake.profile_id);
  // remembered is about the session, which is stored even though remembering the password was
  // declined.
  EXPECT_EQ(a["remembered"], true);
  EXPECT_EQ(a["passwordRemembered"], false);
  auto out = invoke("openreview_sign_out", "{}");
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // The last start finds nothing in the keychain; the program prints the JSON null followed by a
  // line break.
  EXPECT_EQ(invoke("openreview_account", "{}").out, "null\n");
}
#endif

}  // namespace
}  // namespace paperloom_lib::commands::openreview_account
