// The alphaXiv integration against the stand-in service (testing/mcp_peer/
// alphaxiv_server.mjs) over real sockets: API keys, the browser sign-in with
// the test as the browser, token refresh, feeds, search, folders and notes.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "app/alphaxiv/feeds.h"
#include "app/alphaxiv/library.h"
#include "app/alphaxiv/oauth.h"
#include "app/alphaxiv/state.h"
#include "app/alphaxiv/tools.h"
#include "app/child/run.h"
#include "app/feeds/cache.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "testing/manual_clock.h"
#include "testing/fixtures.h"
#include "testing/process.h"

namespace paperloom_lib::commands::alphaxiv {
namespace {

namespace fs = std::filesystem;
namespace net = paperloom_core::net;

fs::path peer_dir() { return paperloom_testing::source_dir() / "testing/mcp_peer"; }

// An in-memory keychain that can be told to refuse.
struct MemoryKeychain {
  // Taken by all three callbacks, because a load can still be running on another thread after its
  // caller has given up waiting.
  std::mutex mu;
  std::optional<std::string> value;
  bool refuse_writes = false;
  bool refuse_deletes = false;
  int loads = 0;
  // The callbacks hold a plain pointer to this object, so it must outlive their use; TearDown
  // installs the real keychain before the fixture's members are destroyed. Calling ops() again
  // gives callbacks over the same stored value, which is how a test imitates a later run of the
  // program.
  KeychainOps ops() {
    return KeychainOps{
        [this]() -> Result<std::optional<std::string>> {
          std::lock_guard l(mu);
          ++loads;
          return value;
        },
        [this](const std::string& v) -> paperloom_core::Status {
          std::lock_guard l(mu);
          // A refused write leaves the earlier value as it was.
          if (refuse_writes) return std::unexpected(paperloom_core::Error::msg("keychain unavailable: locked"));
          value = v;
          return {};
        },
        [this]() -> paperloom_core::Status {
          std::lock_guard l(mu);
          if (refuse_deletes) return std::unexpected(paperloom_core::Error::msg("keychain delete failed: locked"));
          value.reset();
          return {};
        }};
  }
};

// Each test gets its own service process, port and in-memory keychain. The sign-in state, the feed
// cache and the arXiv lookup belong to the whole test program, so SetUp and TearDown both reset
// them.
class AlphaxivService : public ::testing::Test {
 protected:
  // The order matters: the service must have reported its port before the base addresses can be
  // redirected to it. A failed ASSERT here ends SetUp and keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(peer_dir() / "node_modules/@modelcontextprotocol/sdk"))
        << "run scripts/install-deps (testing/mcp_peer's packages)";
    child::SessionSpec spec;
    // mode() is virtual and called from SetUp, not from a constructor, so a derived fixture's
    // override takes effect.
    spec.argv = {"node", (peer_dir() / "alphaxiv_server.mjs").string(), "--mode", mode(), "--key", "good-key"};
    auto s = child::Session::start(spec);
    ASSERT_TRUE(s.has_value());
    proc_ = std::move(*s);
    auto line = proc_->read_line();
    ASSERT_TRUE(line.kind == child::Line::Kind::Text && line.text.starts_with("listening ")) << line.text;
    base_ = "http://127.0.0.1:" + line.text.substr(10);
    api_.emplace(net::endpoints::kAlphaxivApi, base_);
    site_.emplace(net::endpoints::kAlphaxivSite, base_);
    // The second argument bounds the wait for the keychain; a test below shortens it to 200 ms to
    // see the wait given up.
    reset_for_tests(keychain_.ops(), std::chrono::seconds(8));
    // No arXiv here: its rows are completed from their own fields unless a test says otherwise.
    set_arxiv_lookup([](const std::vector<std::string>&) -> Result<feeds::ArxivEntries> {
      return std::unexpected(paperloom_core::Error::msg("arXiv is not part of this test"));
    });
    // A list left in the cache by an earlier test would answer without a tool call and upset the
    // call counts.
    feeds::forget_cached("");
  }
  void TearDown() override {
    // A test's lookup may refer to its local variables, as the one filling "asked" does, and those
    // are gone by now.
    set_arxiv_lookup({});
    reset_for_tests(real_keychain());
    feeds::forget_cached("");
  }
  virtual std::string mode() { return "json"; }

