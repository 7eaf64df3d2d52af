// The local MCP server over real sockets: the message forms, both checks, the
// tool-call round trip through the page with its time-out, stop and refusals,
// the token's keeping, and the protocol's reference client against it.
#include "app/mcp/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "app/keychain/secret_store.h"
#include "app/settings/settings.h"
#include "app/state.h"
#include "core/json/output.h"
#include "core/runtime.h"
#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/raw_http.h"
#include "testing/reconnect_flood.h"
#include "testing/slow_flood.h"

namespace paperloom_lib::commands::mcp_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using paperloom_testing::http_bytes;
using paperloom_testing::raw_request;
using paperloom_testing::RawConnection;
using paperloom_testing::RawReply;
using paperloom_testing::TempDir;

// ---- the message forms ------------------------------------------------------------------

TEST(McpMessages, IdsComeBackUnchangedInBothEnvelopes) {
  // The ids are a number, a string, null and an object, since the server has to hand back whatever
  // JSON value the client chose. None of the texts has blanks, so each can be pasted straight into
  // the expected compact body.
  for (const char* id : {"7", "\"abc\"", "null", "{\"k\":1}"}) {
    const Json parsed = Json::parse(id);
    // The members stand in alphabetical order, because whole bodies are compared as text. Id 7
    // gives {"id":7,"jsonrpc":"2.0","result":{}}.
    EXPECT_EQ(rpc_ok(parsed, Json::object()).body, std::string("{\"id\":") + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}");
    // A protocol error also carries the id, so that the client can match the refusal to its
    // request.
    EXPECT_EQ(rpc_error(parsed, -32602, "Unknown tool: X y").body,
              std::string("{\"error\":{\"code\":-32602,\"message\":\"Unknown tool: X y\"},\"id\":") + id +
                  ",\"jsonrpc\":\"2.0\"}");
  }
  auto r = rpc_ok(1, Json::object());
  EXPECT_EQ(r.status, 200);
  // An assertion, not an expectation, because the next line indexes the first header and would
  // read past an empty list.
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].second, "application/json");
}

TEST(McpMessages, ToolDescriptionsAndResults) {
  // The fourth member says whether the tool writes. false here has to come out as readOnlyHint
  // true, so the flag is inverted on its way to the client.
  McpToolMeta read{"search", "Find papers", Json{{"type", "object"}, {"properties", Json::object()}}, false};
  // Sorting the members first makes the text independent of the order in which tool_to_mcp adds
  // them.
  EXPECT_EQ(paperloom_core::json::dump_compact(paperloom_core::json::sorted(tool_to_mcp(read))),
            R"({"annotations":{"readOnlyHint":true},"description":"Find papers","inputSchema":{"properties":{},"type":"object"},"name":"search"})");
  McpToolMeta write{"tag", "", true, true};  // a schema that is no object is carried as it is
  EXPECT_EQ(tool_to_mcp(write)["annotations"]["readOnlyHint"], false);
  EXPECT_EQ(tool_to_mcp(write)["inputSchema"], true);
  // An empty payload still gives one content item with an empty text, not an empty list.
  EXPECT_EQ(tool_result(3, false, "").body,
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"","type":"text"}],"isError":false}})");
  // A tool that failed is a result with isError set, under "result" and not under "error": the
  // protocol exchange itself succeeded.
  EXPECT_EQ(tool_result("x", true, "bad").body,
            R"({"id":"x","jsonrpc":"2.0","result":{"content":[{"text":"bad","type":"text"}],"isError":true}})");
}

TEST(McpMessages, InitializeResultIsFixed) {
  const Json r = initialize_result("1.1.117");
  EXPECT_EQ(r["protocolVersion"], "2025-06-18");
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside the initializer would split the macro's arguments.
  EXPECT_EQ(r["capabilities"], (Json{{"tools", {{"listChanged", true}}}}));
  EXPECT_EQ(r["serverInfo"], (Json{{"name", "orvanta"}, {"version", "1.1.117"}}));
  // Only the length in bytes is pinned, so a rewording that changes it has to change this number
  // too.
  EXPECT_EQ(r["instructions"].get<std::string>().size(), 182u);
}

TEST(McpMessages, TokensAreVersionFourUuidsInHex) {
  const std::string a = new_token(), b = new_token();
  EXPECT_NE(a, b);
  // 128 bits in hex without hyphens make 32 digits. The assertion guards the indexing of digits 12
  // and 16 below.
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Digit 12 holds a UUID's version, here 4. Digit 16 holds the variant, whose top two bits are
  // 10, which leaves 8, 9, a or b.
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
  EXPECT_TRUE(same_token(a, a));
  EXPECT_FALSE(same_token(a, b));
  // Tokens of different length, here 31 digits against 32, are unequal and must not be compared
  // past the shorter one's end.
  EXPECT_FALSE(same_token(a.substr(1), a));
}

// Works on the real keychain's entry, not on MemoryKeychain. The session test calls it before it
// starts and after it ends, so that no token is carried into or out of it.
Status secret_store_remove_for_test() { return secret_store::store::remove(kTokenKey); }

// ---- a running server --------------------------------------------------------------------

// The keychain entry, in memory; a write may be made to fail.
struct MemoryKeychain {
  std::mutex mu;
  std::optional<std::string> value;
  // Checked before anything changes, so a refused write leaves both the value and the count as
  // they were.
  bool fail_writes = false;
  // Counts the successful writes only. A test compares it before and after a call to show that
  // nothing was written.
  int writes = 0;
  // Both functions keep a pointer to this object, so it has to outlive every server that was given
  // the store.
  TokenStore store() {
    return TokenStore{[this]() -> std::optional<std::string> {
                        std::lock_guard lock(mu);
                        return value;
                      },
                      [this](const std::string& v) -> Status {
                        std::lock_guard lock(mu);
                        if (fail_writes) return std::unexpected(paperloom_core::Error::msg("keychain unavailable: locked"));
                        ++writes;
                        value = v;
                        return {};
                      }};
  }
};

