/*
 * Checks the browser sign-in from its pure parts up to whole attempts over real loopback sockets.
 * The first tests cover the PKCE values, the authorize URL, the judging of the browser's return,
 * the page it is shown and the deep link. The flow tests then run browser_sign_in, or the command
 * in front of it, with an opener that plays the browser: it reads port and state from the
 * authorize URL and calls back from a second thread while the attempt waits. That thread is joined
 * before a test looks at anything the visit wrote. The last tests cover timeout, cancel and early
 * failures.
 */
#include "app/commands/account_sign_in.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/shell/fake_host.h"

namespace paperloom_lib::commands::account_sign_in {
namespace {

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

using namespace std::chrono_literals;
using Kind = RedirectOutcome::Kind;

// RFC 7636, Appendix B.
TEST(AccountSignInPkce, MatchesTheRfc7636Example) {
  const std::vector<std::uint8_t> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                            125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                            191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // 32 octets are 256 bits, which make 43 characters of six bits without padding. The challenge is
  // the hash of that text, not of the octets it was made from.
  const std::string verifier = base64url_nopad(octets);
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(s256_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AccountSignInPkce, FreshValuesHaveTheirLengthsAndAlphabet) {
  const Pkce a = Pkce::generate();
  const Pkce b = Pkce::generate();
  // RFC 7636 allows verifiers of 43 to 128 characters. The challenge is always 43 long, as it
  // encodes a 32-byte SHA-256 digest.
  EXPECT_EQ(a.verifier.size(), 64u);
  EXPECT_EQ(a.challenge.size(), 43u);
  EXPECT_EQ(a.state.size(), 22u);
  EXPECT_EQ(a.challenge, s256_challenge(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(a.state, b.state);
  // These characters need no escaping in a query, and the "=" of padded base64 must not appear.
  for (const auto& text : {a.verifier, a.challenge, a.state}) {
    EXPECT_EQ(text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << text;
  }
}

TEST(AccountSignInAuthorizeUrl, BuildsTheSignInPageWithTheFourParametersInOrder) {
  // The fields are verifier, challenge and state. The verifier "v" has no place in the expected
  // URL: it stays in the app until the token exchange, and just its challenge goes through the
  // browser.
  Pkce pkce{"v", "ch+/", "st ate"};
  // Both trailing slashes of the site go before the path is added. Values are form-encoded, so the
  // space in "st ate" becomes "+", and "+" and "/" become %2B and %2F.
  auto url = authorize_url("https://orvanta.example//", "http://127.0.0.1:43123/callback", pkce);
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(*url,
            "https://orvanta.example/app/sign-in?redirect_uri=http%3A%2F%2F127.0.0.1%3A43123%2Fcallback"
            "&state=st+ate&code_challenge=ch%2B%2F&code_challenge_method=S256");

  // The scheme comes out in lower case, while the port and the site's own path are kept in front
  // of /app/sign-in.
  auto with_path = authorize_url("HTTP://host:8080/base/", "r", pkce);
  ASSERT_TRUE(with_path.has_value());
  EXPECT_TRUE(with_path->starts_with("http://host:8080/base/app/sign-in?redirect_uri=r&")) << *with_path;

  // Two refusals are told apart: a well-formed address with another scheme is not a web address,
  // while one without a scheme, or an empty one, is no valid URL at all.
  EXPECT_THAT(authorize_url("ftp://orvanta.example", "r", pkce), HasError("The Orvanta server address isn't a web address."));
  EXPECT_THAT(authorize_url("orvanta.example", "r", pkce), HasError("The Orvanta server address isn't a valid URL."));
  EXPECT_THAT(authorize_url("", "r", pkce), HasError("The Orvanta server address isn't a valid URL."));
}

TEST(AccountSignInRedirect, JudgesRequestsStateFirst) {
  struct Case {
    std::string target;
    Kind kind;
    std::string value;
  };
  const std::string mismatch = "The sign-in reply didn't match this sign-in. Try again.";
  // The state is judged before anything else, so an error reply without it counts as a mismatch
  // and not as a cancelled sign-in. After that an error outranks a code, the last of several codes
  // wins, and an empty code equals a missing one. The path has to match exactly; another path is
  // NotCallback, which is no verdict on the sign-in.
  const Case cases[] = {
      {"/callback?code=abc&state=S", Kind::Code, "abc"},
      {"/callback?state=S&code=a+b%2Bc", Kind::Code, "a b+c"},
      {"/callback?code=first&code=last&state=S", Kind::Code, "last"},
      {"/callback?&&code=x&&state=S&other=1", Kind::Code, "x"},
      {"/callback?code=abc&state=T", Kind::Failed, mismatch},
      {"/callback?code=abc", Kind::Failed, mismatch},
      {"/callback?error=access_denied", Kind::Failed, mismatch},
      {"/callback?error=access_denied&state=S", Kind::Failed, "Sign-in cancelled."},
      {"/callback?error=server_error&code=abc&state=S", Kind::Failed,
       "The sign-in didn't finish (server_error)."},
      {"/callback?state=S", Kind::Failed, "The website sent no sign-in code."},
      {"/callback?state=S&code=", Kind::Failed, "The website sent no sign-in code."},
      {"/callback", Kind::Failed, mismatch},
      {"/callback/?code=abc&state=S", Kind::NotCallback, ""},
      {"/Callback?code=abc&state=S", Kind::NotCallback, ""},
      {"/favicon.ico", Kind::NotCallback, ""},
      {"", Kind::NotCallback, ""},
      {"@evil.example/callback?code=abc&state=S", Kind::NotCallback, ""},
  };
  for (const auto& c : cases) {
    const auto outcome = parse_redirect(c.target, "/callback", "S");
    EXPECT_EQ(outcome.kind, c.kind) << c.target;
    EXPECT_EQ(outcome.value, c.value) << c.target;
  }
}

TEST(AccountSignInPage, EscapesTitleAndMessage) {
  // Both texts are escaped, since the message can hold text taken from the request, such as a
  // provider's error name.
  const std::string page = callback_page("A & <B>", "x<script>");
  EXPECT_EQ(page,
            "<!doctype html><meta charset=utf-8><meta name=viewport content=\"width=device-width\">"
            "<title>A &amp; &lt;B&gt;</title><style>body{font:15px/1.5 -apple-system,system-ui,"
            "sans-serif;max-width:28rem;margin:18vh auto;padding:0 1rem;color:#222}@media(prefers-"
            "color-scheme:dark){body{background:#161616;color:#ddd}}h1{font-size:1.2rem}</style>"
            "<h1>A &amp; &lt;B&gt;</h1><p>x&lt;script&gt;</p>");
}

TEST(AccountSignInDeepLink, ClaimsOnlyTheAccountReturnLink) {
  // The scheme is matched without regard to case, but "oauth" and the path are matched exactly, so
  // a trailing slash or "OAUTH" is not claimed. Query and fragment play no part in the decision.
  EXPECT_TRUE(handle_oauth_deep_link("paperloom://oauth/orvanta"));
  EXPECT_TRUE(handle_oauth_deep_link("paperloom://oauth/orvanta?code=x&state=y#frag"));
  EXPECT_TRUE(handle_oauth_deep_link("PAPERLOOM://oauth/orvanta"));
  EXPECT_FALSE(handle_oauth_deep_link("paperloom://oauth/orvanta/"));
  EXPECT_FALSE(handle_oauth_deep_link("paperloom://OAUTH/orvanta"));
  EXPECT_FALSE(handle_oauth_deep_link("paperloom://oauth/alphaxiv"));
  EXPECT_FALSE(handle_oauth_deep_link("paperloom:oauth/orvanta"));
  EXPECT_FALSE(handle_oauth_deep_link("https://oauth/orvanta"));
  EXPECT_FALSE(handle_oauth_deep_link("paperloom://widget?route=paper&id=1"));
}

// ---- the whole attempt, with a real HTTP client standing in for the browser ----

std::string query_param(const std::string& url, const std::string& key) {
  const auto q = url.find('?');
  httplib::Params params;
  // The parser also decodes percent escapes, so redirect_uri comes back as the plain address,
  // ready to be split.
  httplib::detail::parse_query_text(url.substr(q + 1), params);
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// What a visit needs to answer like the real browser: the port to call and the state to send back.
struct BrowserVisit {
  std::string redirect_uri;
  std::string state;
  int port = 0;
};

BrowserVisit read_authorize_url(const std::string& url) {
  BrowserVisit v;
  v.redirect_uri = query_param(url, "redirect_uri");
  v.state = query_param(url, "state");
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_TRUE(v.redirect_uri.starts_with(prefix)) << v.redirect_uri;
  EXPECT_TRUE(v.redirect_uri.ends_with("/callback")) << v.redirect_uri;
  // stoi stops at the first non-digit, so "43123/callback" gives 43123.
  v.port = std::stoi(v.redirect_uri.substr(prefix.size()));
  return v;
}

// Runs the attempt; the "browser" runs on its own thread with the authorize URL.
template <class Browser>
paperloom_core::Result<BrowserSignInResult> sign_in_with(Browser browser,
                                                             std::chrono::milliseconds limit = 20s) {
  std::thread browser_thread;
  Opener opener = [&](const std::string& url) -> paperloom_core::Status {
    EXPECT_TRUE(url.starts_with("https://orvanta.example/app/sign-in?redirect_uri=")) << url;
    EXPECT_TRUE(url.ends_with("&code_challenge_method=S256")) << url;
    // The visit needs its own thread because the attempt goes on to answer requests only after the
    // opener has returned. The URL is copied, as the reference need not outlive the opener.
    browser_thread = std::thread([url, browser] { browser(read_authorize_url(url)); });
    return {};
  };
  auto result = browser_sign_in(opener, "https://orvanta.example/", limit);
  // Destroying a joinable thread would terminate the process, and the visits write to variables of
  // the test. If the opener was not reached there is no thread to join.
  if (browser_thread.joinable()) browser_thread.join();
  return result;
}

TEST(AccountSignInFlow, AnswersStrayRequestsWith404AndReturnsTheCode) {
  std::string challenge_seen;
  auto result = sign_in_with([](const BrowserVisit& v) {
    httplib::Client client("127.0.0.1", v.port);
    client.set_keep_alive(false);
    client.set_url_encode(false);  // send the target exactly as a browser would
    auto favicon = client.Get("/favicon.ico");
    // A failed ASSERT leaves just this lambda, not the test; the attempt then waits on until its
    // limit of 20 seconds.
    ASSERT_TRUE(favicon);
    EXPECT_EQ(favicon->status, 404);
    EXPECT_EQ(favicon->body, "");
    EXPECT_EQ(favicon->get_header_value("Content-Length"), "0");
    // Path and state are right here, yet a POST is still a stray request: the return is accepted
    // as a GET only. None of these 404 answers ends the attempt.
    auto post = client.Post("/callback?code=x&state=" + v.state, "", "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 404);
    auto slash = client.Get("/callback/?code=x&state=" + v.state);
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->status, 404);

    // The first request that matches ends the wait. The code is form-decoded on the way, "+" to a
    // space and %2B to "+", which gives "the code+1" below.
    auto done = client.Get("/callback?code=the+code%2B1&state=" + v.state);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(done->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(done->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(done->get_header_value("Connection"), "close");
    EXPECT_NE(done->body.find("<h1>You're signed in to Orvanta</h1><p>You can close this tab and go back to the app.</p>"),
              std::string::npos);
    // The connection is closed after the page, and the announced length has to equal the bytes
    // really sent.
    EXPECT_EQ(std::to_string(done->body.size()), done->get_header_value("Content-Length"));
  });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->code, "the code+1");
  EXPECT_EQ(result->code_verifier.size(), 64u);
  EXPECT_TRUE(result->redirect_uri.starts_with("http://127.0.0.1:"));
}

// Through the command table, with the shell's opener as the browser: the answer is
// the grant the page hands to the token exchange, its keys in this order.
TEST(AccountSignInFlow, TheCommandAnswersTheGrantThroughTheShellsOpener) {
  shell::FakeHost host;
  std::thread browser_thread;
  std::string redirect_uri;
  host.on_open = [&](std::string_view url) -> paperloom_core::Status {
    const BrowserVisit v = read_authorize_url(std::string(url));
    // Kept to compare with the answer: the token exchange has to repeat the same redirect address
    // that the authorize URL carried.
    redirect_uri = v.redirect_uri;
    browser_thread = std::thread([v] {
      httplib::Client client("127.0.0.1", v.port);
      auto r = client.Get("/callback?code=abc-123&state=" + v.state);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    });
    return {};
  };
  CommandContext ctx{.host = &host};
  auto answer = testing::call(ctx, "account_browser_sign_in", {{"site", "https://orvanta.example"}});
  // The visit may still be checking its response when the command has answered, so it is joined
  // before the test goes on.
  if (browser_thread.joinable()) browser_thread.join();
  ASSERT_THAT(answer, IsOk());
  ASSERT_TRUE(answer->is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "codeVerifier", "redirectUri"}));
  EXPECT_EQ(answer->at("code"), "abc-123");
  EXPECT_EQ(answer->at("codeVerifier").get<std::string>().size(), 64u);
  EXPECT_EQ(answer->at("redirectUri"), redirect_uri);

  // An opener that fails ends the attempt with its text.
  host.on_open = [](std::string_view) -> paperloom_core::Status {
    return std::unexpected(paperloom_core::Error::msg("no handler for https"));
  };
  // The opener's text is passed on behind a fixed prefix, so the user sees both what failed and
  // why.
  EXPECT_EQ(testing::error_text(testing::call(ctx, "account_browser_sign_in", {{"site", "https://orvanta.example"}})),
            "Couldn't open the browser: no handler for https");
}

TEST(AccountSignInFlow, AForeignStateEndsTheAttemptAndClosesThePort) {
  int port = 0;
  auto result = sign_in_with([&](const BrowserVisit& v) {
    // Written on the browser thread and read below; the join inside sign_in_with puts the write
    // before the read.
    port = v.port;
    httplib::Client client("127.0.0.1", v.port);
    auto r = client.Get("/callback?code=abc&state=someone-else");
    ASSERT_TRUE(r);
    // The request did reach the callback, so it gets a 200 page that explains the failure, unlike
    // the 404 of a stray request.
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<h1>Orvanta sign-in didn't finish</h1><p>The sign-in reply didn't match this sign-in. Try again.</p>"),
              std::string::npos);
  });
  EXPECT_THAT(result, HasError("The sign-in reply didn't match this sign-in. Try again."));
  httplib::Client late("127.0.0.1", port);
  late.set_connection_timeout(1s);
  EXPECT_FALSE(late.Get("/callback?code=abc"));  // nothing listens any more
}

TEST(AccountSignInFlow, ReportsTheProviderErrorToBrowserAndCaller) {
  auto result = sign_in_with([](const BrowserVisit& v) {
    httplib::Client client("127.0.0.1", v.port);
    // The error name decodes to "<bad>". The page must show it escaped, while the caller gets the
    // plain text, which is not HTML.
    auto r = client.Get("/callback?error=%3Cbad%3E&state=" + v.state);
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<p>The sign-in didn't finish (&lt;bad&gt;).</p>"), std::string::npos) << r->body;
  });
  EXPECT_THAT(result, HasError("The sign-in didn't finish (<bad>)."));
}

TEST(AccountSignInFlow, ASilentClientDoesNotEndTheAttempt) {
  auto result = sign_in_with([](const BrowserVisit& v) {
    // Connects and says nothing: dropped after the read limit.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(v.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Connects before the real client does, so the silent connection is the first in the
    // listener's queue.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    httplib::Client client("127.0.0.1", v.port);
    // Leaves time for the silent connection to be dropped first, yet stays below the 20 seconds
    // the whole attempt has.
    client.set_read_timeout(15s);
    // The silent socket is closed only after this answer, so it is the read limit that frees the
    // listener and not a hang-up.
    auto r = client.Get("/callback?code=later&state=" + v.state);
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->code, "later");
}

TEST(AccountSignInFlow, ABrowserSendingMoreThanOneReadStillGetsItsPage) {
  auto result = sign_in_with([](const BrowserVisit& v) {
    httplib::Client client("127.0.0.1", v.port);
    client.set_url_encode(false);
    // Headers well past the one read of 16 KiB.
    httplib::Headers headers = {{"Cookie", std::string(60000, 'c')}};
    // 60000 bytes are more than three reads of 16384. If the listener closed with request bytes
    // still unread, TCP could reset the connection and the browser would lose the page, so a full
    // answer here shows that the rest was taken in.
    auto r = client.Get("/callback?code=big&state=" + v.state, headers);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("You're signed in to Orvanta"), std::string::npos);
  });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->code, "big");
}

TEST(AccountSignInFlow, TimesOutWhenNoReplyComes) {
  // The browser opens but never calls back, so the shortened limit decides the outcome.
  auto result = sign_in_with([](const BrowserVisit&) {}, 300ms);
  EXPECT_THAT(result, HasError("The sign-in took too long. Try again."));
}

TEST(AccountSignInFlow, CancelEndsWaitingAttemptsButNotLaterOnes) {
  // A cancel with nobody waiting is lost.
  cancel_waiting_sign_ins();
  // Ending in the timeout text instead of "Sign-in cancelled." proves that the earlier cancel was
  // not stored for the next attempt.
  auto untouched = sign_in_with([](const BrowserVisit&) {}, 300ms);
  EXPECT_THAT(untouched, HasError("The sign-in took too long. Try again."));

  // One cancel ends every attempt waiting at that moment.
  std::atomic<int> waiting{0};
  auto attempt = [&] {
    return std::async(std::launch::async, [&] {
      Opener opener = [&](const std::string&) -> paperloom_core::Status {
        // Counts openers that have run, which tells the test that both attempts are under way; no
        // browser ever calls back here.
        ++waiting;
        return {};
      };
      return browser_sign_in(opener, "https://orvanta.example", 20s);
    });
  };
  auto a = attempt();
  auto b = attempt();
  while (waiting < 2) std::this_thread::sleep_for(5ms);
  // The opener runs just before the attempt registers for cancels; repeat until both answered.
  CommandContext ctx;
  // Two opened browsers do not yet mean two registered waits, so a single cancel could come too
  // early and be lost. The 20 ms wait on the first attempt also paces the loop.
  while (a.wait_for(20ms) != std::future_status::ready || b.wait_for(0ms) != std::future_status::ready) {
    ASSERT_EQ(*testing::call(ctx, "account_cancel_browser_sign_in"), Json(nullptr));
  }
  EXPECT_THAT(a.get(), HasError("Sign-in cancelled."));
  EXPECT_THAT(b.get(), HasError("Sign-in cancelled."));
}

TEST(AccountSignInFlow, FailsBeforeListeningLongWhenTheSiteOrBrowserFails) {
  bool opened = false;
  Opener opener = [&](const std::string&) -> paperloom_core::Status {
    opened = true;
    return std::unexpected(paperloom_core::Error::msg("no handler for https"));
  };
  // The site is checked before the browser is opened, so the flag stays false; the next call has a
  // valid site and does reach the opener.
  EXPECT_THAT(browser_sign_in(opener, "ftp://x"), HasError("The Orvanta server address isn't a web address."));
  EXPECT_FALSE(opened);
  EXPECT_THAT(browser_sign_in(opener, "https://x"), HasError("Couldn't open the browser: no handler for https"));
  EXPECT_TRUE(opened);

  // Without a host the command's opener is empty, which does not matter here, as the site is
  // refused before an opener is needed.
  CommandContext ctx;
  EXPECT_EQ(testing::error_text(testing::call(ctx, "account_browser_sign_in", {{"site", "nohost"}})),
            "The Orvanta server address isn't a valid URL.");
  // With no site at all the arguments cannot be read, so the error names the field and the command
  // and comes from the command layer, not from the sign-in.
  EXPECT_TRUE(testing::error_text(testing::call(ctx, "account_browser_sign_in", Json::object()))
                  .starts_with("invalid args `site` for command `account_browser_sign_in`"));
}

}  // namespace
}  // namespace paperloom_lib::commands::account_sign_in