  // Changes how the running service behaves from the next request on. The ASSERT leaves only this
  // helper, so after a failure the calling test still continues, already marked as failed.
  void control(const Json& settings) {
    net::Request req;
    req.method = "POST";
    req.url = base_ + "/_control";
    req.body = settings.dump();
    ASSERT_TRUE(client_.send(req).has_value());
  }
  // What the service received, of one kind.
  std::vector<Json> received(std::string_view kind) {
    auto r = client_.get(base_ + "/_log");
    std::vector<Json> out;
    if (!r) return out;
    for (auto& e : Json::parse(r->body)) {
      if (e["kind"] == kind) out.push_back(e);
    }
    return out;
  }
  // Arguments only, in the order of the log, so at(0) is the first call and back() the latest.
  std::vector<Json> tool_calls(std::string_view tool) {
    std::vector<Json> out;
    for (auto& e : received("tool")) {
      if (e["tool"] == tool) out.push_back(e["args"]);
    }
    return out;
  }

  // The browser: asks for the authorize address and follows its redirect to
  // the loopback listener, keeping the page that listener shows.
  Opener browser() {
    // The request ends at the listener that the running sign-in serves, so it is made on a thread
    // of its own and the opener returns at once. The address is copied into that thread, as the
    // reference may not last. A failed request becomes text, which then shows up in the page
    // checks.
    return [this](const std::string& url) -> paperloom_core::Status {
      authorize_urls_.push_back(url);
      page_ = std::async(std::launch::async, [url] {
        net::Client c(net::ClientOptions{});
        auto r = c.get(url);
        return r ? r->body : std::string("no answer: ") + r.error().display();
      });
      return {};
    };
  }

  MemoryKeychain keychain_;
  net::Client client_{net::ClientOptions{}};
  std::unique_ptr<child::Session> proc_;
  std::string base_;
  // Optional because the address is known only once the service runs. The API and the site are two
  // endpoints of the program, both served here by one process.
  std::optional<net::ScopedBase> api_, site_;
  std::vector<std::string> authorize_urls_;
  // Declared last and so destroyed first: a future from std::async waits for its thread in its
  // destructor, and the service that thread talks to must still exist then.
  std::future<std::string> page_;
};

// The same setup with the service started in its "sse" mode.
class AlphaxivServiceSse : public AlphaxivService {
  std::string mode() override { return "sse"; }
};

TEST_F(AlphaxivService, ApiKeyIsCheckedTrimmedStoredAndSignedOutWithoutRevocation) {
  EXPECT_EQ(use_api_key(" \t ").error().display(), "Paste the API key from alphaXiv's Settings → API Keys.");
  // The blank key was turned down before any session was opened.
  EXPECT_TRUE(received("initialize").empty());
  EXPECT_EQ(use_api_key("bad-key").error().display(), "alphaXiv didn't accept that key.");
  EXPECT_EQ(account(), std::nullopt);

  auto a = use_api_key("  good-key \n");
  ASSERT_TRUE(a.has_value()) << a.error().display();
  // The last two values are "remembered" and "refused": the key reached the keychain and the
  // service accepts it.
  EXPECT_EQ(*a, (AlphaxivAccount{"apiKey", std::nullopt, std::nullopt, true, false}));
  // The trimmed key is what gets stored, not the text as pasted.
  EXPECT_EQ(keychain_.value, R"({"kind":"apiKey","key":"good-key"})");

  ASSERT_TRUE(sign_out().has_value());
  EXPECT_EQ(account(), std::nullopt);
  EXPECT_EQ(keychain_.value, std::nullopt);
  // Only a browser sign-in has tokens to revoke; an API key is just forgotten here.
  EXPECT_TRUE(received("revoke").empty());
  EXPECT_TRUE(sign_out().has_value());  // already signed out
}

TEST_F(AlphaxivService, KeychainThatRefusesKeepsTheKeyForThisRunOnly) {
  keychain_.refuse_writes = true;
  // A keychain failure does not fail the call: the key is kept in memory, and "remembered" tells
  // the caller it will not last.
  auto a = use_api_key("good-key");
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_FALSE(a->remembered);
  EXPECT_TRUE(call_text("list_library", Json::object()).has_value());
  // A later run reads nothing back.
  reset_for_tests(keychain_.ops());
  EXPECT_EQ(account(), std::nullopt);
}

TEST_F(AlphaxivService, KeychainIsReadOncePerRunEvenWhenItNeverAnswers) {
  KeychainOps slow = keychain_.ops();
  auto gate = std::make_shared<std::promise<void>>();
  // A shared future can be copied along with the callback that holds it; a plain one can only be
  // moved.
  auto opened = gate->get_future().share();
  slow.load = [opened]() -> Result<std::optional<std::string>> {
    opened.wait();
    return std::optional<std::string>(R"({"kind":"apiKey","key":"good-key"})");
  };
  int loads = 0;
  auto counted = [slow, &loads]() mutable {
    // Counted before the wait, so a load that is still blocked is counted too, and its late return
    // touches no local of this test.
    ++loads;
    return slow.load();
  };
  KeychainOps ops = slow;
  ops.load = counted;
  reset_for_tests(ops, std::chrono::milliseconds(200));
  EXPECT_EQ(account(), std::nullopt);
  // The first call gave up after 200 ms. The second must neither start another load nor find a
  // key, so a stuck keychain costs one wait per run.
  EXPECT_EQ(account(), std::nullopt);
  EXPECT_EQ(loads, 1);
  // Lets the abandoned load finish; otherwise its thread would stay blocked.
  gate->set_value();
}

TEST_F(AlphaxivService, SignOutThatCannotClearTheKeychainSaysSoButSignsOut) {
  ASSERT_TRUE(use_api_key("good-key").has_value());
  keychain_.refuse_deletes = true;
  auto out = sign_out();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().display().starts_with("Signed out of alphaXiv, but the stored sign-in couldn't be removed"))
      << out.error().display();
  // The state in memory is cleared although the delete failed, so later calls are refused as not
  // connected even with the record still in the keychain.
  EXPECT_EQ(account(), std::nullopt);
  EXPECT_EQ(call_text("list_library", Json::object()).error().display(), kNotConnected);
}