// The page: records every tool-call event; answers them when told to.
struct Page {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Json> events;
  // While false, the emitter reports an error and records nothing, which the server turns into the
  // kBridgeUnavailable answer.
  bool available = true;
  std::function<void(const Json&)> answer;  // run on a thread of its own for each event

  // The returned function points back at this Page, so the page must outlive the server it is
  // given to.
  EmitToMain emitter() {
    return [this](const Json& payload) -> Status {
      // The handler is copied under the lock and used after it is released, so an answer never
      // runs while mu is held.
      std::function<void(const Json&)> a;
      {
        std::lock_guard lock(mu);
        if (!available) return std::unexpected(paperloom_core::Error::msg("no window labelled main"));
        events.push_back(payload);
        a = answer;
      }
      // Notified after the lock is released, so the woken thread can take it at once. The event is
      // already queued, so a waiter cannot miss it.
      cv.notify_all();
      // Posted rather than called here, so that the emit can return to the server without waiting
      // for the answer. The payload is captured by copy because the reference is only good during
      // this call.
      if (a) paperloom_core::runtime::post([a, payload] { a(payload); });
      return {};
    };
  }
  // Takes the oldest event not yet taken, or nothing once the limit has passed. An event that came
  // before the call is found at once, since the condition is tested before any wait.
  std::optional<Json> next(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return !events.empty(); })) return std::nullopt;
    Json e = events.front();
    events.pop_front();
    return e;
  }
};

// Holds what one test needs: its own directories, an in-memory keychain, a page and at most one
// current server. The framework builds a new fixture for each test, so no token or catalog passes
// from one to the next.
class McpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.config_dir = tmp / "config/paperloom";
    paths.data_dir = tmp / "data/paperloom";
    fs::create_directories(paths.config_dir);
  }
  // Runs before the members are destroyed, so the server stops while the page and the keychain it
  // calls still exist. Only the server held at the end is stopped here; a test that replaces a
  // running one has to stop it itself.
  void TearDown() override {
    if (server) stop(*server);
  }

  // Replaces the fixture's server with one that is not started yet. An earlier one lives on only
  // while someone else, such as an AppState, still shares it.
  std::shared_ptr<McpServer> make(McpSettings s = test_settings()) {
    server = std::make_shared<McpServer>(s, keychain.store());
    return server;
  }
  // Port 0 lets the system pick a free port, so tests do not collide with each other or with a
  // running program. The wait of 10 seconds replaces the default 300, so a lost answer does not
  // hold a test for minutes.
  static McpSettings test_settings() {
    McpSettings s;
    s.port = 0;
    s.call_wait = 10s;
    return s;
  }
  std::uint16_t start_server(McpSettings s = test_settings()) {
    // The settings count only when no server has been made yet; otherwise the existing object is
    // started with its own.
    if (!server) make(s);
    auto port = start(*server, paths, page.emitter(), "1.1.117");
    // A function that returns a value cannot use an assertion that returns, so a failed start is
    // recorded here and the caller goes on with port 0. The error is read only when there is one.
    EXPECT_TRUE(port.has_value()) << (port ? "" : port.error().display());
    return port.value_or(0);
  }
  // Read afresh from the server on each call, so auth() follows a regenerated token. It is empty
  // when no token is in force.
  std::string token() {
    std::lock_guard lock(server->token_mu);
    return server->token.value_or("");
  }
  std::string auth() { return "Authorization: Bearer " + token() + "\r\n"; }
  // Empty headers stand for the current token, so a request without one has to pass some other
  // header, as BearerTokenForms does with X-Other.
  RawReply post(std::uint16_t port, std::string_view body, std::string headers = "") {
    if (headers.empty()) headers = auth();
    return raw_request(port, http_bytes("POST", "/mcp", headers + "Content-Type: application/json\r\n", body));
  }
  // Parsing throws on a body that is not JSON, such as the empty body of a refusal, so look at the
  // status first where a refusal is possible.
  static Json body_of(const RawReply& r) { return Json::parse(r.body); }

  TempDir tmp;
  AppPaths paths;
  MemoryKeychain keychain;
  Page page;
  // Declared last and so destroyed first: the store's functions point into keychain and the
  // emitter points into page.
  std::shared_ptr<McpServer> server;
};

// Clients holding the token that send their bodies a byte at a time take
// every place the server has; a client with a whole request is still answered
// at once, again and again, and a dribbler is answered 408 once its grace ends.
TEST_F(McpServerTest, ByteASecondBodiesLeaveRoomForAClient) {
  const auto port = start_server();
  // The blank line ends the header, so the server is left waiting for a body of 100000 bytes of
  // which only the first is sent.
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + auth() +
                           "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  // Keeping the connections here keeps their sockets open until the test ends.
  std::vector<std::unique_ptr<RawConnection>> slow;
  auto flood = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      slow.push_back(std::make_unique<RawConnection>(port));
      slow.back()->send(head + "{");
    }
  };
  flood(128);
  // Gives the server time to take the flood in, so that the first round meets a full house.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string init = R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
  for (int round = 0; round < 3; ++round) {
    // Each slow client sends one more byte per round, so none of them can be told apart simply by
    // having gone silent.
    for (auto& c : slow) c->send(" ");
    // The clock starts after those bytes are sent, so the bound of one second covers the whole
    // request alone.
    const auto started = std::chrono::steady_clock::now();
    const auto r = post(port, init);
    EXPECT_EQ(r.status, 200) << "round " << round;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << "round " << round;
    if (r.status == 200) {
      EXPECT_EQ(body_of(r)["id"], 7) << "round " << round;
    }
    // Sixteen newcomers refill places that were taken back. The three requests thus meet 128, 144
    // and 160 connections opened so far.
    flood(16);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  RawConnection late(port);
  late.send(head + "{");
  const auto started = std::chrono::steady_clock::now();
  // Ten bytes at 300 ms apart last 3 seconds, well past the 1.8 seconds checked below, so the 408
  // comes to a client that was still sending. It needs its own thread because this one blocks in
  // the read.
  std::thread drip([&] {
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      late.send(" ");
    }
  });
  const auto reply = late.read(std::chrono::seconds(10));
  // Joined before anything else, since the thread uses late and since destroying a thread that is
  // still joinable ends the process.
  drip.join();
  EXPECT_EQ(reply.status, 408);
  // A lower bound: a slow client must get its grace and not be cut off at the first slow byte.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1800));
}

