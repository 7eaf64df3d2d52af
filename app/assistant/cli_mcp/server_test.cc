// The agent tool server over real sockets, with a stand-in for the chat turn
// that owns each session (it takes the turn's calls and answers them as the page
// would, through ai_chat_tool_result), and the protocol's reference client.
#include "app/assistant/cli_mcp/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/raw_http.h"

namespace paperloom_lib::commands::cli_mcp {
namespace {

using namespace std::chrono_literals;
using ai_chat::ChatTool;
using paperloom_testing::http_bytes;
using paperloom_testing::raw_request;
using paperloom_testing::RawConnection;
using paperloom_testing::RawReply;

// Stands in for the chat turn of the assistant: holds the session, forwards
// each call to `page` (the front end), which answers through the command or
// not at all.
class ChatTurnDouble {
 public:
  using Page = std::function<std::optional<std::pair<bool, std::string>>(const InlineCall&)>;
  // Opens a real turn and starts the thread that plays the chat turn's part. Without a page, calls
  // are recorded but never answered, which leaves them waiting for a timeout or the end of the
  // turn.
  explicit ChatTurnDouble(std::vector<ChatTool> tools, Page page = nullptr) : page_(std::move(page)) {
    auto t = open_turn(tools, "1.1.117");
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
    if (t) turn = std::move(*t);
    forwarder_ = std::thread([this] {
      while (!stop_) {
        // The short limit makes the loop look at stop_ about every 20 ms, so end() does not hang
        // on an idle queue.
        auto c = turn->call_receiver().next(20ms);
        if (!c) continue;
        {
          // Recorded before the page answers, so once a test has its HTTP reply the call is
          // already in the list.
          std::lock_guard lock(mu_);
          seen.push_back(*c);
        }
        if (!page_) continue;
        if (auto answer = page_(*c)) {
          // Goes through the command by name with JSON arguments, as the front end would, so the
          // command's registration and argument names are tested too.
          auto r = commands::testing::call("ai_chat_tool_result",
                                           Json{{"id", c->id}, {"ok", answer->first}, {"payload", answer->second}});
          EXPECT_TRUE(r.has_value());
        }
      }
    });
  }
  ~ChatTurnDouble() { end(); }
  // The thread is joined before the turn is reset because it uses turn on each pass. A second call
  // does nothing, so tests may end a turn early and leave the rest to the destructor. Afterwards
  // turn is null, and auth() and post() can no longer be used.
  void end() {
    stop_ = true;
    if (forwarder_.joinable()) forwarder_.join();
    turn.reset();
  }
  std::vector<InlineCall> calls() {
    std::lock_guard lock(mu_);
    return seen;
  }
  // Waits for the n-th call of this turn, counted from 1 over the object's whole life, not since
  // the last wait. Gives nothing if it has not come within the limit.
  std::optional<InlineCall> wait_call(std::size_t n, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        if (seen.size() >= n) return seen[n - 1];
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  std::string auth() const { return "Authorization: Bearer " + turn->turn_token() + "\r\n"; }
  // Empty headers stand for the turn's own token. A request without any token therefore cannot be
  // sent this way; the tests use raw_request for that.
  RawReply post(std::string_view body, std::string headers = "") const {
    if (headers.empty()) headers = auth();
    return raw_request(turn->port(), http_bytes("POST", "/mcp", headers, body));
  }

  std::unique_ptr<TurnTools> turn;

 private:
  Page page_;
  std::mutex mu_;
  std::vector<InlineCall> seen;
  std::atomic<bool> stop_{false};
  std::thread forwarder_;
};

// One read-only tool and one that writes, so both values of readOnlyHint show up in the listing.
const std::vector<ChatTool> kTools = {
    {"search_library", "Search", Json{{"type", "object"}}, true},
    {"edit_note", "Edit a note", Json{{"type", "object"}}, false},
};

Json body_of(const RawReply& r) { return Json::parse(r.body); }

TEST(CliMcpServer, TurnsAreSeparateAndShareOnePort) {
  ChatTurnDouble a(kTools);
  ChatTurnDouble b({{"only_b", "B's tool", Json::object(), false}});
  EXPECT_NE(a.turn->turn_token(), b.turn->turn_token());
  EXPECT_EQ(a.turn->port(), b.turn->port());
  EXPECT_EQ(a.turn->address(), "http://127.0.0.1:" + std::to_string(a.turn->port()) + "/mcp");
  // Compared as exact text, which pins the order of the keys and shows that tools are listed in
  // the order the turn was given them.
  EXPECT_EQ(a.post(R"({"id":1,"method":"tools/list"})").body,
            R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"annotations":{"readOnlyHint":true},"description":"Search","inputSchema":{"type":"object"},"name":"search_library"},{"annotations":{"readOnlyHint":false},"description":"Edit a note","inputSchema":{"type":"object"},"name":"edit_note"}]}})");
  // A tool that exists, but in the other turn: with a's token it is unknown, and the check after
  // it shows that b never heard of the call.
  EXPECT_EQ(a.post(R"({"id":2,"method":"tools/call","params":{"name":"only_b"}})").body,
            R"({"error":{"code":-32602,"message":"Unknown tool: only_b"},"id":2,"jsonrpc":"2.0"})");
  EXPECT_TRUE(b.calls().empty());
  // A turn with no tools.
  ChatTurnDouble none({});
  EXPECT_EQ(none.post(R"({"id":1,"method":"tools/list"})").body, R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");
  EXPECT_EQ(body_of(none.post(R"({"id":1,"method":"tools/call","params":{"name":"x"}})"))["error"]["message"], "Unknown tool: x");
}