TEST_F(AlphaxivService, BrowserSignInStoresTokensAndProfileThenRevokesOnSignOut) {
  // The whole exchange runs here: the app registers, the browser fetches the authorize address,
  // its redirect reaches the listener, and the code is exchanged for tokens.
  auto a = sign_in(browser(), std::chrono::seconds(20));
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(*a, (AlphaxivAccount{"oauth", "Ada Reader", "ada@example.org", true, false}));
  // get() waits for the browser thread and can be called once for each sign-in.
  EXPECT_NE(page_.get().find("You're signed in to alphaXiv"), std::string::npos);

  // One redirect address, with the port the system chose, in all three steps.
  const auto reg = received("register");
  ASSERT_EQ(reg.size(), 1u);
  // The port differs from run to run, so the address is taken from the registration and then
  // expected unchanged in the token request.
  const std::string redirect = reg[0]["body"]["redirect_uris"][0];
  EXPECT_EQ(reg[0]["body"].dump(),
            Json::parse(R"({"application_type":"native","client_name":"Orvanta","grant_types":["authorization_code","refresh_token"],)"
                        R"("redirect_uris":[")" + redirect + R"("],"response_types":["code"],"scope":"openid profile email offline_access",)"
                        R"("token_endpoint_auth_method":"none"})").dump());
  // Spaces in the scope travel as "+"; the "&" at both ends makes sure the parameter holds exactly
  // these four scopes.
  EXPECT_NE(authorize_urls_.at(0).find("&scope=openid+profile+email+offline_access&"), std::string::npos);
  const auto token = received("token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0]["form"]["redirect_uri"], redirect);

  auto stored = read_credentials(keychain_.value.value_or(""));
  ASSERT_TRUE(stored.has_value());
  const auto& o = std::get<Oauth>(*stored);
  ASSERT_TRUE(o.refresh_token.has_value());
  EXPECT_TRUE(call_text("list_library", Json::object()).has_value());

  ASSERT_TRUE(sign_out().has_value());
  const auto revoked = received("revoke");
  ASSERT_EQ(revoked.size(), 1u);
  // The refresh token is the one revoked, together with the client id it was issued to.
  EXPECT_EQ(revoked[0]["form"]["token"], *o.refresh_token);
  EXPECT_EQ(revoked[0]["form"]["client_id"], o.client_id);
}

// No default browser: the address is handed on (the window shows it to copy)
// and the sign-in keeps waiting; the user's own browser brings the reply.
TEST_F(AlphaxivService, ANoBrowserDesktopIsGivenTheAddressAndTheSignInWaits) {
  Opener none = [](const std::string&) -> paperloom_core::Status {
    return std::unexpected(paperloom_core::Error::msg("no default web browser is set up on this computer"));
  };
  std::vector<std::pair<std::string, std::string>> shown;
  // Plays the user who copies the shown address into a browser: the callback below fetches it and
  // so completes the waiting sign-in.
  const Opener pasted = browser();
  auto a = sign_in(none, std::chrono::seconds(20), [&](const std::string& url, const std::string& reason) {
    shown.emplace_back(url, reason);
    (void)pasted(url);
  });
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(a->method, "oauth");
  ASSERT_EQ(shown.size(), 1u);
  // The address shown must be the very one the listener expects a reply for, handed over once and
  // with the reason.
  EXPECT_EQ(shown[0].first, authorize_urls_.at(0));
  EXPECT_EQ(shown[0].second, "Couldn't open the browser: no default web browser is set up on this computer");
  // With no one to show it to, the failure ends the sign-in as before.
  ASSERT_TRUE(sign_out().has_value());
  // The same opener without the third argument.
  auto ended = sign_in(none, std::chrono::seconds(20));
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().display(), "Couldn't open the browser: no default web browser is set up on this computer");
}

