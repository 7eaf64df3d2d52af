// The MCP client: the answer and stream readers, the HTTP transport against a
// scripted server and the protocol's reference SDK, the standard-I/O transport
// against a scripted child and the SDK's server, and the commands' registry.
#include "app/assistant/mcp_client/desktop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/assistant/chat/agent_cli_path.h"
#include "app/commands/command_test_util.h"
#include "core/json/output.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::mcp_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using paperloom_testing::FakeHttpServer;

// ---- readers -------------------------------------------------------------------------

TEST(McpClientMessages, RpcResultTable) {
  struct Case {
    // Both `answer` and `result` hold JSON text that is parsed before use, so spacing and key
    // order in the table do not matter. `text` is compared only in the rows that expect a failure.
    const char* answer;
    // An empty optional means that the call must fail, while the text "null" means that it must
    // succeed with a JSON null. The two must stay apart: {"result":null} is a valid answer,
    // {"id":1} is not.
    std::optional<const char*> result;  // else the text below
    const char* text;
  } cases[] = {
      {R"({"id":1,"result":{"a":1}})", R"({"a":1})", ""},
      {R"({"result":null})", "null", ""},
      {R"({"error":{"code":-1,"message":"no such tool"},"result":1})", std::nullopt, "no such tool"},
      {R"({"error":{"code":-1,"message":""}})", std::nullopt, ""},
      {R"({"error":{"code":-1}})", std::nullopt, "The server reported an error."},
      {R"({"error":null})", std::nullopt, "The server reported an error."},
      {R"({"error":"x"})", std::nullopt, "The server reported an error."},
      {R"({"id":1})", std::nullopt, "The server sent a response with no result."},
      {R"([1])", std::nullopt, "The server sent a response with no result."},
  };
  // The rows fix an order of precedence. An "error" key decides the outcome even beside a
  // "result", as in the third row. An error message is passed on even when it is empty; the
  // general sentence appears only when the error has no message or is no object.
  for (const auto& c : cases) {
    auto r = rpc_result(Json::parse(c.answer));
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << c.answer;
      EXPECT_EQ(*r, Json::parse(*c.result)) << c.answer;
    } else {
      ASSERT_FALSE(r.has_value()) << c.answer;
      EXPECT_EQ(r.error(), c.text) << c.answer;
    }
  }
  // The keys are sorted before dumping, so the comparison with one fixed string does not depend on
  // the order in which the parameters were inserted.
  EXPECT_EQ(paperloom_core::json::dump_compact(paperloom_core::json::sorted(initialize_params("1.1.117"))),
            R"({"capabilities":{},"clientInfo":{"name":"Orvanta","version":"1.1.117"},"protocolVersion":"2025-03-26"})");
}

TEST(McpClientMessages, EventStreamTable) {
  // `buffer` is what has arrived so far, `events` the data of each finished event, and `rest` the
  // tail that must be kept until more bytes come. For "data: one\n\ndata: two\n\ndata: thr" that
  // gives "one", "two" and the rest "data: thr".
  struct Case {
    std::string buffer;
    std::vector<std::string> events;
    std::string rest;
  } cases[] = {
      {"data: {\"a\":1}\n\n", {"{\"a\":1}"}, ""},
      {"event: message\r\ndata: x\r\n\r\ndata: y", {"x"}, "data: y"},
      {"data:x\n\ndata: x\n\ndata:  x\n\n", {"x", "x", " x"}, ""},
      {"data: {\"a\":\ndata: 1}\n\n", {"{\"a\":\n1}"}, ""},
      {": comment\nid: 3\nretry: 10\n\nevent: ping\n\n", {}, ""},
      {"data: one\n\ndata: two\n\ndata: thr", {"one", "two"}, "data: thr"},
      {"", {}, ""},
  };
  // What the rows fix: a blank line ends an event, with either kind of line ending. At most one
  // space after the colon is dropped, so "data:  x" reads as " x". Several data lines of one event
  // are joined by a newline, and an event with no data line yields nothing.
  for (const auto& c : cases) {
    auto d = drain_sse_events(c.buffer);
    EXPECT_EQ(d.events, c.events) << c.buffer;
    EXPECT_EQ(d.rest, c.rest) << c.buffer;
  }
}