// The same clients sending just above the floor rate, 128 or 1,000 of them
// and back as soon as they are closed: a client's call is still answered each
// time, where a server that kept the flood's places would close it unanswered.
TEST_F(McpServerTest, BodiesJustAboveTheFloorRateLeaveRoomForAClient) {
  const auto port = start_server();
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + auth() +
                           "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
  const std::string init = R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
  // The call's own time, before any flood.
  const std::string call = http_bytes("POST", "/mcp", auth() + "Content-Type: application/json\r\n", init);
  const auto alone = paperloom_testing::slowest_alone(port, call, 200);
  // The value is dereferenced for every bound below, so there is no going on without it.
  ASSERT_TRUE(alone);
  for (const std::size_t flooders : {std::size_t{128}, std::size_t{1000}}) {
    SCOPED_TRACE("flood of " + std::to_string(flooders));
    // Both ends of each connection are in this process, hence two descriptors apiece plus some to
    // spare: 768 for 128 connections, 2512 for 1000. The skip leaves the test, but what a smaller
    // flood has already shown still counts.
    if (!paperloom_testing::ensure_open_files(2 * flooders + 512)) GTEST_SKIP() << "too few open files allowed";
    paperloom_testing::SlowFlood flood(port, head, flooders, 4400, 100000, std::chrono::minutes(4));
    // Polls for up to 10 seconds (1000 times 10 ms) until the whole flood is running, because a
    // request timed earlier would not meet the full load.
    for (int i = 0; i < 1000 && !flood.all_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(flood.all_started());
    const double taken = paperloom_testing::reopened_per_second(flood, std::chrono::milliseconds(500));
    // The third figure is how many flooders exceed the server's 128 places: 0 for 128 and 872 for
    // 1000. The comparison keeps the unsigned subtraction from wrapping should a smaller flood be
    // added.
    const auto bound = paperloom_testing::flood_bound(*alone, flooders > 128 ? flooders - 128 : 0, taken);
    const auto closed_before = flood.closed_unanswered();
    int served = 0;
    for (int round = 0; round < 20; ++round) {
      // The limit is twice the bound, so an answer that comes somewhat late is still received and
      // reported with its time, rather than looking like no answer.
      const auto t = paperloom_testing::timed_request(port, call, 2 * bound.bound);
      // The bound is worked out again for each round from the time taken and the flood itself, and
      // the expectation below uses this one, not the first.
      const auto judged = paperloom_testing::round_bound(bound, t.took, *alone, flooders > 128 ? flooders - 128 : 0, flood);
      EXPECT_EQ(t.reply.status, 200) << "round " << round << " after " << t.took.count() << " ms, " << judged.describe();
      EXPECT_LE(t.took, judged.bound) << "round " << round << ", " << judged.describe();
      // The status is tested first, so the body is parsed only when there is one to parse.
      if (t.reply.status == 200 && body_of(t.reply)["id"] == 7) ++served;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(served, 20);
    // The client got in at the flood's expense, while it held the server.
    EXPECT_GT(flood.closed_unanswered(), closed_before);
    // Had the flood ended early, the later rounds would have met an idle server and shown nothing.
    EXPECT_TRUE(flood.running());
    // Stopped before the loop goes on, so that the next size is measured against its own flood
    // alone.
    flood.stop();
  }
}

// A thousand connections that send nothing, or half a header, and come back
// the moment they are closed keep every place taken and the queue of
// connections not yet accepted full; a client's call, sent whole at once, is
// still answered within a second, 19 times of 20 at least.
TEST_F(McpServerTest, AThousandReconnectingConnectionsLeaveRoomForAClient) {
  const auto port = start_server();
  constexpr std::size_t kFlood = 1000;
  if (!paperloom_testing::ensure_open_files(2 * kFlood + 512)) GTEST_SKIP() << "too few open files allowed";
  const std::string init = R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
  const std::string request = http_bytes("POST", "/mcp", auth() + "Content-Type: application/json\r\n", init);
  const auto alone = paperloom_testing::slowest_alone(port, request, 200);
  ASSERT_TRUE(alone);
  // The second head ends after a complete header line but without the blank line that closes a
  // header, so the server goes on waiting for more.
  for (const std::string& head : {std::string(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + auth()}) {
    SCOPED_TRACE(head.empty() ? "silent connections" : "half a header each");
    paperloom_testing::ReconnectFlood flood(port, head, kFlood);
    for (int i = 0; i < 1000 && !flood.all_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(flood.all_started());
    const auto bound = paperloom_testing::reconnect_bound(*alone, flood, kFlood, 128);
    // Taken before the timed requests, so that only closures during them count towards the
    // comparison below.
    const auto closed_before = flood.closed_by_server();
    const auto t = paperloom_testing::answered_within(port, request, 200, 20, bound.bound);
    EXPECT_GE(t.in_time, 19) << t.describe() << "; " << bound.describe();
    // Puts the measured figures into the test report even when the test passes, so a slow drift
    // towards the bound can be seen.
    RecordProperty(head.empty() ? "silent_connections" : "half_a_header_each", t.describe() + "; " + bound.describe());
    // The flood held the server throughout: its places were taken back again and again.
    EXPECT_GT(flood.closed_by_server() - closed_before, kFlood);
    EXPECT_TRUE(flood.running());
  }
}

TEST_F(McpServerTest, HostCheckComesBeforeTheToken) {
  const auto port = start_server();
  const std::string p = std::to_string(port);
  // The host must match name and port exactly. A missing port, a longer name that merely begins
  // with the address, and a port with a digit added in front are all refused. The foreign host
  // without a token answers 403 and not 401, which is what shows the order of the two checks.
  struct Case {
    std::string host;
    bool with_token;
    int status;
  } cases[] = {
      {"localhost:" + p, true, 200},  {"127.0.0.1:" + p, true, 200}, {"[::1]:" + p, true, 403},
      {"localhost", true, 403},       {"evil.example", true, 403},   {"127.0.0.1.evil.example", true, 403},
      {"", true, 403},                {"evil.example", false, 403},  {"localhost:" + p, false, 401},
      {"localhost:1" + p, true, 403},
  };
  for (const auto& c : cases) {
    auto r = raw_request(port, http_bytes("POST", "/mcp", c.with_token ? auth() : "",
                                          R"({"jsonrpc":"2.0","id":1,"method":"ping"})", c.host));
    EXPECT_EQ(r.status, c.status) << c.host << " token " << c.with_token;
    if (c.status != 200) { EXPECT_EQ(r.body, "") << c.host; }
  }
}

TEST_F(McpServerTest, BearerTokenForms) {
  const auto port = start_server();
  const std::string t = token();
  // The scheme is taken as "Bearer" or "bearer" but not in capitals, and exactly one space must
  // follow. The wrong tokens are one digit short, one digit long, and of the right length with a
  // last byte outside ASCII.
  struct Case {
    std::string header;
    int status;
  } cases[] = {
      {"Authorization: Bearer " + t + "\r\n", 200},
      {"Authorization: bearer " + t + "\r\n", 200},
      {"Authorization: BEARER " + t + "\r\n", 401},
      {"Authorization: Bearer  " + t + "\r\n", 401},
      {"Authorization: Basic " + t + "\r\n", 401},
      {"Authorization: Bearer " + t.substr(1) + "\r\n", 401},
      {"Authorization: Bearer " + t + "0\r\n", 401},
      {"Authorization: Bearer " + t.substr(0, 31) + "\xe9\r\n", 401},
      {"X-Other: 1\r\n", 401},
  };
  for (const auto& c : cases) {
    auto r = post(port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", c.header);
    EXPECT_EQ(r.status, c.status) << c.header;
    if (c.status == 401) {
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.header("www-authenticate"));
    }
  }
  // GET is not served (with a token), and every path passes the checks first.
  EXPECT_EQ(raw_request(port, http_bytes("GET", "/mcp", auth())).status, 405);
  EXPECT_EQ(raw_request(port, http_bytes("GET", "/mcp")).status, 401);
  EXPECT_EQ(raw_request(port, http_bytes("DELETE", "/mcp", auth())).status, 405);
  EXPECT_EQ(raw_request(port, http_bytes("GET", "/other", auth())).status, 404);
  // The same path answers 404 to a holder of the token, so only such a client learns which paths
  // exist.
  EXPECT_EQ(raw_request(port, http_bytes("GET", "/other")).status, 401);
  // No cross-origin headers on any answer.
  auto r = post(port, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", auth() + "Origin: paperloom-app://localhost\r\n");
  EXPECT_EQ(r.status, 200);
  // Even the program's own origin gets no such header, although its request is served.
  EXPECT_FALSE(r.header("access-control-allow-origin"));
}

// Only a request without an origin (a program on this computer) or from the
// program's own pages is served; a web page's is refused whatever its content
// type and whether or not it holds the token, before the call reaches the page,
// and so is a request that names two origins, whichever comes first.
TEST_F(McpServerTest, OriginsOtherThanTheProgramsOwnAreRefused) {
  const auto port = start_server();
  set_catalog(*server, {{"search", "Find", Json::object(), false}});
  const std::string call = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search"}})";
  // The origin is compared as exact text: a trailing slash, capitals, a longer host, "null" and an
  // empty value all fail. Two origin lines give 400 even when both are the program's own, and the
  // lower-case "origin" counts as the same header.
  struct Case {
    std::string headers;
    bool with_token;
    int status;
  } cases[] = {
      {"Content-Type: application/json\r\n", true, 200},
      {"Origin: paperloom-app://localhost\r\nContent-Type: application/json\r\n", true, 200},
      {"Origin: https://evil.example\r\nContent-Type: application/json\r\n", true, 403},
      {"Origin: https://evil.example\r\nContent-Type: text/plain\r\n", true, 403},
      {"Origin: https://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n", true, 403},
      {"Origin: https://evil.example\r\n", false, 403},
      {"Origin: null\r\nContent-Type: application/json\r\n", true, 403},
      {"Origin: \r\nContent-Type: application/json\r\n", true, 403},
      {"Origin: paperloom-app://localhost/\r\nContent-Type: application/json\r\n", true, 403},
      {"Origin: PAPERLOOM-APP://LOCALHOST\r\nContent-Type: application/json\r\n", true, 403},
      {"Origin: paperloom-app://localhost.evil.example\r\nContent-Type: application/json\r\n", true, 403},
      {"Origin: http://127.0.0.1:{port}\r\nContent-Type: application/json\r\n", true, 403},
      {"Origin: paperloom-app://localhost\r\nOrigin: https://evil.example\r\n", true, 400},
      {"Origin: https://evil.example\r\nOrigin: paperloom-app://localhost\r\n", true, 400},
      {"Origin: paperloom-app://localhost\r\norigin: paperloom-app://localhost\r\n", true, 400},
  };
  // Written on the answering thread and read only after that thread is joined, so it needs no
  // lock.
  int reached = 0;
  for (const auto& c : cases) {
    // The page answers any call that gets through to it.
    std::thread answer([&] {
      // A served call may take up to 10 seconds to arrive. For a refusal the page listens 300 ms,
      // enough to notice a call that slipped through, which keeps the 13 refused cases to about 4
      // seconds in all.
      if (auto e = page.next(std::chrono::milliseconds(c.status == 200 ? 10000 : 300))) {
        ++reached;
        deliver_result(*server, (*e)["id"].get<std::string>(), true, "found");
      }
    });
    // Blocks until the server answers, and a served call is answered only after deliver_result,
    // which is why the page's part runs on another thread.
    const auto r = raw_request(port, http_bytes("POST", "/mcp", (c.with_token ? auth() : "") + c.headers, call));
    answer.join();
    EXPECT_EQ(r.status, c.status) << c.headers;
    if (c.status == 200) {
      EXPECT_EQ(body_of(r)["result"]["content"][0]["text"], "found") << c.headers;
    } else if (c.status == 403) {
      EXPECT_EQ(r.body, "") << c.headers;
    }
    EXPECT_FALSE(r.header("access-control-allow-origin")) << c.headers;
  }
  // Only the two calls that were served reached the page.
  EXPECT_EQ(reached, 2);
}

TEST_F(McpServerTest, MessageHandling) {
  const auto port = start_server();
  set_catalog(*server, {{"search", "Find", Json::object(), false}});
  // Protocol errors travel with HTTP status 200, and with a null id when none could be read. A
  // message without an "id" member is a notification and gets 202 with no body; an id that is
  // present but null is still answered. Method and tool names are case-sensitive, and an object
  // used as an id comes back with its members sorted.
  struct Case {
    std::string body;
    int status;
    std::string answer;  // exact body; empty for none
  } cases[] = {
      {"", 200, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"{\"id\":1,", 200, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"{} {}", 200, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"[]", 200, R"({"error":{"code":-32600,"message":"Batch requests are not supported"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"{}", 202, ""},
      {"\"text\"", 202, ""},
      {"null", 202, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"notifications/initialized"})", 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"PING"})", 200, R"({"error":{"code":-32601,"message":"Method not found"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200, R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":0,"method":"ping"})", 200, R"({"id":0,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":{"b":1,"a":2},"method":"ping"})", 200, R"({"id":{"a":2,"b":1},"jsonrpc":"2.0","result":{}})"},
      {R"({"id":3,"method":"tools/list"})", 200,
       R"({"id":3,"jsonrpc":"2.0","result":{"tools":[{"annotations":{"readOnlyHint":true},"description":"Find","inputSchema":{},"name":"search"}]}})"},
      {R"({"id":4,"method":"tools/call"})", 200,
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":""}})", 200,
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"tools/call","params":{"name":5}})", 200,
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5,"method":"tools/call","params":{"name":"Search"}})", 200,
       R"({"error":{"code":-32602,"message":"Unknown tool: Search"},"id":5,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto r = post(port, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  // "initialize" does not look at what the client announces.
  auto init = body_of(post(port, R"({"id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"));
  // The client announced 2025-11-25 and still gets the server's fixed 2025-06-18.
  EXPECT_EQ(init["result"], initialize_result("1.1.117"));
  // An empty catalog lists no tools.
  set_catalog(*server, {});
  EXPECT_EQ(post(port, R"({"id":6,"method":"tools/list"})").body, R"({"id":6,"jsonrpc":"2.0","result":{"tools":[]}})");
}

TEST_F(McpServerTest, ToolCallRoundTrip) {
  const auto port = start_server();
  set_catalog(*server, {{"search", "Find", Json::object(), false}});
  // Arguments left out reach the page as an empty object, while an explicit null is passed on as
  // null, so the front end can meet both forms.
  struct Case {
    std::string params;
    Json arguments;  // as the event carries them
    bool ok;
    std::string payload;
    std::string answer;
  } cases[] = {
      {R"({"name":"search","arguments":{"q":"x"}})", Json{{"q", "x"}}, true, "found 2",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"found 2","type":"text"}],"isError":false}})"},
      {R"({"name":"search"})", Json::object(), true, "",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"","type":"text"}],"isError":false}})"},
      {R"({"name":"search","arguments":null})", nullptr, false, "no library is open",
       R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"no library is open","type":"text"}],"isError":true}})"},
  };
  for (const auto& c : cases) {
    // The request blocks until its result is delivered, so it runs apart while this thread plays
    // the page. Should an assertion below leave the test, the future's destructor still waits for
    // the request, at most about the call_wait of 10 seconds.
    auto answered = std::async(std::launch::async, [&] {
      return post(port, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + c.params + "}");
    });
    auto event = page.next();
    ASSERT_TRUE(event) << c.params;
    ASSERT_EQ(event->size(), 3u);
    EXPECT_EQ(event->begin().key(), "id");  // the event's members in their order
    EXPECT_EQ((*event)["name"], "search");
    EXPECT_EQ((*event)["arguments"], c.arguments);
    const std::string id = (*event)["id"];
    // This id is the server's own, not the client's 1, which appears only in the answer. Clients
    // that happen to use the same id therefore cannot receive each other's results.
    EXPECT_EQ(id.size(), 32u);
    deliver_result(*server, id, c.ok, c.payload);
    // Sent before the body is read, so "second" would have a chance to show there if a later
    // delivery could replace the first.
    deliver_result(*server, id, true, "second");  // changes nothing
    auto r = answered.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.answer);
  }
  // Completing a call also takes it out of the waiting map; an entry left behind would count
  // against max_waiting.
  EXPECT_EQ(waiting_calls(*server), 0u);
  deliver_result(*server, "never-issued", true, "x");  // ignored
}