TEST_F(AlphaxivService, SignInFailuresEndWithTheirMessages) {
  struct Case {
    Json control;
    std::string message;
  };
  const Case cases[] = {
      {{{"wrongState", true}}, "The sign-in reply didn't match this sign-in. Try again."},
      {{{"wrongState", false}, {"authorizeError", {{"error", "access_denied"}}}}, "Sign-in cancelled."},
      {{{"authorizeError", {{"error", "server_error"}, {"description", "Try < later & again"}}}},
       "alphaXiv: Try < later & again"},
      // An error answer that carries a client id registered nothing.
      {{{"authorizeError", nullptr},
        {"registerReply", {{"status", 400}, {"body", R"({"client_id":"x","error":"invalid_client_metadata","error_description":"Nope."})"}}}},
       "alphaXiv: Nope."},
      {{{"registerReply", {{"status", 500}, {"body", R"({"client_id":"x"})"}}}}, "alphaXiv didn't register the app for sign-in."},
      {{{"registerReply", {{"status", 400}, {"body", "plain text"}, {"contentType", "text/plain"}}}},
       "alphaXiv didn't register the app for sign-in."},
  };
  // Settings persist from case to case, which is why the second turns wrongState off and the
  // fourth sets authorizeError back to null.
  for (const auto& c : cases) {
    control(c.control);
    // Drops the last case's page. The cases that fail at registration never open the browser, so
    // page_ stays invalid and the page checks are skipped for them.
    page_ = {};
    auto a = sign_in(browser(), std::chrono::seconds(20));
    ASSERT_FALSE(a.has_value()) << c.control.dump();
    EXPECT_EQ(a.error().display(), c.message) << c.control.dump();
    if (page_.valid()) {
      const std::string page = page_.get();
      EXPECT_NE(page.find("<h1>alphaXiv sign-in didn't finish</h1>"), std::string::npos) << page;
      // The service's text comes back with its raw "<" in the error, but must not appear so in the
      // HTML page.
      EXPECT_EQ(page.find("Try < later"), std::string::npos) << page;
    }
  }
  EXPECT_EQ(account(), std::nullopt);
}

TEST_F(AlphaxivService, CancelDuringTheWaitAndASecondSignInReplacingTheFirst) {
  // A browser that never comes back: the sign-in waits until cancelled.
  Opener silent = [](const std::string&) -> paperloom_core::Status { return {}; };
  cancel_sign_in();  // a cancel while nobody waits is not kept
  // Runs on another thread because sign_in blocks until it ends; the 30 seconds are only an upper
  // bound, as the cancel below should come first.
  auto waiting = std::async(std::launch::async, [&] { return sign_in(silent, std::chrono::seconds(30)); });
  while (received("register").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The attempt registers for cancels only once the browser was opened, after the
  // registration's answer, and a cancel before that is lost: repeat until it ends.
  while (waiting.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) cancel_sign_in();
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().display(), "Sign-in cancelled.");

  // The message also shows that the repeated cancels above left nothing behind: this attempt ends
  // by its own 100 ms limit, not as cancelled.
  auto timed_out = sign_in(silent, std::chrono::milliseconds(100));
  EXPECT_EQ(timed_out.error().display(), "The sign-in took too long. Try again.");

  ASSERT_TRUE(use_api_key("good-key").has_value());
  // Signing in with the browser while an API key is connected replaces that account.
  auto second = sign_in(browser(), std::chrono::seconds(20));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(second->method, "oauth");
}

TEST_F(AlphaxivService, RefusedTokenIsRefreshedOnceAndRetried) {
  // With no lifetime given there is no expiry to act on, so the refresh seen below can only come
  // from the refused request.
  control({{"expiresIn", nullptr}});
  ASSERT_TRUE(sign_in(browser(), std::chrono::seconds(20)).has_value());
  const auto before = std::get<Oauth>(*read_credentials(*keychain_.value));
  EXPECT_EQ(before.expires_at_ms, std::nullopt);
  // One refusal: the first try fails, the token is refreshed and the second try succeeds, all
  // within a single call_text.
  control({{"refuseNext", 1}});
  auto r = call_text("list_library", Json::object());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto after = std::get<Oauth>(*read_credentials(*keychain_.value));
  EXPECT_NE(after.access_token, before.access_token);
  EXPECT_NE(after.refresh_token, before.refresh_token);  // rotated
  // A refusal that a refresh could mend is not reported in the account.
  EXPECT_FALSE(account()->refused);

  // Refused again and the refresh is refused too: the state says so.
  control({{"refuseNext", 5}, {"refuseRefresh", true}});
  EXPECT_EQ(call_text("list_library", Json::object()).error().display(), kRefused);
  EXPECT_TRUE(account()->refused);
  // A failed refresh keeps the stored sign-in; only the account's state records the refusal.
  EXPECT_EQ(std::get<Oauth>(*read_credentials(*keychain_.value)), after);  // untouched
}