TEST(CliMcpServer, ChecksAndRefusals) {
  ChatTurnDouble a(kTools);
  const std::string t = a.turn->turn_token();
  const std::string p = std::to_string(a.turn->port());
  // "Bearer" and "bearer" are accepted but "BEARER" is not, and a second space spoils the token.
  // The host needs the right port. The last case lacks a token as well and still gets 403, not
  // 401, so the host is judged before the token.
  struct Case {
    std::string headers, host;
    int status;
  } cases[] = {
      {"Authorization: Bearer " + t + "\r\n", "127.0.0.1:" + p, 200},
      {"Authorization: bearer " + t + "\r\n", "localhost:" + p, 200},
      {"Authorization: BEARER " + t + "\r\n", "localhost:" + p, 401},
      {"Authorization: Bearer  " + t + "\r\n", "localhost:" + p, 401},
      {"Authorization: Bearer\r\n", "localhost:" + p, 401},
      {"", "localhost:" + p, 401},
      {"Authorization: Bearer " + t + "\r\n", "localhost", 403},
      {"Authorization: Bearer " + t + "\r\n", "evil.example", 403},
      {"", "", 403},
  };
  for (const auto& c : cases) {
    auto r = raw_request(a.turn->port(), http_bytes("POST", "/mcp", c.headers, R"({"id":1,"method":"ping"})", c.host));
    EXPECT_EQ(r.status, c.status) << c.headers << c.host;
  }
  // GET is refused with 405 with or without a token, since its route never looks at one; an
  // unknown path gives 404.
  EXPECT_EQ(raw_request(a.turn->port(), http_bytes("GET", "/mcp")).status, 405);
  EXPECT_EQ(raw_request(a.turn->port(), http_bytes("GET", "/mcp", a.auth())).status, 405);
  EXPECT_EQ(raw_request(a.turn->port(), http_bytes("GET", "/elsewhere", a.auth())).status, 404);
  // The body limit: 413 before the body is read.
  RawConnection big(a.turn->port());
  // Announces 4194305 bytes, one more than body_limit, and sends none of them. An answer can
  // therefore only rest on the header.
  big.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n" + a.auth() + "Content-Length: " + std::to_string((4u << 20) + 1) + "\r\n\r\n");
  EXPECT_EQ(big.read(5s).status, 413);
  // An ended turn's token is refused, "initialize" included.
  const auto port = a.turn->port();
  const std::string auth = a.auth();
  a.end();
  EXPECT_EQ(raw_request(port, http_bytes("POST", "/mcp", auth, R"({"id":0,"method":"initialize"})")).status, 401);
}

TEST(CliMcpServer, MessagesAndTheConnectedFlag) {
  ChatTurnDouble a(kTools);
  // Messages that must not count as reaching the tools. "initialize" without an id is a
  // notification and gets 202; "initialized" with an id is an unknown method. A call without a
  // name is refused with an empty name in the message.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"", 200, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"[]", 200, R"({"error":{"code":-32600,"message":"Batch requests are not supported"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"initialize"})", 202, ""},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialized"})", 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":"p","method":"ping"})", 200, R"({"id":"p","jsonrpc":"2.0","result":{}})"},
      {R"({"id":4,"method":"tools/call","params":{"arguments":{}}})", 200,
       R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":4,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    auto r = a.post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_FALSE(a.turn->connected());  // none of those reached the tools
  // The client asks for another protocol version and is told the server's own. The application
  // version is that of the turn that started the server; the turns in these tests all pass
  // 1.1.117, so the check holds whichever test runs first.
  EXPECT_EQ(a.post(R"({"id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})").body,
            R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"orvanta","version":"1.1.117"}}})");
  EXPECT_TRUE(a.turn->connected());
  ChatTurnDouble b(kTools);
  (void)b.post(R"({"id":1,"method":"tools/list"})");
  // A client that skips "initialize" and lists the tools counts as connected too.
  EXPECT_TRUE(b.turn->connected());
}