TEST_F(McpServerTest, CallsThatEndWithoutTheirResult) {
  McpSettings s = test_settings();
  // Short, because the first call below is meant to run out of time.
  s.call_wait = 200ms;
  const auto port = start_server(s);
  set_catalog(*server, {{"tag", "Tag", Json::object(), true}});
  const std::string call = R"({"id":"c","method":"tools/call","params":{"name":"tag"}})";
  // Calls that fail on the way to or from the page come back as tool results with isError set, so
  // the client gets a text it can show.
  auto result_text = [](const RawReply& r) {
    auto b = body_of(r);
    EXPECT_EQ(b["result"]["isError"], true);
    return b["result"]["content"][0]["text"].get<std::string>();
  };

  // No answer within the wait; a later delivery is ignored.
  auto timed = post(port, call);
  EXPECT_EQ(result_text(timed), std::string(kTimedOut));
  // The event was recorded although nobody answered it. It is taken only now, for the id that the
  // late delivery needs.
  auto event = page.next();
  ASSERT_TRUE(event);
  // Checked before the late delivery, so it is the time-out itself that removed the entry.
  EXPECT_EQ(waiting_calls(*server), 0u);
  deliver_result(*server, (*event)["id"], true, "late");

  // The page cannot be reached.
  {
    // The emitter reads this flag on another thread, so it is changed under the page's lock.
    std::lock_guard lock(page.mu);
    page.available = false;
  }
  EXPECT_EQ(result_text(post(port, call)), std::string(kBridgeUnavailable));
  // The entry of a call whose event could not be sent must go as well, since no result will ever
  // come for it.
  EXPECT_EQ(waiting_calls(*server), 0u);
}