TEST_F(AlphaxivService, TokenDueWithinAMinuteIsRefreshedBeforeTheSession) {
  // 59 seconds left is under the one-minute margin, so the next call refreshes first. The
  // refreshed token gets 61 seconds, just over it, and the call after that uses it as it is.
  control({{"expiresIn", 59}});
  ASSERT_TRUE(sign_in(browser(), std::chrono::seconds(20)).has_value());
  const auto first = std::get<Oauth>(*read_credentials(*keychain_.value));
  control({{"expiresIn", 61}});
  ASSERT_TRUE(call_text("list_library", Json::object()).has_value());
  const auto second = std::get<Oauth>(*read_credentials(*keychain_.value));
  EXPECT_NE(second.access_token, first.access_token);
  ASSERT_TRUE(call_text("list_library", Json::object()).has_value());
  EXPECT_EQ(std::get<Oauth>(*read_credentials(*keychain_.value)).access_token, second.access_token);
  EXPECT_EQ(received("token").size(), 2u);  // the exchange and one refresh
}

TEST_F(AlphaxivService, ToolResultsAsTextJsonAndErrors) {
  EXPECT_EQ(call_text("list_library", Json::object()).error().display(), kNotConnected);
  ASSERT_TRUE(use_api_key("good-key").has_value());
  // This tool's answer is not what call_json can read, so the error names the tool and not the
  // parsing problem.
  EXPECT_EQ(call_json("get_for_you_feed", Json{{"limit", 3}}).error().display(),
            "alphaXiv sent an unexpected reply to get_for_you_feed.");
  // call_text hands the text on unparsed, so even half a JSON object is a valid result.
  EXPECT_EQ(call_text("broken_answer", Json::object()).value_or("?"), "{\"half\": ");
  EXPECT_TRUE(call_text("no_such_tool", Json::object()).error().display().starts_with("alphaXiv: "));
  auto tools = list_tools();
  ASSERT_TRUE(tools.has_value()) << tools.error().display();
  // A lower bound, so tools added to the service don't break the test.
  EXPECT_GE(tools->size(), 9u);
  const auto inits = received("initialize");
  EXPECT_EQ(inits.size(), 2u);  // the key's check, then the one cached session
  for (const auto& init : inits) {
    EXPECT_EQ(init["clientInfo"], (Json{{"name", "Orvanta"}, {"version", "1.1.117"}})) << init.dump();
  }
}

TEST_F(AlphaxivService, HotFeedDedupesHydratesAndIsCachedPerLimit) {
  ASSERT_TRUE(use_api_key("good-key").has_value());
  control({{"missingPages", {"abc123.page-paper"}}});
  // The limit is brought into the range 1 to 50 before the request: 1000 is sent as 50, and 0
  // further down as 1.
  auto r = feed(AlphaxivFeedArgs{{ListKind::Hot}, 1000, false});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(tool_calls("get_hot_feed").at(0), (Json{{"limit", 50}}));
  const auto& arxiv = r->items[0];
  // The lookup set in SetUp fails, so the title is made from the id and the row is kept.
  EXPECT_EQ(arxiv.hit.title, "arXiv:2401.01234");
  EXPECT_EQ(arxiv.hit.year, 2024);
  EXPECT_EQ(arxiv.hit.source, "alphaxiv");
  EXPECT_EQ(arxiv.discussion_url, base_ + "/abs/2401.01234");
  const auto& page = r->items[1];
  EXPECT_EQ(page.hit.title, "Neural Scaling &amp; Laws");
  EXPECT_EQ(page.hit.authors, std::vector<std::string>{"A. Writer"});
  EXPECT_EQ(page.published, "2023-07-09");
  EXPECT_EQ(r->items[2].hit.title, "Page paper");  // its page answered 404
  EXPECT_EQ(r->items[2].hit.authors, std::vector<std::string>{});

  // Asking for 50 finds the entry stored for 1000, so the cache key uses the limited value.
  // Setting the last argument to true, as below, goes past the cache.
  ASSERT_TRUE(feed(AlphaxivFeedArgs{{ListKind::Hot}, 50, false}).has_value());
  EXPECT_EQ(tool_calls("get_hot_feed").size(), 1u);
  ASSERT_TRUE(feed(AlphaxivFeedArgs{{ListKind::Hot}, 50, true}).has_value());
  EXPECT_EQ(tool_calls("get_hot_feed").size(), 2u);
  // Another limit is another cache entry: this asks the service again instead of cutting the
  // stored list short.
  auto one = feed(AlphaxivFeedArgs{{ListKind::Hot}, 0, false});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->items.size(), 1u);
  EXPECT_EQ(tool_calls("get_hot_feed").back(), (Json{{"limit", 1}}));
}