// Only the name is strict: without a string name there is no tool. The other fields fall back to a
// default when they are missing or of the wrong type, so one sloppy field does not cost the user
// the tool.
TEST(McpClientMessages, ToolEntries) {
  auto t = read_tool(Json::parse(R"({"name":"x","description":"d","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (McpClientTool{"x", "d", Json{{"type", "object"}}, true}));
  // A number as the description reads as empty, the string "true" is not taken for the boolean,
  // and the absent schema becomes an object schema with no properties.
  t = read_tool(Json::parse(R"({"name":"y","description":3,"annotations":{"readOnlyHint":"true"}})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (McpClientTool{"y", "", Json{{"type", "object"}, {"properties", Json::object()}}, false}));
  // A schema that is present but null stays null; the default schema replaces only an absent one.
  t = read_tool(Json::parse(R"({"name":"z","inputSchema":null})"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->input_schema.is_null());
  EXPECT_FALSE(read_tool(Json::parse(R"({"description":"no name"})")));
  EXPECT_FALSE(read_tool(Json::parse(R"({"name":1})")));
  EXPECT_FALSE(read_tool(Json::parse("5")));
  // This output has no sorting step, so it also fixes the order of the keys and the camel-case
  // names under which the tool is written out.
  EXPECT_EQ(paperloom_core::json::dump_compact(paperloom_core::json::write(*read_tool(Json::parse(R"({"name":"n"})")))),
            R"({"name":"n","description":"","inputSchema":{"type":"object","properties":{}},"readOnlyHint":false})");
}

TEST(McpClientMessages, ClearTextTokensStayOnThisComputer) {
  struct Case {
    const char* url;
    // Whether a token would be sent. The same plain http address passes without one and is refused
    // with one, as the two mcp.example.org rows over http show.
    bool token;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:8080/mcp", true, false},   {"http://localhost/mcp", true, false},
      {"http://LOCALHOST:1/mcp", true, false},      {"http://[::1]:9/mcp", true, false},
      {"http://127.4.5.6/mcp", true, false},        {"https://mcp.example.org/mcp", true, false},
      {"http://mcp.example.org/mcp", false, false}, {"http://mcp.example.org/mcp", true, true},
      {"http://127.0.0.1.example.org/", true, true}, {"http://localhost@evil.example/", true, true},
      {"http://evil.example@localhost/", true, false}, {"http://10.0.0.2/mcp", true, true},
  };
  for (const auto& c : cases) {
    auto r = clear_text_token_refusal(c.url, c.token);
    EXPECT_EQ(r.has_value(), c.refused) << c.url;
    if (r) { EXPECT_NE(r->find("https://"), std::string::npos); }
  }
}

TEST(McpClientMessages, AgentSearchPath) {
  using ai_chat::agent_cli_path_from;
  // The order is the folders under the home directory, then the fixed system folders, then the
  // entries of the given PATH. The empty entry between the two colons of "/bin::/sbin" is dropped,
  // which matters because an empty PATH entry means the current directory.
  EXPECT_EQ(agent_cli_path_from(std::string("/home/ana"), std::string("/bin::/sbin")),
            "/home/ana/.local/bin:/home/ana/.claude/local:/home/ana/.npm-global/bin:/home/ana/.bun/bin:"
            "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/sbin");
  EXPECT_EQ(agent_cli_path_from(std::nullopt, std::nullopt), "/opt/homebrew/bin:/usr/local/bin:/usr/bin");
  // An empty home counts as no home; otherwise the list would begin with folders such as
  // "/.local/bin" at the root of the disk.
  EXPECT_EQ(agent_cli_path_from(std::string(""), std::string("")), "/opt/homebrew/bin:/usr/local/bin:/usr/bin");
  // The byte 0xff cannot occur in UTF-8, and a PATH that holds it is left out while the fixed
  // folders remain.
  EXPECT_EQ(agent_cli_path_from(std::nullopt, std::string("/b\xff")), "/opt/homebrew/bin:/usr/local/bin:/usr/bin");
}

// ---- HTTP against a scripted server ----------------------------------------------------

class McpHttpClient : public ::testing::Test {
 protected:
  // Each call makes a separate connection, so its request ids start again at 1 and it has no
  // session id yet. Scripted answers that carry "id":1 rely on this.
  std::shared_ptr<http::HttpConnection> connect(std::optional<std::string> token = "tok") {
    return std::make_shared<http::HttpConnection>(fake.base_url() + "/mcp", std::move(token), http::client(), "9.9.9");
  }
  // The content type is what sets these answers apart from those of FakeHttpServer::json; the body
  // is given raw, so a test decides about line endings and blank lines itself.
  static FakeHttpServer::Response sse(std::string body) {
    FakeHttpServer::Response r;
    r.content_type = "text/event-stream";
    r.body = std::move(body);
    return r;
  }
  static Json sent(const FakeHttpServer::Request& r) { return Json::parse(r.body); }
  FakeHttpServer fake;
};

TEST_F(McpHttpClient, JsonAnswersIdsAndHeaders) {
  // The three answers are handed out in the order of the requests: a good one with a foreign id,
  // one that is no JSON, and one whose result is null.
  fake.respond_sequence("POST", "/mcp", {FakeHttpServer::json(R"({"jsonrpc":"2.0","id":99,"result":{"ok":1}})"),
                                         FakeHttpServer::json("not json"),
                                         FakeHttpServer::json(R"({"jsonrpc":"2.0","id":3,"result":null})")});
  auto c = connect();
  auto first = c->request("tools/list", Json::object(), 5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (Json{{"ok", 1}}));  // the id of a JSON answer is not compared
  auto second = c->request("tools/list", Json::object(), 5s);
  ASSERT_FALSE(second.has_value());
  // Only the beginning is compared, because the JSON parser's own wording follows it.
  EXPECT_TRUE(http::error_text(second.error()).starts_with("The server sent something unreadable: "));
  auto third = c->request("ping", nullptr, 5s);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->is_null());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The exact text is compared, which fixes the sorted keys as well as the first id.
  EXPECT_EQ(reqs[0].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(sent(reqs[1])["id"], 2);  // after a failure, still the next id
  // Null parameters are sent as "params":null and not left out, and a null result counts as
  // success.
  EXPECT_EQ(reqs[2].body, R"({"id":3,"jsonrpc":"2.0","method":"ping","params":null})");
  EXPECT_EQ(reqs[0].header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(reqs[0].header("mcp-protocol-version"), "2025-03-26");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");

  // The earlier requests are dropped so that index 0 below is the anonymous one.
  fake.clear_requests();
  // An empty token is treated like none: no "Bearer " header with nothing behind it may be sent.
  auto anonymous = connect("");
  (void)anonymous->request("ping", Json::object(), 5s);
  EXPECT_EQ(fake.requests().at(0).header("authorization"), "");
}

TEST_F(McpHttpClient, StatusesAndTheSessionId) {
  // An empty `sid` leaves the header out altogether. The fixed "id":1 does no harm to the later
  // requests, since the id of a plain JSON answer is not compared.
  auto with_sid = [](std::string sid) {
    auto r = FakeHttpServer::json(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    if (!sid.empty()) r.headers.emplace_back("Mcp-Session-Id", sid);
    return r;
  };
  // One answer for each of the requests "initialize" and "a" to "f" below, in that order; adding a
  // request in between shifts every later answer and the indexes into `reqs`.
  fake.respond_sequence("POST", "/mcp", {with_sid("s-1"), with_sid(""), with_sid("s-2"), FakeHttpServer::json("", 404),
                                         FakeHttpServer::json("", 403), FakeHttpServer::json("", 401), with_sid("")});
  auto c = connect();
  ASSERT_TRUE(c->request("initialize", Json::object(), 5s));
  EXPECT_EQ(c->session_id(), "s-1");
  ASSERT_TRUE(c->request("a", Json::object(), 5s));
  EXPECT_EQ(c->session_id(), "s-1");  // an answer without the header keeps it
  ASSERT_TRUE(c->request("b", Json::object(), 5s));
  EXPECT_EQ(c->session_id(), "s-2");
  auto gone = c->request("c", Json::object(), 5s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(http::error_text(gone.error()), "The server answered with HTTP 404.");
  // The 404 is reported but does not clear the session id, so the connection keeps naming the same
  // session.
  EXPECT_EQ(c->session_id(), "s-2");
  auto forbidden = c->request("d", Json::object(), 5s);
  ASSERT_FALSE(forbidden);
  // 403 and 401 yield a type of their own instead of a text, so callers can tell a refused login
  // from other failures without comparing messages.
  EXPECT_TRUE(std::holds_alternative<http::Refused>(forbidden.error()));
  auto unauthorized = c->request("e", Json::object(), 5s);
  ASSERT_FALSE(unauthorized);
  EXPECT_TRUE(std::holds_alternative<http::Refused>(unauthorized.error()));
  ASSERT_TRUE(c->request("f", Json::object(), 5s));
  auto reqs = fake.requests();
  EXPECT_EQ(reqs[0].header("mcp-session-id"), "");
  EXPECT_EQ(reqs[1].header("mcp-session-id"), "s-1");
  // Request 6 is "f", sent after three failures in a row, and it still carries the id last
  // received.
  EXPECT_EQ(reqs[6].header("mcp-session-id"), "s-2");

  // A notification counts as sent whatever the answer, and changes no session id.
  fake.respond("POST", "/mcp", with_sid("s-3"));
  fake.respond("POST", "/mcp", FakeHttpServer::json("", 500));
  EXPECT_TRUE(c->notify("notifications/initialized"));
  // A notification has neither an id nor a "params" key when no parameters are given.
  EXPECT_EQ(fake.requests().back().body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(c->session_id(), "s-2");
}

TEST_F(McpHttpClient, EventStreams) {
  struct Case {
    std::string name;
    FakeHttpServer::Response answer;
    // When this is empty the request must fail with exactly the text in `error`.
    std::optional<Json> result;
    std::string error;
  };
  // Sends the body in two parts with a pause of 50 ms after `at` bytes, so the client has to join
  // what it reads over several chunks.
  auto split = [](std::string body, std::size_t at) {
    auto r = sse(std::move(body));
    r.chunked = true;
    r.pause_at = at;
    r.pause_ms = 50;
    return r;
  };
  const std::string answer = R"(data: {"jsonrpc":"2.0","id":1,"result":{"n":"é"}})";
  // An event is taken as the answer only if its id equals the request's in type and value, so "1"
  // as a string does not match 1. Events with another id, notifications and unreadable data are
  // skipped, and the stream may go on after the answer. The two size rows differ in that one event
  // is complete while the other never gets its blank line: the 16 MiB limit must therefore hold
  // for the unfinished buffer as well.
  std::vector<Case> cases = {
      {"plain", sse(answer + "\n\n"), Json{{"n", "é"}}, ""},
      {"crlf", sse("event: message\r\n" + answer + "\r\n\r\n"), Json{{"n", "é"}}, ""},
      {"split inside an event and a character", split(answer + "\n\n", answer.size() - 5), Json{{"n", "é"}}, ""},
      {"two data lines", sse("data: {\"jsonrpc\":\"2.0\",\ndata: \"id\":1,\"result\":7}\n\n"), Json(7), ""},
      {"notification first", sse("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n" + answer + "\n\n"),
       Json{{"n", "é"}}, ""},
      {"only notifications", sse("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"), std::nullopt,
       "The server closed the stream without answering."},
      {"id as a string", sse("data: {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"result\":{}}\n\n"), std::nullopt,
       "The server closed the stream without answering."},
      {"another id, then garbage, then ours",
       sse("data: {\"id\":2,\"result\":0}\n\ndata: {nope\n\n" + answer + "\n\ndata: never read\n\n"), Json{{"n", "é"}}, ""},
      {"error answer", sse("data: {\"id\":1,\"error\":{\"code\":-32602,\"message\":\"Unknown tool: q\"}}\n\n"),
       std::nullopt, "Unknown tool: q"},
      {"an event past the limit", sse("data: " + std::string((16u << 20) + 10, 'a') + "\n\n"), std::nullopt,
       "The server sent an event larger than 16 MiB."},
      {"an endless event", split("data: " + std::string((17u << 20), 'a'), 1u << 20), std::nullopt,
       "The server sent an event larger than 16 MiB."},
  };
  for (auto& c : cases) {
    fake.respond("POST", "/mcp", c.answer);
    // A new connection for each row, because the scripted answers all expect the request to have
    // id 1.
    auto conn = connect();
    auto r = conn->request("tools/call", Json::object(), 10s);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << http::error_text(r.error());
      EXPECT_EQ(*r, *c.result) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(http::error_text(r.error()), c.error) << c.name;
    }
  }
}

TEST_F(McpHttpClient, TimeLimitNamesTheMethodAndTheConnectionGoesOn) {
  auto slow = FakeHttpServer::json(R"({"id":1,"result":{}})");
  // The answer comes after 700 ms while the request allows 200 ms, so the limit runs out well
  // before it.
  slow.delay_ms = 700;
  fake.respond_sequence("POST", "/mcp", {slow, FakeHttpServer::json(R"({"id":2,"result":"fine"})")});
  auto c = connect();
  auto late = c->request("tools/call", Json::object(), 200ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(http::error_text(late.error()), "The server didn't answer tools/call in time.");
  // This request has id 2 on the same connection. It must get its own answer, unaffected by the
  // one that was given up.
  auto next = c->request("ping", Json::object(), 5s);
  ASSERT_TRUE(next.has_value()) << http::error_text(next.error());
  EXPECT_EQ(*next, "fine");

  // Port 1 on this computer is expected to have no listener, so the connection attempt fails at
  // once and no outside network is needed.
  auto nowhere = std::make_shared<http::HttpConnection>("http://127.0.0.1:1/mcp", std::nullopt, http::client(), "1");
  auto refused = nowhere->request("initialize", Json::object(), 5s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(http::error_text(refused.error()).starts_with("Couldn't reach the server: ")) << http::error_text(refused.error());
}

// ---- the reference SDK's servers -------------------------------------------------------

fs::path peer_dir() { return paperloom_testing::source_dir() / "testing/mcp_peer"; }

bool sdk_installed() { return fs::exists(peer_dir() / "node_modules/@modelcontextprotocol/sdk"); }

// The SDK's HTTP server as a child of the test; gone with the object.
struct SdkHttpServer {
  // Owns the child process, so the server lives exactly as long as this object. It stays null when
  // the start failed.
  std::unique_ptr<child::Session> proc;
  // Stays empty when the process did not start or its first line was not the expected one. A
  // constructor cannot return an error, so the test checks this before it uses the server.
  std::string base;
  explicit SdkHttpServer(const std::string& mode) {
    child::SessionSpec spec;
    spec.argv = {"node", (peer_dir() / "http_server.mjs").string(), "--mode", mode, "--token", "sdk-token"};
    auto s = child::Session::start(spec);
    if (!s) return;
    proc = std::move(*s);
    // Waiting for this line also makes sure that the server is listening before the first request
    // is sent.
    auto line = proc->read_line();
    if (line.kind == child::Line::Kind::Text && line.text.starts_with("listening ")) {
      // The prefix "listening " has 10 characters, so "listening 4321" leaves "4321" as the port.
      base = "http://127.0.0.1:" + line.text.substr(10);
    }
  }
};

std::string text_of(const Json& result) {
  // The order of the checks matters: indexing a constant JSON object with a missing key is
  // undefined, so `contains` must come first. An unexpected shape gives an empty text, which then
  // fails the caller's comparison.
  if (!result.is_object() || !result.contains("content") || result["content"].empty()) return "";
  return result["content"][0].value("text", "");
}

McpClientConfig http_config(std::string id, std::string url, std::optional<std::string> token) {
  McpClientConfig c;
  c.id = std::move(id);
  c.transport = "http";
  c.url = std::move(url);
  c.bearer_token = std::move(token);
  return c;
}

TEST(McpSdkPeer, HttpServerInBothModes) {
  ASSERT_TRUE(sdk_installed()) << "run scripts/install-deps (testing/mcp_peer's packages)";
  for (const std::string mode : {"sse", "json"}) {
    SdkHttpServer server(mode);
    ASSERT_FALSE(server.base.empty()) << mode;
    // The spaces around the address are deliberate: connect has to trim what a user may have
    // pasted.
    const std::string url = "  " + server.base + "/mcp ";
    auto tools = desktop::connect(http_config("sdk-" + mode, url, "sdk-token"), "1.1.117");
    ASSERT_TRUE(tools.has_value()) << mode << ": " << tools.error();
    ASSERT_EQ(tools->size(), 2u);
    EXPECT_EQ((*tools)[0].name, "echo");
    EXPECT_TRUE((*tools)[0].read_only_hint);
    EXPECT_EQ((*tools)[0].input_schema["properties"]["text"]["type"], "string");
    // The second call shows that the connection outlives the first one; calls name it only by its
    // id.
    for (int i = 0; i < 2; ++i) {
      auto r = desktop::call("sdk-" + mode, "echo", Json{{"text", "hi " + std::to_string(i)}});
      ASSERT_TRUE(r.has_value()) << mode << ": " << r.error();
      EXPECT_EQ(text_of(*r), "echo: hi " + std::to_string(i));
    }
    // A long answer: many chunks, two-byte characters across their edges.
    auto big = desktop::call("sdk-" + mode, "big", Json{{"kib", 256}});
    ASSERT_TRUE(big.has_value()) << big.error();
    // 256 * 512 characters of two bytes each make 262,144 bytes, the 256 KiB asked for.
    EXPECT_EQ(text_of(*big), [] { std::string s; for (int i = 0; i < 256 * 512; ++i) s += "é"; return s; }());
    // The session id of the handshake travelled with every later request.
    auto seen = paperloom_core::net::Client({}).get(server.base + "/sessions");
    ASSERT_TRUE(seen.has_value());
    auto ids = Json::parse(seen->body);
    // The minimum keeps the loop below from passing on an empty or one-element list.
    ASSERT_GE(ids.size(), 4u) << mode;
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]) << mode;
    // An unknown tool is an error inside the result, passed on as it is.
    auto unknown = desktop::call("sdk-" + mode, "nope", Json::object());
    ASSERT_TRUE(unknown.has_value()) << unknown.error();
    EXPECT_EQ((*unknown)["isError"], true);
    // The server forgets its sessions: the next call names one it does not know.
    ASSERT_TRUE(paperloom_core::net::Client({}).send({"POST", server.base + "/forget"}));
    // The connection does not quietly shake hands again; the server's 404 reaches the caller, who
    // has to reconnect.
    auto forgotten = desktop::call("sdk-" + mode, "echo", Json{{"text", "x"}});
    ASSERT_FALSE(forgotten.has_value());
    EXPECT_EQ(forgotten.error(), "The server answered with HTTP 404.");
    desktop::disconnect("sdk-" + mode);
    // Refusals.
    for (const char* token : {"wrong", "forbidden"}) {
      auto refused = desktop::connect(http_config("sdk-refused", server.base + "/mcp", token), "1");
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), desktop::kRefusedText);
    }
    // A refused connect must not leave an entry behind, so a call under that id finds nothing.
    EXPECT_EQ(desktop::call("sdk-refused", "echo", Json::object()).error(), "This server isn't connected.");
  }
}

McpClientConfig stdio_config(std::string id, std::vector<std::string> args,
                             std::optional<std::map<std::string, std::string>> env = std::nullopt,
                             std::string command = "node") {
  McpClientConfig c;
  c.id = std::move(id);
  c.transport = "stdio";
  c.command = std::move(command);
  c.args = std::move(args);
  c.env = std::move(env);
  return c;
}

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still has its pid, so
// this returns true only once the child has been reaped. It asks up to 200 times with 10 ms
// between, about two seconds in all.
bool process_gone(pid_t pid) {
  // Neither running nor a zombie: the pid is no process at all.
  for (int i = 0; i < 200; ++i) {
    // ESRCH is checked because kill can also fail for a process that exists but may not be
    // signalled.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A process of the child's own (not ours to reap): ended, a zombie at most.
bool process_ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name stands in parentheses and may itself contain spaces or a ")", hence the
    // search from the end. The state letter comes two characters after the last one: in "42 (sh) Z
    // 1" the ")" is at 6 and the "Z" at 8. Where the file cannot be read, the text is empty and
    // the loop goes on.
    if (auto close = text.rfind(')'); close != std::string::npos && text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Returns -1 when the id is not connected or the connection has no child process. Only the number
// is handed out, so a test can still ask about the process after the disconnect.
pid_t stdio_pid(const std::string& id) {
  auto c = desktop::connections().get(id);
  return c && c->stdio() ? c->stdio()->pid() : -1;
}

TEST(McpSdkPeer, StdioServer) {
  ASSERT_TRUE(sdk_installed()) << "run scripts/install-deps (testing/mcp_peer's packages)";
  const std::string script = (peer_dir() / "stdio_server.mjs").string();
  // The command is given with spaces around it and has to be trimmed before it is looked up.
  auto tools = desktop::connect(stdio_config("sdk-stdio", {script}, std::nullopt, "  node "), "1.1.117");
  ASSERT_TRUE(tools.has_value()) << tools.error();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "echo");
  auto r = desktop::call("sdk-stdio", "echo", Json{{"text", "over pipes"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(text_of(*r), "echo: over pipes");
  // The child's search path begins with the agent tools' folders.
  auto path = desktop::call("sdk-stdio", "env_path", Json::object());
  ASSERT_TRUE(path.has_value());
  // Only the first 20 characters are compared, enough to show which folders come first without
  // fixing the rest of the path.
  EXPECT_TRUE(text_of(*path).starts_with(ai_chat::agent_cli_path().substr(0, 20))) << text_of(*path);
  // The pid has to be read before the disconnect, because afterwards the id leads to no
  // connection.
  const pid_t pid = stdio_pid("sdk-stdio");
  ASSERT_GT(pid, 0);
  desktop::disconnect("sdk-stdio");
  EXPECT_TRUE(process_gone(pid));

  // A PATH of the configuration wins.
  const char* node_dir = "/usr/bin";
  auto own = desktop::connect(stdio_config("sdk-stdio", {script}, std::map<std::string, std::string>{{"PATH", node_dir}}), "1");
  ASSERT_TRUE(own.has_value()) << own.error();
  // A failed call becomes a null JSON here, which text_of turns into an empty text, so the
  // comparison fails instead of reading a missing value.
  EXPECT_EQ(text_of(desktop::call("sdk-stdio", "env_path", Json::object()).value_or(Json())), node_dir);
  desktop::disconnect("sdk-stdio");
}

TEST(McpSdkPeer, StdioServerPagingPingsCrashAndFlood) {
  ASSERT_TRUE(sdk_installed()) << "run scripts/install-deps (testing/mcp_peer's packages)";
  const std::string script = (peer_dir() / "stdio_server.mjs").string();
  // Endless pages: asked twenty times; each page's own ping and notification on the way.
  auto tools = desktop::connect(stdio_config("paged", {script, "--paged"}), "1");
  ASSERT_TRUE(tools.has_value()) << tools.error();
  // Each page holds one tool, so 20 tools are 20 pages; the list is cut off there and the connect
  // still succeeds.
  ASSERT_EQ(tools->size(), 20u);
  EXPECT_EQ((*tools)[19].name, "tool_19");
  EXPECT_TRUE((*tools)[0].read_only_hint);
  EXPECT_FALSE((*tools)[1].read_only_hint);
  // The server exits mid-call; the next call fails at its write.
  const pid_t pid = stdio_pid("paged");
  auto crashed = desktop::call("paged", "crash", Json::object());
  ASSERT_FALSE(crashed.has_value());
  // The peer's diagnostics are its two thousand lines of one text, told once.
  EXPECT_EQ(crashed.error(), "The server stopped before answering. It exited with code 3. Its last message: mcp peer: starting");
  auto after = desktop::call("paged", "other", Json::object());
  ASSERT_FALSE(after.has_value());
  // The text after this prefix comes from the failed write, so it is not compared.
  EXPECT_TRUE(after.error().starts_with("The server closed its connection: ")) << after.error();
  desktop::disconnect("paged");
  EXPECT_TRUE(process_gone(pid));

  // A line past 16 MiB ends the connection and the child.
  ASSERT_TRUE(desktop::connect(stdio_config("flood", {script, "--paged"}), "1").has_value());
  const pid_t flooder = stdio_pid("flood");
  auto flooded = desktop::call("flood", "flood", Json::object());
  ASSERT_FALSE(flooded.has_value());
  EXPECT_EQ(flooded.error(), "The server sent a message longer than 16 MiB and was stopped.");
  // Checked before the disconnect below: the overlong line alone must have ended the child.
  EXPECT_TRUE(process_gone(flooder));
  desktop::disconnect("flood");
}

// ---- standard I/O against a scripted child ---------------------------------------------

class McpStdioScripted : public ::testing::Test {
 protected:
  // Every test of this fixture starts after a finished handshake. The log then holds three lines,
  // and ids 1 and 2 are used up, so a test's first call is the fourth line and has id 3.
  void SetUp() override {
    log = tmp / "received.log";
    auto tools = desktop::connect(
        stdio_config("scripted", {(peer_dir() / "scripted_stdio.py").string(), log.string()}, std::nullopt, "python3"), "1");
    ASSERT_TRUE(tools.has_value()) << tools.error();
    listed = *tools;
  }
  // Runs before `tmp` is destroyed, so the child is let go before its log folder disappears. A
  // test may already have disconnected; doing it again does no harm.
  void TearDown() override { desktop::disconnect("scripted"); }
  // Reads the whole file again on each call, because the child goes on writing to it while a test
  // polls.
  std::vector<std::string> received() {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  paperloom_testing::TempDir tmp;
  fs::path log;
  std::vector<McpClientTool> listed;
};

TEST_F(McpStdioScripted, LinesToolsAndAnswersInAnyOrder) {
  // Elements without a name are left out; the others read as the Part says.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (McpClientTool{"a", "", Json{{"type", "object"}, {"properties", Json::object()}}, false}));
  EXPECT_EQ(listed[1].read_only_hint, false);  // "yes" is no boolean
  EXPECT_TRUE(listed[2].input_schema.is_null());
  EXPECT_TRUE(listed[2].read_only_hint);
  auto lines = received();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"Orvanta","version":"1"},"protocolVersion":"2025-03-26"}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");

  auto first = std::async(std::launch::async, [] { return desktop::call("scripted", "swap", Json::object()); });
  // Waits for the first call's line to reach the child, for up to about a second. Without this the
  // two calls could swap their ids, and the expected "answer 3" and "answer 4" would depend on
  // timing.
  for (int i = 0; i < 200 && received().size() < 4; ++i) std::this_thread::sleep_for(5ms);
  auto second = desktop::call("scripted", "swap", nullptr);
  ASSERT_TRUE(second.has_value()) << second.error();
  auto one = first.get();
  ASSERT_TRUE(one.has_value()) << one.error();
  // Each caller gets the answer to its own id, even though both calls were open at the same time.
  EXPECT_EQ(text_of(*one), "answer 3");
  EXPECT_EQ(text_of(*second), "answer 4");
  // Index 4 is the fifth line: three of the handshake, then the two calls. Null arguments are sent
  // as null, not left out.
  EXPECT_EQ(received()[4], R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":null,"name":"swap"}})");
}

TEST_F(McpStdioScripted, NoiseAndTheServersOwnRequests) {
  auto r = desktop::call("scripted", "noise", Json::object());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(text_of(*r), "after the noise");
  // The replies to the server's own requests may reach the log after the call has returned, so the
  // test waits for all six lines: three of the handshake, the call and two replies.
  for (int i = 0; i < 200 && received().size() < 6; ++i) std::this_thread::sleep_for(5ms);
  auto lines = received();
  ASSERT_EQ(lines.size(), 6u);
  // The server's id is sent back with its type kept, here a string and in the next line a number.
  EXPECT_EQ(lines[4], R"({"id":"a","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(lines[5], R"({"error":{"code":-32601,"message":"Not supported"},"id":7,"jsonrpc":"2.0"})");
}

TEST_F(McpStdioScripted, WaitsEndAndTheChildGoes) {
  // The limits are shared by all connections of the process, so they are put back at the end of
  // the test.
  desktop::limits().call = 300ms;
  // An answer whose id is a string does not match, so the call runs into its limit as if nothing
  // had come.
  auto string_id = desktop::call("scripted", "string_id", Json::object());
  ASSERT_FALSE(string_id.has_value());
  EXPECT_EQ(string_id.error(), "The server didn't answer tools/call in time.");
  // A call still waiting keeps the connection, and the child, until it ends.
  desktop::limits().call = 2s;
  const pid_t pid = stdio_pid("scripted");
  auto waiting = std::async(std::launch::async, [] { return desktop::call("scripted", "silent", Json::object()); });
  // The fifth line is the "silent" call; the disconnect below must come while that call is open,
  // or the test would show nothing.
  for (int i = 0; i < 200 && received().size() < 5; ++i) std::this_thread::sleep_for(5ms);
  desktop::disconnect("scripted");
  // The disconnect has removed the id, but the open call still holds the connection, so the child
  // must be alive here.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(waiting.get().error(), "The server didn't answer tools/call in time.");
  EXPECT_TRUE(process_gone(pid));
  desktop::limits() = desktop::Limits{};
}

TEST_F(McpStdioScripted, AnEndedOutputLeavesRequestsWaitingForTheirLimit) {
  auto closing = desktop::call("scripted", "close_output", Json::object());
  ASSERT_FALSE(closing.has_value());
  // No exit code is told here, unlike in the test with "die": the child has closed its output but
  // still runs.
  EXPECT_EQ(closing.error(), "The server stopped before answering.");
  desktop::limits().call = 400ms;
  // The server still reads: the next request is written, then waits its time.
  const auto before = received().size();
  auto after = desktop::call("scripted", "other", Json::object());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "The server didn't answer tools/call in time.");
  // Exactly one more line proves that the request was written and that the failure was the missing
  // answer, not the write.
  EXPECT_EQ(received().size(), before + 1);
  desktop::limits() = desktop::Limits{};
}

TEST_F(McpStdioScripted, AStoppedServerSaysHowItEndedAndWhatItLastWrote) {
  auto died = desktop::call("scripted", "die", Json::object());
  ASSERT_FALSE(died.has_value());
  // The last lines the child wrote as diagnostics are joined with " / " behind the exit code, so
  // the user sees the cause and not just that the server stopped.
  EXPECT_EQ(died.error(),
            "The server stopped before answering. It exited with code 3. Its last message: starting up / fatal: no "
            "token given / hint: set HERON_TOKEN");
}

TEST_F(McpStdioScripted, DisconnectEndsTheWholeProcessGroup) {
  auto spawned = desktop::call("scripted", "spawn", Json::object());
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  // The child answers with the pid of a process it started itself, as decimal text.
  const pid_t grandchild = std::stoi(text_of(*spawned));
  const pid_t pid = stdio_pid("scripted");
  // Without this check the test would also pass if the process had never run.
  ASSERT_EQ(::kill(grandchild, 0), 0);
  desktop::disconnect("scripted");
  EXPECT_TRUE(process_gone(pid));
  // The weaker check is needed here: this process is not our child, so we cannot reap it, and it
  // may remain a zombie for a while.
  EXPECT_TRUE(process_ended(grandchild));
}

// ---- the commands -------------------------------------------------------------------------

TEST(McpClientCommands, RefusalsAndTheRegistry) {
  using commands::testing::call;
  using commands::testing::error_text;
  struct Case {
    Json config;
    std::string error;
  } cases[] = {
      {{{"id", "x"}, {"transport", "HTTP"}, {"url", "https://a.example"}}, "Unknown connection type \"HTTP\"."},
      {{{"id", "x"}, {"transport", "http"}}, "Enter the server's full http:// or https:// address."},
      {{{"id", "x"}, {"transport", "http"}, {"url", "ftp://a.example/mcp"}}, "Enter the server's full http:// or https:// address."},
      {{{"id", "x"}, {"transport", "http"}, {"url", "http://mcp.example.org/mcp"}, {"bearerToken", "t"}},
       "This address would send the access token unencrypted over the network. Use an https:// address, or connect without a token."},
      {{{"id", "x"}, {"transport", "stdio"}, {"command", "   "}}, "This server has no command to run."},
      {{{"id", "x"}, {"transport", "stdio"}, {"command", " no-such-mcp-server-here "}},
       "Couldn't start \"no-such-mcp-server-here\": No such file or directory"},
  };
  // The rows run from the transport name, which is case-sensitive, over the address and the token
  // rule to the command. A command of blanks counts as none, and in the last row the message shows
  // the name already trimmed.
  for (const auto& c : cases) {
    auto r = call("mcp_client_connect", Json{{"config", c.config}});
    EXPECT_EQ(error_text(r), c.error) << c.config.dump();
  }
  EXPECT_EQ(error_text(call("mcp_client_call", Json{{"call", {{"serverId", "x"}, {"tool", "t"}, {"args", {}}}}})),
            "This server isn't connected.");
  // Disconnecting an unknown id succeeds with null. The fallback 1 is there so that an error could
  // not be mistaken for that null.
  EXPECT_EQ(call("mcp_client_disconnect", Json{{"serverId", "never"}}).value_or(1), nullptr);
  EXPECT_FALSE(call("mcp_client_call", Json{{"call", {{"serverId", "x"}, {"tool", "t"}}}}));  // "args" is required

  // Connected through the commands; a reconnect whose handshake fails leaves the id disconnected.
  paperloom_testing::TempDir tmp;
  const Json scripted{{"id", "s"}, {"transport", "stdio"}, {"command", "python3"},
                      {"args", {(peer_dir() / "scripted_stdio.py").string(), (tmp / "log").string()}}};
  auto tools = call("mcp_client_connect", Json{{"config", scripted}});
  ASSERT_TRUE(tools.has_value()) << error_text(tools);
  EXPECT_EQ((*tools)[0], (Json{{"name", "a"}, {"description", ""}, {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}}, {"readOnlyHint", false}}));
  auto called = call("mcp_client_call", Json{{"call", {{"serverId", "s"}, {"tool", "t"}, {"args", {{"k", 1}}}}}});
  ASSERT_TRUE(called.has_value()) << error_text(called);
  EXPECT_EQ(text_of((*called)["result"]), "called t");
  // Keeps the id "s" of the live connection and changes only what is run. The program "false"
  // starts but exits without answering, so the failure comes in the handshake and not at the
  // start.
  Json broken = scripted;
  broken["command"] = "false";
  broken["args"] = Json::array();
  EXPECT_FALSE(call("mcp_client_connect", Json{{"config", broken}}));
  // The earlier connection under "s" must be gone too; a call must not reach the old server after
  // a failed reconnect.
  EXPECT_EQ(error_text(call("mcp_client_call", Json{{"call", {{"serverId", "s"}, {"tool", "t"}, {"args", {}}}}})),
            "This server isn't connected.");
}

}  // namespace
}  // namespace paperloom_lib::commands::mcp_client