TEST_F(McpServerTest, StopAnswersWaitingCallsAndStartsAgain) {
  const auto port = start_server();
  set_catalog(*server, {{"search", "Find", Json::object(), false}});
  auto waiting = std::async(std::launch::async, [&] {
    return post(port, R"({"id":9,"method":"tools/call","params":{"name":"search"}})");
  });
  // Once its event has arrived the call is known to have reached the server. Without this wait,
  // stop could run before the request was even accepted.
  ASSERT_TRUE(page.next());
  EXPECT_TRUE(is_running(*server));
  stop(*server);
  EXPECT_FALSE(is_running(*server));
  // stop does not just drop the connection: the waiting client still receives a complete answer.
  auto r = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"The MCP request was cancelled.","type":"text"}],"isError":true}})");
  // Stopped: nothing listens. The token and catalog stay.
  EXPECT_EQ(raw_request(port, http_bytes("POST", "/mcp", auth(), "{}")).status, 0);
  // Status 0 above stands for no answer at all.
  EXPECT_FALSE(token().empty());

  // A start right after a stop binds the same port again; a second start changes nothing.
  McpSettings again = test_settings();
  // A fixed port this time, the one just given up, so the next start has to bind that very number.
  again.port = port;
  server = std::make_shared<McpServer>(again, keychain.store());
  auto first = start(*server, paths, page.emitter(), "v");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, port);
  // Remembered to show that the second start leaves the token in force alone; a change would lock
  // out clients already configured.
  const std::string t = token();
  auto second = start(*server, paths, page.emitter(), "v");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, port);
  EXPECT_EQ(token(), t);
  EXPECT_EQ(post(port, R"({"id":1,"method":"ping"})").status, 200);

  // The port taken by another server: the bind failure, and no server runs.
  auto other = std::make_shared<McpServer>(again, keychain.store());
  auto taken = start(*other, paths, page.emitter(), "v");
  ASSERT_FALSE(taken.has_value());
  // Only the beginning is compared, because the text after the colon is the reason for the failure
  // and may differ between systems.
  EXPECT_TRUE(taken.error().display().starts_with("Couldn't bind the MCP server to 127.0.0.1:" + std::to_string(port) + ": "))
      << taken.error().display();
  // This object is not the fixture's server, so TearDown does not stop it.
  EXPECT_FALSE(is_running(*other));
}