TEST_F(AlphaxivService, ArxivRowsTakeTheLookupsHitAsAlphaxivs) {
  ASSERT_TRUE(use_api_key("good-key").has_value());
  std::vector<std::string> asked;
  set_arxiv_lookup([&asked](const std::vector<std::string>& ids) -> Result<feeds::ArxivEntries> {
    asked = ids;
    paperloom_core::search::ArxivAtomEntry e;
    // The hit is labelled "arxiv" here on purpose; the feed must relabel it as its own source and
    // cut the timestamp to the day.
    e.hit = feeds::arxiv_hit("2401.01234", "From arXiv", {"A. One"}, "Abstract", "arxiv");
    e.categories = {"cs.LG"};
    e.published = "2024-01-15T00:00:00Z";
    return feeds::ArxivEntries{{"2401.01234", e}};
  });
  auto r = feed(AlphaxivFeedArgs{{ListKind::Hot}, 10, false});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(asked, std::vector<std::string>{"2401.01234"});  // once, only the arXiv id
  const auto& item = r->items.at(0);
  EXPECT_EQ(item.hit.title, "From arXiv");
  EXPECT_EQ(item.hit.source, "alphaxiv");
  EXPECT_EQ(item.categories, std::vector<std::string>{"cs.LG"});
  EXPECT_EQ(item.published, "2024-01-15");
}

TEST_F(AlphaxivService, OnlyTheFirstMebibyteOfAPageIsRead) {
  ASSERT_TRUE(use_api_key("good-key").has_value());
  // Replaces the hot list with two papers whose oversized pages carry their tags near the start
  // and past the limit. For the second the title falls back to the id: "big.head-late" gives "Head
  // late".
  control({{"hotText", R"({"papers":[{"universal_paper_id":"big.head-first"},{"universal_paper_id":"big.head-late"}]})"},
           {"bigPages", {{"big.head-first", "early"}, {"big.head-late", "late"}}}});
  auto r = feed(AlphaxivFeedArgs{{ListKind::Hot}, 30, false});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->items.size(), 2u);
  // The head arrived within the limit although the page is larger.
  EXPECT_EQ(r->items[0].hit.title, "Page of big.head-first");
  // Tags past the limit are never read: the title is made from the id.
  EXPECT_EQ(r->items[1].hit.title, "Head late");
}

TEST_F(AlphaxivService, PagesAreFetchedFourAtATime) {
  ASSERT_TRUE(use_api_key("good-key").has_value());
  Json papers = Json::array();
  Json delays = Json::object();
  for (int i = 0; i < 9; ++i) {
    const std::string id = "page-paper-" + std::to_string(i);
    papers.push_back(Json{{"universal_paper_id", id}});
    // The delay makes requests overlap, so the service can see how many are open at once. Nine
    // pages need three rounds of at most four.
    delays[id] = 150;
  }
  control({{"hotText", Json{{"papers", papers}}.dump()}, {"pageDelayMs", delays}});
  auto r = feed(AlphaxivFeedArgs{{ListKind::Hot}, 30, false});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->items.size(), 9u);
  // Pages may finish in any order, but each result must stay with its own row.
  EXPECT_EQ(r->items[8].hit.title, "Page of page-paper-8");
  auto pages = client_.get(base_ + "/_pages");
  ASSERT_TRUE(pages.has_value());
  // Checked for equality: fewer would mean the pages are fetched too slowly, more that the limit
  // is not kept.
  EXPECT_EQ(Json::parse(pages->body)["maxInFlight"], 4);
}

TEST_F(AlphaxivService, PageCallsDropTheFeedsTheirToolChanges) {
  ASSERT_TRUE(use_api_key("good-key").has_value());
  ASSERT_TRUE(feed(AlphaxivFeedArgs{{ListKind::Hot}, 5, false}).has_value());
  ASSERT_TRUE(feed(AlphaxivFeedArgs{{ListKind::Folder, "f-later"}, 5, false}).has_value());
  auto& cache = feeds::cache::CACHE();
  // Listing changes nothing, so the folder feed stays cached.
  auto listed = call_for_page("list_library", Json::object());
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_TRUE(listed->contains("content"));
  EXPECT_TRUE(cache.contains("alphaxiv:folder:f-later:5"));
  // A tool's own error result is still the command's answer, and the feeds go.
  auto failed = call_for_page("save_papers_to_folder", Json{{"paper_ids_or_urls", {"x"}}, {"folder_id", "missing"}});
  // Here a tool error arrives as a value with "isError" set, unlike save_papers, which turns it
  // into a failed result.
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["isError"], true);
  EXPECT_FALSE(cache.contains("alphaxiv:folder:f-later:5"));
  EXPECT_TRUE(cache.contains("alphaxiv:hot:5"));
}