TEST(CliMcpServer, ToolResultContentParts) {
  // In the mixed case the audio block, the block without a type and the 7 are dropped and the
  // other two are kept. An empty list, a value that is not a list, or a payload that is no object
  // sends the payload back unchanged as text. Known types with missing members keep null in their
  // place.
  struct Case {
    std::string payload;
    std::string content;
  } cases[] = {
      {"plain text", R"([{"text":"plain text","type":"text"}])"},
      {R"({"_contentBlocks":[{"type":"text","text":"a"},{"type":"image","dataBase64":"AAAA","mediaType":"image/png"},{"type":"audio"},{"text":"no type"},7]})",
       R"([{"text":"a","type":"text"},{"data":"AAAA","mimeType":"image/png","type":"image"}])"},
      {R"({"_contentBlocks":[]})", R"([{"text":"{\"_contentBlocks\":[]}","type":"text"}])"},
      {R"({"_contentBlocks":"x"})", R"([{"text":"{\"_contentBlocks\":\"x\"}","type":"text"}])"},
      {R"({"_contentBlocks":[{"type":"text"},{"type":"image"}]})",
       R"([{"text":null,"type":"text"},{"data":null,"mimeType":null,"type":"image"}])"},
      {R"([1,2])", R"([{"text":"[1,2]","type":"text"}])"},
  };
  for (const auto& c : cases) {
    // Calls the function directly, with no server involved. Dumping both sides after parsing
    // compares the content without regard to spacing.
    auto r = Json::parse(tool_result(1, true, c.payload).body);
    EXPECT_EQ(r["result"]["content"].dump(), Json::parse(c.content).dump()) << c.payload;
    EXPECT_EQ(r["result"]["isError"], true);
  }
}

TEST(CliMcpServer, CallsReachTheTurnAndThePagesAnswerComesBack) {
  ChatTurnDouble a(kTools, [](const InlineCall& c) -> std::optional<std::pair<bool, std::string>> {
    if (c.name == "edit_note") return std::make_pair(false, "The user declined this request.");
    return std::make_pair(true, "found " + c.arguments.dump());
  });
  // Arguments that are given, absent and null: absent ones reach the page as {}, null stays null.
  // The last case is a refusal by the page, which arrives as isError in an ordinary result.
  struct Case {
    std::string params;
    Json arguments;
    std::string answer;
  } cases[] = {
      {R"({"name":"search_library","arguments":{"q":"x"}})", Json{{"q", "x"}},
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"found {\"q\":\"x\"}","type":"text"}],"isError":false}})"},
      {R"({"name":"search_library"})", Json::object(),
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"found {}","type":"text"}],"isError":false}})"},
      {R"({"name":"search_library","arguments":null})", nullptr,
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"found null","type":"text"}],"isError":false}})"},
      {R"({"name":"edit_note"})", Json::object(),
       R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"The user declined this request.","type":"text"}],"isError":true}})"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(a.post(R"({"id":7,"method":"tools/call","params":)" + c.params + "}").body, c.answer) << c.params;
    // The list grows over the loop, so the n-th case is matched with the n-th call.
    auto call = a.wait_call(++n);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->arguments, c.arguments);
    // "cli_" is 4 characters and the token after it 32, which makes 36.
    EXPECT_EQ(call->id.size(), 36u);
    EXPECT_TRUE(call->id.starts_with("cli_"));
  }
  EXPECT_FALSE(a.turn->connected());  // tools/call alone does not count
  EXPECT_EQ(waiting_calls(), 0u);
}