TEST_F(McpServerTest, OversizedBodiesAreRefusedUnread) {
  const auto port = start_server();
  // A declared length past 4 MiB: 413 at once, while the body was never sent.
  RawConnection c(port);
  // Declares 4194305 bytes, the first length over the limit, and sends one. A server that waited
  // for the rest could not answer in time.
  c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + auth() + "Content-Length: " + std::to_string((4u << 20) + 1) +
         "\r\n\r\n{");
  EXPECT_EQ(c.read(5s).status, 413);
  // Chunked, growing past the limit.
  RawConnection d(port);
  // Chunked bodies declare no total, so here the limit can only be noticed while reading.
  d.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + auth() + "Transfer-Encoding: chunked\r\n\r\n");
  const std::string chunk(1u << 20, ' ');
  char size[16];
  // Chunk sizes are written in hexadecimal: 1048576 bytes become "100000".
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  // Four chunks make exactly 4 MiB, which is still allowed, and the fifth passes it. The loop ends
  // early if the server has already closed the connection.
  for (int i = 0; i < 5 && !d.closed_by_server(0ms); ++i) d.send(std::string(size) + chunk + "\r\n");
  EXPECT_EQ(d.read(5s).status, 413);
  // Just under the limit is read and parsed.
  std::string big = R"({"id":1,"method":"ping","pad":")" + std::string((4u << 20) - 100, 'a') + "\"}";
  // The text around the padding adds 33 bytes to its 4194204, so the body is 4194237 bytes long,
  // 67 under the limit. The unknown "pad" member is ignored.
  EXPECT_EQ(post(port, big).body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpServerTest, ManyWaitingCallsHoldNoThreadAndAreCapped) {
  McpSettings s = test_settings();
  // Well below the default of 256, so the cap is reached with few sockets.
  s.max_waiting = 64;
  const auto port = start_server(s);
  set_catalog(*server, {{"search", "Find", Json::object(), false}});
  const std::string call = http_bytes("POST", "/mcp", auth() + "Content-Type: application/json\r\n",
                                      R"({"id":1,"method":"tools/call","params":{"name":"search"}})");
  // Nothing is read from these yet; the calls have to stay open while the cap is tested.
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < 64; ++i) {
    conns.push_back(std::make_unique<RawConnection>(port));
    conns.back()->send(call);
  }
  std::vector<std::string> ids;
  // Events come in the order the server handled the calls, which need not be the order of the
  // connections, so ids[i] does not have to belong to conns[i].
  for (int i = 0; i < 64; ++i) {
    auto e = page.next();
    ASSERT_TRUE(e) << i;
    ids.push_back((*e)["id"]);
  }
  EXPECT_EQ(waiting_calls(*server), 64u);
  // The server still answers while they all wait.
  EXPECT_EQ(body_of(post(port, R"({"id":0,"method":"initialize"})"))["result"]["protocolVersion"], "2025-06-18");
  // One more is refused rather than queued.
  auto refused = raw_request(port, call);
  // The refusal is an HTTP status rather than a tool result, and it leaves the 64 waiting calls
  // untouched.
  EXPECT_EQ(refused.status, 503);
  // A client that leaves frees its place.
  conns[0]->close();
  // The server learns of the closed socket in its own time, so the count is polled for up to a
  // second (200 times 5 ms).
  for (int i = 0; i < 200 && waiting_calls(*server) != 63; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(waiting_calls(*server), 63u);
  // Each call is answered with its own id; the one whose client left is unknown now.
  for (const auto& id : ids) deliver_result(*server, id, true, id);
  std::set<std::string> answered;
  // Starts at 1 because connection 0 was closed above.
  for (int i = 1; i < 64; ++i) {
    auto r = conns[i]->read(5s);
    ASSERT_EQ(r.status, 200) << i;
    answered.insert(body_of(r)["result"]["content"][0]["text"].get<std::string>());
  }
  // 63 different texts mean that no result went to two clients.
  EXPECT_EQ(answered.size(), 63u);
  for (const auto& a : answered) EXPECT_NE(std::find(ids.begin(), ids.end(), a), ids.end());
  EXPECT_EQ(waiting_calls(*server), 0u);
}