TEST_F(AlphaxivService, FeedLifetimesOnAClockMovedByHand) {
  ASSERT_TRUE(use_api_key("good-key").has_value());
  // The cache and the test share this clock, so hours can pass without waiting. Using a cache of
  // its own also keeps the program-wide one out of the count.
  auto clock = std::make_shared<paperloom_testing::ManualClock>();
  feeds::cache::FeedCache cache(clock);
  // The folder as a plain text (empty: none), the list made from it in the
  // loop: a table of lists with optional texts made GCC 12's optimiser warn of
  // a flag it could not prove set.
  struct Case {
    ListKind kind;
    std::string folder;
    std::string tool;
    std::chrono::seconds ttl;
  };
  // Half an hour for the hot list, three hours for followed researchers and two minutes for a
  // folder.
  const Case cases[] = {{ListKind::Hot, "", "get_hot_feed", std::chrono::seconds(1800)},
                        {ListKind::Following, "", "get_researcher_papers", std::chrono::seconds(10800)},
                        {ListKind::Folder, "f-reading", "list_library", std::chrono::seconds(120)}};
  for (const auto& c : cases) {
    AlphaxivList list{c.kind, c.folder.empty() ? std::nullopt : std::optional<std::string>(c.folder)};
    const auto calls = [&] { return tool_calls(c.tool).size(); };
    // The log keeps growing across the cases, so calls are counted from here.
    const std::size_t start = calls();
    ASSERT_TRUE(feed(AlphaxivFeedArgs{list, 5, false}, cache).has_value()) << c.tool;
    // One second short of the lifetime the entry still answers; one second more and its age equals
    // the lifetime, which already counts as expired. For the hot list that is 1799 against 1800
    // seconds.
    clock->advance(c.ttl - std::chrono::seconds(1));
    ASSERT_TRUE(feed(AlphaxivFeedArgs{list, 5, false}, cache).has_value());
    EXPECT_EQ(calls(), start + 1) << c.tool;
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(feed(AlphaxivFeedArgs{list, 5, false}, cache).has_value());
    EXPECT_EQ(calls(), start + 2) << c.tool;
  }
}

TEST_F(AlphaxivService, FollowingAndFolderFeeds) {
  ASSERT_TRUE(use_api_key("good-key").has_value());
  auto following = feed(AlphaxivFeedArgs{{ListKind::Following}, 30, false});
  ASSERT_TRUE(following.has_value()) << following.error().display();
  const Json sent = tool_calls("get_researcher_papers").at(0);
  EXPECT_EQ(sent["researchers"], (Json{"ada", "alan"}));
  EXPECT_EQ(sent["limit_per_researcher"], 5);
  // The day depends on when the test runs, so only the length of YYYY-MM-DD is checked.
  EXPECT_EQ(sent["published_after"].get<std::string>().size(), 10u);
  ASSERT_EQ(following->items.size(), 3u);
  EXPECT_EQ(following->items[0].hit.value, "2403.00002");  // newest first
  EXPECT_EQ(following->items[0].via, "Ada Lovelace");
  EXPECT_EQ(following->items[2].via, "Alan Turing");

  // An unknown folder is an error, while an existing one without papers would be an empty list.
  EXPECT_EQ(feed(AlphaxivFeedArgs{{ListKind::Folder, "nope"}, 30, false}).error().display(), "That alphaXiv folder is gone.");
  auto folder = feed(AlphaxivFeedArgs{{ListKind::Folder, "f-reading"}, 30, false});
  ASSERT_TRUE(folder.has_value());
  ASSERT_EQ(folder->items.size(), 1u);
  EXPECT_EQ(folder->items[0].hit.title, "A Study of Things");
}