TEST(CliMcpServer, WaitsEndByTimeOutTheTurnsEndOrTheCap) {
  const Settings saved = settings();
  // The wait is read when a call starts, so a change here affects only the calls made after it.
  settings().call_wait = 200ms;
  ChatTurnDouble a(kTools);  // the page never answers
  // This post blocks for about 200 ms, until the timer answers it.
  auto timed = a.post(R"({"id":1,"method":"tools/call","params":{"name":"search_library"}})");
  EXPECT_EQ(body_of(timed)["result"]["content"][0]["text"], std::string(kTimedOut));
  auto late = a.wait_call(1);
  ASSERT_TRUE(late);
  ai_chat_tool_result(late->id, true, "late");  // ignored
  EXPECT_EQ(waiting_calls(), 0u);

  // Ending a turn answers its two waiting calls; another turn's call keeps waiting.
  settings().call_wait = 10s;
  ChatTurnDouble b(kTools);
  // Each post blocks until its call is answered, so the three need threads of their own to wait at
  // the same time.
  auto one = std::async(std::launch::async, [&] { return a.post(R"({"id":"x","method":"tools/call","params":{"name":"search_library"}})"); });
  auto two = std::async(std::launch::async, [&] { return a.post(R"({"id":"y","method":"tools/call","params":{"name":"edit_note"}})"); });
  auto other = std::async(std::launch::async, [&] { return b.post(R"({"id":"z","method":"tools/call","params":{"name":"edit_note"}})"); });
  // The call that timed out above was the first in a's list; with "x" and "y" the list reaches 3.
  // Without this wait the turn could end before both calls had arrived.
  ASSERT_TRUE(a.wait_call(3));
  auto b_call = b.wait_call(1);
  ASSERT_TRUE(b_call);
  // "x", "y" and "z" are waiting; the timed-out call gave up its place.
  EXPECT_EQ(waiting_calls(), 3u);
  a.end();
  for (auto* f : {&one, &two}) {
    auto r = body_of(f->get());
    EXPECT_EQ(r["result"]["content"][0]["text"], std::string(kTurnEnded));
    EXPECT_EQ(r["result"]["isError"], true);
  }
  EXPECT_EQ(waiting_calls(), 1u);
  ai_chat_tool_result(b_call->id, true, "still here");
  EXPECT_EQ(body_of(other.get())["result"]["content"][0]["text"], "still here");

  // Past the cap, a call is refused at once.
  settings().max_waiting = 2;
  ChatTurnDouble c(kTools);
  const std::string call = http_bytes("POST", "/mcp", c.auth(), R"({"id":1,"method":"tools/call","params":{"name":"edit_note"}})");
  // Raw connections send a call and leave the reply unread, so two calls can wait without a thread
  // for each.
  RawConnection w1(c.turn->port()), w2(c.turn->port());
  w1.send(call);
  w2.send(call);
  // Both calls must hold their places before the third is sent, or the third might be let in.
  ASSERT_TRUE(c.wait_call(2));
  EXPECT_EQ(raw_request(c.turn->port(), call).status, 503);
  c.end();
  // Ending the turn answers with a tool result marked as an error, so the HTTP status is still
  // 200.
  EXPECT_EQ(w1.read(5s).status, 200);
  EXPECT_EQ(w2.read(5s).status, 200);
  settings() = saved;
}

TEST(CliMcpServer, ReferenceClientWithAPerTurnToken) {
  // Needs node and the client's installed packages; the check fails early with a hint rather than
  // with an obscure error from the child process.
  const auto peer = paperloom_testing::source_dir() / "testing/mcp_peer";
  ASSERT_TRUE(std::filesystem::exists(peer / "node_modules/@modelcontextprotocol/sdk"))
      << "run scripts/install-deps (testing/mcp_peer's packages)";
  // Opened and ended only to obtain a token that was valid once, for the client's stale-token
  // step.
  ChatTurnDouble ended(kTools);
  const std::string stale = ended.turn->turn_token();
  ended.end();
  ChatTurnDouble a(kTools, [](const InlineCall& c) -> std::optional<std::pair<bool, std::string>> {
    // Answers in content blocks built from the query, so the expected "hits for attention" proves
    // that the arguments arrived and that the blocks were unpacked.
    return std::make_pair(true, R"({"_contentBlocks":[{"type":"text","text":"hits for )" + c.arguments.value("query", "") + R"("}]})");
  });
  auto run = paperloom_testing::run_process(
      {"node", (peer / "client.mjs").string(), "--url", a.turn->address(), "--token", a.turn->turn_token(), "--tool",
       "search_library", "--args", R"({"query":"attention"})", "--stale-token", stale},
      {}, 60s);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const Json report = Json::parse(run.out);
  std::map<std::string, Json> steps;
  // Indexed by name, so the checks below do not depend on the order in which the client reports
  // its steps.
  for (const auto& s : report["steps"]) steps[s["name"]] = s;
  EXPECT_EQ(steps["connect"]["server"]["name"], "orvanta");
  EXPECT_EQ(steps["listTools"]["tools"].size(), 2u);
  EXPECT_EQ(steps["callTool"]["result"]["content"][0]["text"], "hits for attention");
  EXPECT_EQ(steps["unknownTool"]["error"]["code"], -32602);
  EXPECT_EQ(steps["noToken"]["status"], 401);
  EXPECT_EQ(steps["wrongToken"]["status"], 401);
  EXPECT_EQ(steps["staleToken"]["status"], 401);
  EXPECT_EQ(steps["foreignHost"]["status"], 403);
  EXPECT_TRUE(a.turn->connected());
}

}  // namespace
}  // namespace paperloom_lib::commands::cli_mcp