// ---- the token ---------------------------------------------------------------------------

TEST_F(McpServerTest, TokenIsTakenOverFromTheSettingsFile) {
  ASSERT_TRUE(settings::write_mcp_token(paths, "0123456789abcdef0123456789abcdef"));
  make();
  auto t = ensure_token(*server, paths);
  ASSERT_TRUE(t.has_value()) << t.error().display();
  EXPECT_EQ(*t, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(keychain.value, *t);
  // The token must not stay behind in the plain file once the keychain has it.
  EXPECT_FALSE(settings::read_settings(paths).mcp_token);
  // The raw text is searched as well, because a reader that finds no token does not prove that the
  // key is gone from the file.
  std::ifstream in(paths.config_dir / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.find("mcpToken"), std::string::npos);
  // From then on the keychain's entry counts, and nothing is written.
  const int writes = keychain.writes;
  EXPECT_EQ(ensure_token(*server, paths).value_or(""), *t);
  EXPECT_EQ(keychain.writes, writes);
}

TEST_F(McpServerTest, TokenFailuresStartNothingAndKeepTheOldToken) {
  make();
  // With neither a keychain entry nor a settings entry, start has to make a token and save it, and
  // that save is what fails here.
  keychain.fail_writes = true;
  auto started = start(*server, paths, page.emitter(), "v");
  ASSERT_FALSE(started.has_value());
  // The keychain's own message reaches the caller unchanged.
  EXPECT_EQ(started.error().display(), "keychain unavailable: locked");
  EXPECT_FALSE(is_running(*server));
  keychain.fail_writes = false;
  // Starts the same object that just failed, so a failed start must leave nothing behind that
  // prevents a later one.
  const auto port = start_server();
  const std::string old = token();
  keychain.fail_writes = true;
  // The token in force may change only after the keychain has accepted the new one. Otherwise
  // clients would be refused now and the old token would return at the next start.
  EXPECT_FALSE(regenerate_token(*server).has_value());
  EXPECT_EQ(token(), old);
  EXPECT_EQ(post(port, R"({"id":1,"method":"ping"})", "Authorization: Bearer " + old + "\r\n").status, 200);
  keychain.fail_writes = false;
  // A new token applies from the next request on, without a restart.
  auto fresh = regenerate_token(*server);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_NE(*fresh, old);
  EXPECT_EQ(post(port, R"({"id":1,"method":"ping"})", "Authorization: Bearer " + old + "\r\n").status, 401);
  EXPECT_EQ(post(port, R"({"id":1,"method":"ping"})", "Authorization: Bearer " + *fresh + "\r\n").status, 200);
  EXPECT_EQ(keychain.value, *fresh);
}

// In the real keychain: taken over from the settings file, regenerated, and still
// there for the next process's server object.
class McpTokenInSession : public McpServerTest {};

TEST_F(McpTokenInSession, LivesInTheKeychainAcrossRestarts) {
  PL_REQUIRE_DESKTOP_SESSION();
  McpSettings s = test_settings();
  (void)secret_store_remove_for_test();
  // The keychain entry is removed first, because an entry there takes precedence over the settings
  // file and this token would never be read.
  ASSERT_TRUE(settings::write_mcp_token(paths, "fedcba9876543210fedcba9876543210"));
  auto first = std::make_shared<McpServer>(s, TokenStore::keychain());
  auto taken = ensure_token(*first, paths);
  ASSERT_TRUE(taken.has_value()) << taken.error().display();
  EXPECT_EQ(*taken, "fedcba9876543210fedcba9876543210");
  EXPECT_FALSE(settings::read_settings(paths).mcp_token);
  auto fresh = regenerate_token(*first);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  // A second object over the same keychain stands in for the next process. It shares no memory
  // with the first, so the token can only have come from storage.
  auto restarted = std::make_shared<McpServer>(s, TokenStore::keychain());
  EXPECT_EQ(ensure_token(*restarted, paths).value_or(""), *fresh);
  // Without this, start_server would make a server on the in-memory keychain. It also lets
  // TearDown stop this one.
  server = restarted;
  const auto port = start_server(s);
  EXPECT_EQ(post(port, R"({"id":1,"method":"ping"})", "Authorization: Bearer " + *fresh + "\r\n").status, 200);
  // The token taken over earlier was replaced by the regenerated one, so it no longer opens
  // anything.
  EXPECT_EQ(post(port, R"({"id":1,"method":"ping"})", "Authorization: Bearer " + *taken + "\r\n").status, 401);
  (void)secret_store_remove_for_test();
}

// ---- the commands ------------------------------------------------------------------------

TEST_F(McpServerTest, CommandsThroughTheTable) {
  AppState state;
  // make() also keeps the object in the fixture, so the commands and the test's own calls act on
  // the same server.
  state.mcp = make();
  CommandContext ctx;
  ctx.events = paperloom_core::events::null_sink();
  ctx.state = &state;
  ctx.paths = paths;
  using commands::testing::call;
  // The fallback is chosen to differ from the expected value, so a command that fails cannot pass
  // for one that answered: null where false or a number is expected, 1 where null is.
  EXPECT_EQ(call(ctx, "mcp_is_running").value_or(nullptr), false);
  // Off, the port is the configured one (none when the system would pick it).
  EXPECT_EQ(call(ctx, "mcp_port").value_or(1), nullptr);
  McpSettings fixed = test_settings();
  fixed.port = 61234;
  state.mcp = make(fixed);
  EXPECT_EQ(call(ctx, "mcp_port").value_or(nullptr), 61234);
  // Back to a port the system picks, as the number above is only there to be reported.
  state.mcp = make();
  auto token = call(ctx, "mcp_get_token");
  ASSERT_TRUE(token.has_value()) << commands::testing::error_text(token);
  EXPECT_EQ(call(ctx, "mcp_get_token").value_or(nullptr), *token);
  auto regenerated = call(ctx, "mcp_regenerate_token");
  ASSERT_TRUE(regenerated.has_value());
  EXPECT_NE(*regenerated, *token);
  // An invalid catalog is refused before the command runs, leaving the old one.
  ASSERT_TRUE(call(ctx, "mcp_set_catalog", Json::parse(R"({"catalog":[{"name":"a","description":"d","inputSchema":{},"write":false}]})")));
  // Lacks the "write" member. A default would be risky, since the flag decides whether clients are
  // told that the tool only reads.
  EXPECT_FALSE(call(ctx, "mcp_set_catalog", Json::parse(R"({"catalog":[{"name":"b","description":"d","inputSchema":{}}]})")));
  ASSERT_TRUE(call(ctx, "mcp_set_catalog", Json::parse(R"({"catalog":[["c","d",{},true]]})")));  // the array form
  // A catalog is replaced as a whole, not added to, so only "c" is left.
  ASSERT_EQ(server->catalog.size(), 1u);
  EXPECT_EQ(server->catalog[0], (McpToolMeta{"c", "d", Json::object(), true}));
  // "yes" is not converted to a boolean; the command refuses the call.
  EXPECT_FALSE(call(ctx, "mcp_deliver_result", Json{{"id", "x"}, {"ok", "yes"}, {"payload", ""}}));
  // An id that nobody waits for is no error for the front end, which may answer after a call has
  // timed out.
  EXPECT_EQ(call(ctx, "mcp_deliver_result", Json{{"id", "x"}, {"ok", true}, {"payload", ""}}).value_or(1), nullptr);
  // Started through the command, there is no page here: calls fail at once.
  McpSettings s = test_settings();
  state.mcp = std::make_shared<McpServer>(s, keychain.store());
  // The helpers below and TearDown use the fixture's pointer, so it has to follow the new object.
  server = state.mcp;
  auto port = call(ctx, "mcp_start");
  ASSERT_TRUE(port.has_value()) << commands::testing::error_text(port);
  EXPECT_EQ(call(ctx, "mcp_is_running").value_or(nullptr), true);
  // While the server runs, this is the port really bound, not the configured 0.
  EXPECT_EQ(call(ctx, "mcp_port").value_or(nullptr), *port);
  set_catalog(*server, {{"search", "Find", Json::object(), false}});
  auto r = post(port->get<std::uint16_t>(), R"({"id":1,"method":"tools/call","params":{"name":"search"}})");
  EXPECT_EQ(body_of(r)["result"]["content"][0]["text"], std::string(kBridgeUnavailable));
  EXPECT_EQ(call(ctx, "mcp_stop").value_or(1), nullptr);
  EXPECT_EQ(call(ctx, "mcp_is_running").value_or(nullptr), false);
  // Without the state object the commands say so rather than crash.
  ctx.state = nullptr;
  EXPECT_FALSE(call(ctx, "mcp_is_running"));
}

// ---- the protocol's reference client ------------------------------------------------------

fs::path peer_dir() { return paperloom_testing::source_dir() / "testing/mcp_peer"; }

TEST_F(McpServerTest, ReferenceClientListsAndCallsTools) {
  ASSERT_TRUE(fs::exists(peer_dir() / "node_modules/@modelcontextprotocol/sdk"))
      << "run scripts/install-deps (testing/mcp_peer's packages)";
  const auto port = start_server();
  set_catalog(*server, {{"library_search",
                         "Search the open library",
                         Json{{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}},
                         false},
                        {"tag_paper", "Tag a paper", Json{{"type", "object"}}, true}});
  // Set before the client starts. It runs away from this thread, which is blocked until the client
  // process ends, and it relies on "query" being a string, as in the call made below.
  page.answer = [this](const Json& e) {
    deliver_result(*server, e["id"], true, "results for " + e["arguments"]["query"].get<std::string>());
  };
  // Kept from before the regeneration, so the client can show that a replaced token is refused by
  // a server that was never restarted.
  const std::string stale = token();
  auto fresh = regenerate_token(*server);
  ASSERT_TRUE(fresh.has_value());
  auto run = paperloom_testing::run_process(
      {"node", (peer_dir() / "client.mjs").string(), "--url", "http://127.0.0.1:" + std::to_string(port) + "/mcp",
       "--token", *fresh, "--tool", "library_search", "--args", R"({"query":"attention"})", "--stale-token", stale},
      {}, 60s);
  // The client's own output is added to the failure, as it is the only account of what went wrong
  // in that process.
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const Json report = Json::parse(run.out);
  std::map<std::string, Json> steps;
  // Keyed by name, so the checks do not depend on the order of the steps. A step that is absent
  // reads as null and fails its comparison.
  for (const auto& s : report["steps"]) steps[s["name"]] = s;
  EXPECT_EQ(steps["connect"]["server"]["name"], "orvanta");
  ASSERT_EQ(steps["listTools"]["tools"].size(), 2u);
  // The tools are listed in the order of the catalog.
  EXPECT_EQ(steps["listTools"]["tools"][0]["name"], "library_search");
  EXPECT_EQ(steps["listTools"]["tools"][1]["annotations"]["readOnlyHint"], false);
  EXPECT_EQ(steps["callTool"]["result"]["content"][0]["text"], "results for attention");
  EXPECT_EQ(steps["callTool"]["result"]["isError"], false);
  // An unknown tool is a protocol error, unlike a tool that ran and failed, and it is refused
  // before the page hears of it.
  EXPECT_EQ(steps["unknownTool"]["error"]["code"], -32602) << steps["unknownTool"];
  EXPECT_EQ(steps["noToken"]["status"], 401);
  EXPECT_EQ(steps["wrongToken"]["status"], 401);
  EXPECT_EQ(steps["staleToken"]["status"], 401);
  EXPECT_EQ(steps["foreignHost"]["status"], 403);
}

}  // namespace
}  // namespace paperloom_lib::commands::mcp_server