TEST_F(AlphaxivService, SavingAndRemovingDropOnlyFolderFeeds) {
  ASSERT_TRUE(use_api_key("good-key").has_value());
  ASSERT_TRUE(feed(AlphaxivFeedArgs{{ListKind::Hot}, 5, false}).has_value());
  ASSERT_TRUE(feed(AlphaxivFeedArgs{{ListKind::Folder, "f-later"}, 5, false}).has_value());
  auto& cache = feeds::cache::CACHE();
  ASSERT_TRUE(cache.contains("alphaxiv:folder:f-later:5"));

  // Without a folder the call is refused and the cached folder feed stays.
  EXPECT_EQ(remove_papers(AlphaxivFolderChange{{"x"}, std::nullopt}).error().display(),
            "Say which folder to remove them from.");
  EXPECT_TRUE(cache.contains("alphaxiv:folder:f-later:5"));
  // When the service turns the save down, save_papers keeps the cached feeds, whereas
  // call_for_page drops them on a tool error too.
  EXPECT_TRUE(save_papers(AlphaxivFolderChange{{"x"}, "missing"}).error().display().starts_with("alphaXiv: No such folder"));
  EXPECT_TRUE(cache.contains("alphaxiv:folder:f-later:5"));

  auto saved = save_papers(AlphaxivFolderChange{{"2402.00001"}, "f-later"});
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  EXPECT_EQ(*saved, "Saved 1 paper(s) to Later.");
  EXPECT_FALSE(cache.contains("alphaxiv:folder:f-later:5"));
  EXPECT_TRUE(cache.contains("alphaxiv:hot:5"));
  // The list was dropped by the save, so this one is fetched again and includes the new paper.
  auto later = feed(AlphaxivFeedArgs{{ListKind::Folder, "f-later"}, 5, false});
  ASSERT_EQ(later->items.size(), 1u);

  // The id is trimmed before use, and the address is built from the trimmed form.
  auto details = paper("  2402.00001 ");
  ASSERT_TRUE(details.has_value()) << details.error().display();
  EXPECT_EQ(details->paper_id, "2402.00001");
  EXPECT_EQ(details->url, base_ + "/abs/2402.00001");
  EXPECT_EQ(details->saved_in, std::vector<std::string>{"f-later"});
  EXPECT_EQ(details->notes, std::nullopt);
  ASSERT_EQ(details->folders.size(), 2u);
  EXPECT_EQ(details->folders[1], (AlphaxivFolder{"f-later", "Later", "custom", "f-reading", 1}));
  EXPECT_EQ(paper("2401.01234")->notes, "Good baseline.\nCheck table 2.");

  ASSERT_TRUE(remove_papers(AlphaxivFolderChange{{"2402.00001"}, "f-later"}).has_value());
  // Read back from the service, so the removal is confirmed there and not just in the reply.
  EXPECT_EQ(paper("2402.00001")->saved_in, std::vector<std::string>{});
  // Signing out forgets every alphaXiv feed.
  ASSERT_TRUE(sign_out().has_value());
  EXPECT_FALSE(cache.contains("alphaxiv:hot:5"));
}

TEST_F(AlphaxivServiceSse, SearchSendsTermsAndHydratesRowsOverTheEventStream) {
  ASSERT_TRUE(use_api_key("good-key").has_value());
  // A blank query succeeds with no hits and never reaches the service.
  auto none = search_papers(" \t ", 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(tool_calls("discover_papers").empty());

  // The inner run of spaces shrinks to one, and a limit of 0 is treated as 1, so one hit comes
  // back.
  auto hits = search_papers("  deep   learning ", 0);
  ASSERT_TRUE(hits.has_value()) << hits.error().display();
  EXPECT_EQ(tool_calls("discover_papers").at(0),
            (Json{{"keywords", {"deep learning"}}, {"question", "deep learning"}, {"difficulty", 3}}));
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].title, "A Study of Things");
  auto both = search_papers("things", 25);
  ASSERT_EQ(both->size(), 2u);
  // The second row takes its title and abstract from its page.
  EXPECT_EQ((*both)[1].title, "Page of abc123.page-paper");
  EXPECT_EQ((*both)[1].abstract_, "About abc123.page-paper");
}

// The real keychain (gnome-keyring in the test's desktop session).
class AlphaxivKeychainInSession : public AlphaxivService {
 protected:
  void SetUp() override {
    // Outside testing/with-desktop-session.sh there is no keychain to talk to.
    if (!real_keychain().load()) GTEST_SKIP() << "needs the keychain of a desktop session";
    AlphaxivService::SetUp();
    // The base SetUp has just installed the in-memory keychain; this puts the real one in its
    // place and must come after it.
    reset_for_tests(real_keychain());
  }
  // Reads the record with a separate tool, so the test does not rely on the program's own keychain
  // code to judge what was stored.
  static std::string lookup() {
    return paperloom_testing::run_process(
               {"secret-tool", "lookup", "service", "com.paperloom.app", "username", "alphaxiv-credentials"})
        .out;
  }
};

TEST_F(AlphaxivKeychainInSession, SignInIsStoredAndSignOutRemovesIt) {
  auto a = sign_in(browser(), std::chrono::seconds(20));
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_TRUE(a->remembered);
  auto stored = read_credentials(lookup());
  ASSERT_TRUE(stored.has_value()) << lookup();
  EXPECT_EQ(std::get<Oauth>(*stored).name, "Ada Reader");
  // A new run reads it back.
  reset_for_tests(real_keychain());
  EXPECT_EQ(account()->method, "oauth");
  ASSERT_TRUE(sign_out().has_value());
  // The tool prints nothing when no record matches.
  EXPECT_EQ(lookup(), "");
  // Starting afresh makes the program ask the keychain again, so the empty account cannot come
  // from memory alone.
  reset_for_tests(real_keychain());
  EXPECT_EQ(account(), std::nullopt);
}

}  // namespace
}  // namespace paperloom_lib::commands::alphaxiv
