// The HTTP providers against the service stand-ins of testing/fake_llm.h: what
// they send, the events they make of each service's stream, and their failures.
#include "app/assistant/chat/providers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/ipc/channel.h"
#include "app/shell/fake_host.h"
#include "testing/fake_http.h"
#include "testing/fake_llm.h"

namespace paperloom_lib::commands::ai_chat {
namespace {

using namespace std::chrono_literals;
using paperloom_testing::FakeLlm;
using paperloom_testing::LlmScript;

// One chat turn driven through the real command name, with a fake host that records what goes out
// on the channel. The log belongs to the host, so a second run on the same object adds to the
// first one's events; tests that read the events by position take a fresh object or look before
// running again.
struct ProviderTurn {
  shell::FakeHost host;
  CommandContext ctx;
  ProviderTurn() {
    ctx.host = &host;
    ctx.events = paperloom_core::events::null_sink();
  }
  // A turn that fails still counts as a successful command: the failure arrives as an error event
  // on the channel, and r is an error only if the command itself was refused. ASSERT_TRUE leaves
  // just this method, so the calling test goes on after it.
  void run(const Json& args) {
    auto r = testing::call(ctx, "ai_chat_start", Json{{"args", args}, {"channel", "__CHANNEL__:1"}});
    ASSERT_TRUE(r) << r.error().display();
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& [id, m] : host.channel_log()) out.push_back(m.dump());
    return out;
  }
  // An empty log gives an empty string, so a test that expected an event fails in its comparison
  // and back() is not called on an empty vector.
  std::string last() const {
    auto e = events();
    return e.empty() ? std::string() : e.back();
  }
};

// The smallest request the tests share. The stream id "p" is what the cancel test names, and the
// user text comes in two parts so that a body must join them into "Hi there". Without a key the
// apiKey field is left out, not sent as null.
Json provider_request(std::string provider, std::string base, std::optional<std::string> key = std::nullopt) {
  Json v = Json::parse(R"({"streamId":"p","model":"m1","system":"Be brief.",
      "messages":[{"role":"user","parts":[{"kind":"text","text":"Hi"},{"kind":"text","text":" there"}]}]})");
  v["provider"] = std::move(provider);
  v["baseUrl"] = std::move(base);
  if (key) v["apiKey"] = *key;
  return v;
}

// Polls f about every 5 ms until it holds or the limit passes. Waiting for a condition instead of
// sleeping a fixed time keeps the tests quick on a fast machine and patient on a slow one.
template <class F>
bool soon(F f, std::chrono::milliseconds limit = 3s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One more look after the deadline: the condition may have come true during the last sleep.
  return f();
}

TEST(OllamaProvider, StreamsDeltasThenUsage) {
  // What the probes learnt outlives a test, so it is cleared first; otherwise the counts of
  // /api/show below would depend on which tests ran before.
  forget_ollama_ctx();
  // Declared before the stand-in: its server thread can report a last piece after the turn has
  // returned, so everything the callback touches must outlive the server.
  ProviderTurn t;
  std::mutex mu;
  std::vector<std::size_t> seen;  // events on the channel as each piece went out
  FakeLlm llm;
  LlmScript s;
  s.text = {"Hé", "llo"};
  s.chunk_bytes = 7;  // lines and characters cut across pieces
  llm.set_script(s);
  // The first event is on the channel while the stand-in still has pieces to send.
  llm.on_piece_sent([&](std::size_t) {
    std::lock_guard lock(mu);
    seen.push_back(t.host.channel_log().size());
  });
  t.run(provider_request("ollama", llm.ollama_url() + "/"));
  EXPECT_EQ(t.events(), (std::vector<std::string>{R"({"type":"delta","text":"Hé"})", R"({"type":"delta","text":"llo"})",
                                                  R"({"type":"usage","inputTokens":12,"outputTokens":3})", R"({"type":"done"})"}));
  // Copied under the lock, because the server thread may still add to seen while the checks below
  // read it.
  const auto sent = [&] {
    std::lock_guard lock(mu);
    return seen;
  }();
  ASSERT_GT(sent.size(), 2u);
  // The second-to-last entry belongs to a moment when a piece was still to come. An event already
  // on the channel then shows that the provider passes text on as it arrives; one that collected
  // the whole answer first would leave 0 here. The size check above keeps the index valid.
  EXPECT_GE(sent[sent.size() - 2], 1u);
  const auto bodies = llm.chat_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // The body has no "options": the request sets no temperature, and so small a prompt asks for no
  // context size even though the maximum was probed.
  EXPECT_EQ(bodies[0].dump(),
            R"({"model":"m1","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Hi there"}],"stream":true})");
  EXPECT_EQ(llm.server().count("POST", "/api/show"), 1u);
  // The maximum is known now: no second probe for this server and model.
  t.run(provider_request("ollama", llm.ollama_url()));
  // The first address ended in a slash and this one does not, so a count still at 1 also shows
  // that both spellings share one remembered maximum.
  EXPECT_EQ(llm.server().count("POST", "/api/show"), 1u);
}

TEST(OllamaProvider, TheStandInWritesItsCallsInTheTextProtocolOnce) {
  FakeLlm llm;
  LlmScript s;
  s.text = {"Let me search."};
  s.tool_calls = {{"c1", "search_library", R"({"query":"gnn"})"}};
  llm.set_script(s);
  ProviderTurn asked;
  asked.run(provider_request("ollama", llm.ollama_url()));
  const auto events = asked.events();
  ASSERT_GE(events.size(), 2u);
  // The call arrives as ordinary delta text, not as a tool-call event: over this provider the tags
  // are part of the answer, and events[0] is the plain text before them.
  EXPECT_EQ(events[1], R"({"type":"delta","text":"\n<tool_call name=\"search_library\" id=\"c1\">{\"query\":\"gnn\"}</tool_call>"})");
  Json answered = provider_request("ollama", llm.ollama_url());
  answered["messages"].push_back(Json::parse(R"({"role":"user","parts":[{"kind":"text","text":"<tool_result id=\"c1\">[]</tool_result>"}]})"));
  ProviderTurn after;
  after.run(answered);
  for (const auto& e : after.events()) EXPECT_EQ(e.find("tool_call"), std::string::npos) << e;
}

TEST(OllamaProvider, ContextSizes) {
  struct Case {
    std::uint64_t bytes;
    std::optional<std::uint64_t> max;
    std::optional<std::uint64_t> num_ctx;
  };
  // Pairs around the edges: 8195 bytes ask for nothing and 8196 ask for 8192. 2,000,000 bytes
  // would get 1048576, but a model maximum of 131072 caps them there. A capped answer is the
  // maximum itself, so it need not be a power of two, as 7777777 shows. A maximum of 0 still gives
  // 1, and an unknown one gives nothing.
  const Case cases[] = {
      {8195, 131072, std::nullopt}, {8196, 131072, 8192},  {24580, 131072, 16384}, {2000000, 131072, 131072},
      {2000000, 2000000, 1048576},  {5000000, 7777777, 7777777}, {9000, 0, 1},   {9000, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ollama_num_ctx(c.bytes, c.max), c.num_ctx) << c.bytes;
}

TEST(OllamaProvider, Lines) {
  struct Case {
    const char* line;
    std::vector<std::string> events;
    bool done;
    std::string error;
  };
  // Blank lines and valid JSON without anything usable give an empty step instead of an error, so
  // they can't end a turn. Fields count only with the right type: "done":"yes" is not done, and
  // its eval_count is then not reported; an "error" that is an object is passed over. Usage leaves
  // out a count that was not sent.
  const Case cases[] = {
      {"{}", {}, false, ""},
      {"   ", {}, false, ""},
      {"[1,2]", {}, false, ""},
      {R"({"message":{"content":""},"done":false})", {}, false, ""},
      {R"({"message":{"content":"a"},"done":true,"prompt_eval_count":12,"eval_count":3})",
       {R"({"type":"delta","text":"a"})", R"({"type":"usage","inputTokens":12,"outputTokens":3})"}, true, ""},
      {R"({"done":true,"eval_count":3})", {R"({"type":"usage","outputTokens":3})"}, true, ""},
      {R"({"done":true})", {}, true, ""},
      {R"({"done":"yes","eval_count":3})", {}, false, ""},
      {R"({"error":"model not found"})", {}, false, "model not found"},
      {R"({"error":{"x":1}})", {}, false, ""},
      {"not json", {}, false, "Invalid NDJSON: "},
  };
  for (const auto& c : cases) {
    auto r = parse_ollama_line(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.line;
      // Only the start is compared, since the text after "Invalid NDJSON: " is the JSON parser's
      // own.
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << c.line;
    std::vector<std::string> got;
    for (const auto& e : r->events) got.push_back(event_json(e).dump());
    EXPECT_EQ(got, c.events) << c.line;
    EXPECT_EQ(r->done, c.done) << c.line;
  }
}

TEST(OllamaProvider, BodyImagesOptionsAndContext) {
  ChatStartArgs a;
  a.model = "m";
  // A system prompt of blanks is not dropped here; the expected body carries it as it stands.
  a.system = "  ";
  // 0.5 is exact in binary, so the float is written as 0.5; a value such as 0.1 would show its
  // rounding digits in the dumped body.
  a.temperature = 0.5f;
  a.messages.push_back(ChatMessage{"user", {ChatPart{TextPart{"a"}}, ChatPart{ImagePart{"image/png", "data:image/png;base64,QUJD"}},
                                            ChatPart{ImagePart{"image/png", "https://x/y.png"}}, ChatPart{TextPart{"b"}}}});
  a.tools.push_back(ChatTool{"t", "d", Json::object(), true});
  // The two texts are joined to "ab" across the images between them. The data URL is cut to its
  // base64 part, "QUJD", and the image given by an https address is left out. The tool does not
  // appear in the body either.
  EXPECT_EQ(ollama_body(a, 8192).dump(),
            R"({"model":"m","messages":[{"role":"system","content":"  "},{"role":"user","content":"ab","images":["QUJD"]}],)"
            R"("stream":true,"options":{"temperature":0.5,"num_ctx":8192}})");
}

TEST(ChatHttp, CancelAndStallWhileTheServiceIsSilent) {
  forget_ollama_ctx();
  FakeLlm llm;
  LlmScript s;
  s.text = {"partial"};
  s.stall = true;
  llm.set_script(s);
  {
    // A cancel while nothing arrives ends the turn without waiting for a piece.
    ProviderTurn t;
    // run() returns only when the turn has ended, so it needs a thread of its own to be cancelled
    // from here. The future is declared after t, and the destructor of a future from std::async
    // waits for its thread, so t outlives the turn even when an ASSERT leaves this block early.
    auto running = std::async(std::launch::async, [&] { t.run(provider_request("ollama", llm.ollama_url())); });
    // Waits for the one delta, so that the cancel meets a turn that is already reading a silent
    // stream and not one still connecting.
    ASSERT_TRUE(soon([&] { return t.events().size() == 1; }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(stream_cancels().cancel("p"));
    ASSERT_EQ(running.wait_for(3s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
    EXPECT_EQ(t.last(), R"({"type":"error","message":"Cancelled","status":null,"body":null})");
  }
  {
    // A stream silent past the limit ends with an error of its own. The limit
    // counts from the request, so it leaves a loaded machine room for the first piece.
    const auto saved = chat_http_settings().stall_limit;
    // The settings are shared by the whole process, so the short limit must be set before the turn
    // starts and put back before later tests run. A failed ASSERT inside run() doesn't skip the
    // restoring line, as it leaves only run().
    chat_http_settings().stall_limit = 1000ms;
    ProviderTurn t;
    t.run(provider_request("ollama", llm.ollama_url()));
    chat_http_settings().stall_limit = saved;
    EXPECT_EQ(t.events().front(), R"({"type":"delta","text":"partial"})");
    EXPECT_EQ(t.last(), R"({"type":"error","message":"Stream error: nothing arrived for 1000 ms","status":null,"body":null})");
  }
}

TEST(ChatHttp, FailuresOfTheExchange) {
  forget_ollama_ctx();
  FakeLlm llm;
  LlmScript s;
  s.fail_status = 500;
  llm.set_script(s);
  ProviderTurn t;
  t.run(provider_request("ollama", llm.ollama_url()));
  // An empty error body leaves nothing after the dash, and the event carries it as "" with the
  // status. The failures without an HTTP answer have null in both fields instead.
  EXPECT_EQ(t.last(), R"({"type":"error","message":"HTTP 500 - ","status":500,"body":""})");

  ProviderTurn refused;
  refused.run(provider_request("ollama", "http://127.0.0.1:1"));
  // Compared only up to the colon, because the reason for a refused connection is worded by the
  // system or the HTTP library.
  EXPECT_TRUE(refused.last().starts_with(R"({"type":"error","message":"Request failed: )")) << refused.last();

  // A key never goes over plain http to another computer.
  for (const char* provider : {"anthropic", "openai", "openrouter"}) {
    ProviderTurn far;
    // The host is in a range reserved for documentation, where nothing is expected to answer. The
    // error must be the refusal, with a null status, and not the "Request failed" of an attempted
    // connection.
    far.run(provider_request(provider, "http://192.0.2.1/v1", "k"));
    EXPECT_EQ(far.last(),
              R"({"type":"error","message":"This address would send the API key unencrypted over the network. Use an https:// address, or a server on this computer.","status":null,"body":null})")
        << provider;
  }
  // An empty optional means the key may be sent, and a value is the reason it may not.
  // value_or("") covers both a missing refusal and one without text in a single check. The scheme
  // is matched without regard to case, and plain http to localhost is allowed.
  EXPECT_FALSE(key_transport_refusal("HTTP://example.org/v1").value_or("").empty());
  EXPECT_FALSE(key_transport_refusal("https://example.org/v1"));
  EXPECT_FALSE(key_transport_refusal("http://localhost:8080/v1"));
}

TEST(ChatHttp, HttpErrorTexts) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string message;
  };
  // The text is taken from error.message, or from a top-level message; with neither, or with an
  // empty one, the first line of the raw body stands in. That is why {"error":"nope"} is quoted
  // whole. A line ends at a line feed, with a carriage return before it removed, but a carriage
  // return alone does not end one: "a\rb" stays whole.
  const Case cases[] = {
      {401, R"({"error":{"message":"invalid key"}})", "HTTP 401 - invalid key"},
      {502, R"({"error":{"message":"Provider returned error","metadata":{"provider_name":"P","raw":"upstream timeout"}}})",
       "HTTP 502 - Provider returned error (via P): upstream timeout"},
      {500, "Internal Server Error", "HTTP 500 - Internal Server Error"},
      {404, R"({"error":"nope"})", R"(HTTP 404 - {"error":"nope"})"},
      {404, R"({"message":"no such route"})", "HTTP 404 - no such route"},
      {400, "{\"error\":{\"message\":\"\"}}\nsecond", "HTTP 400 - {\"error\":{\"message\":\"\"}}"},
      {500, "", "HTTP 500 - "},
      {500, "a\r\nb", "HTTP 500 - a"},
      {500, "a\rb", "HTTP 500 - a\rb"},
  };
  for (const auto& c : cases) {
    const ChatError e = http_error(c.status, c.body);
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.body, c.body);
  }
  std::string long_line;
  for (int i = 0; i < 1000; ++i) long_line += "é";
  // The cut counts characters, not bytes: 400 of "é" are 800 bytes, and none is split in the
  // middle. The message and the body have limits of their own.
  EXPECT_EQ(http_error(500, long_line).message, "HTTP 500 - " + first_chars(long_line, 400));
  EXPECT_EQ(http_error(500, long_line + long_line + long_line).body->size(), 4000u);  // 2,000 two-byte characters
}

TEST(ChatHttp, ServerSentEventsAcrossPieces) {
  shell::FakeHost host;
  CommandContext ctx;
  ctx.host = &host;
  Channel channel = Channel::open(ctx, ChannelArg{1});
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  ChatStartArgs args;
  const TurnIo io{channel, args, cancel, ctx};
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> data;
  };
  // The first case splits a CRLF between two pieces, and the last splits the two bytes of one
  // character. Exactly one space after the colon belongs to the format, so "data:  x" gives " x".
  // Data lines of one event are joined by a line feed, and an event without data lines is not
  // handed on. A last line without its line feed is dropped, since it may be half a value.
  const Case cases[] = {
      {{"da", "ta: {\"a\":", "1}\r", "\n\r\n"}, {R"({"a":1})"}},
      {{"data:x\n\ndata: x\n\ndata:  x\n\n"}, {"x", "x", " x"}},
      {{"data: a\ndata: b\n\n"}, {"a\nb"}},
      {{"\n\n: comment\nevent: ping\nid: 4\nretry: 1\n\n"}, {}},
      {{"data: last\n"}, {"last"}},  // the body ended without the blank line
      {{"data: z\n\ndata: dropped"}, {"z"}},
      {{"data: \xC3", "\xA9\n\n"}, {"é"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    SseReader reader(io, [&](std::string_view d) -> std::expected<SseStep, ChatError> {
      got.emplace_back(d);
      return SseStep{};
    });
    // An empty result from feed() means "go on reading". A value ends the turn, and that value can
    // itself be a success or an error, which is why later checks look at both end and *end.
    for (const auto& p : c.pieces) ASSERT_FALSE(reader.feed(p));
    // None of these said it was done: the answer was cut off, whatever came before.
    auto fin = reader.finish();
    ASSERT_FALSE(fin) << c.pieces[0];
    EXPECT_EQ(fin.error().message, "The answer was cut off: the connection ended before the provider finished it.");
    EXPECT_EQ(got, c.data) << c.pieces[0];
  }
  // The end marker as the body's last event, without its blank line, completes the answer.
  {
    SseReader reader(io, [&](std::string_view d) -> std::expected<SseStep, ChatError> { return SseStep{d == "end", {}}; });
    // feed() can't hand over "end" yet, as no blank line has closed the event. finish() does it,
    // and the step's done flag turns what would be a cut-off answer into a success.
    ASSERT_FALSE(reader.feed("data: a\n\ndata: end\n"));
    auto fin = reader.finish();
    EXPECT_TRUE(fin) << fin.error().message;
  }
  for (const bool done : {false, true}) {
    // For "a\ndone" feed() handles "a" and holds back "done", and finish() passes the held text on
    // as the last line. This differs from the SSE reader, which drops an unfinished line: here a
    // last line may lack its line feed and still complete the answer.
    LineReader reader([&](std::string_view line) -> std::optional<ChatOutcome> {
      if (line == "done") return ChatOutcome();
      return std::nullopt;
    });
    ASSERT_FALSE(reader.feed(done ? "a\ndone" : "a\nb"));
    EXPECT_EQ(reader.finish().has_value(), done);
  }
  // A step that says done ends reading, even with more events in the same piece.
  int parsed = 0;
  SseReader reader(io, [&](std::string_view) -> std::expected<SseStep, ChatError> {
    ++parsed;
    return SseStep{true, {ChatEvent::Delta{"x"}}};
  });
  auto end = reader.feed("data: 1\n\ndata: 2\n\n");
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(parsed, 1);
  // The events of the step that says done are still sent, so its delta is on the channel. The
  // cases above returned empty steps and added nothing to this log.
  EXPECT_EQ(host.channel_log().size(), 1u);
}

// A service's event only deep, not malformed: a turn's error, never the end of
// the process (the error text, the event for the page and the log all walk the value).
TEST(ChatHttp, DeeplyNestedAnswersAreRefused) {
  // The brackets balance, so the text is well-formed JSON and its depth is the only ground for
  // refusing it.
  const std::string deep = std::string(80000, '[') + std::string(80000, ']');
  const std::string nested_error = "recursion limit exceeded at line 1 column ";
  OpenAiStreamState openai;
  AnthropicStreamState anthropic;
  struct Case {
    const char* what;
    // Wrapping the calls lets one loop check parsers with different signatures. The OpenAI and
    // Anthropic lambdas hold references to the stream states, which are therefore declared before
    // the table.
    std::function<std::expected<SseStep, ChatError>()> parse;
    std::string message_start;
  } cases[] = {
      {"openai error", [&] { return parse_openai_sse_event(openai, R"({"error": )" + deep + "}"); }, "Invalid SSE JSON: "},
      {"openai delta", [&] { return parse_openai_sse_event(openai, R"({"choices": )" + deep + "}"); }, "Invalid SSE JSON: "},
      {"anthropic error",
       [&] { return parse_anthropic_sse_event(anthropic, R"({"type":"error","error":)" + deep + "}"); },
       "Invalid SSE JSON: "},
      {"ollama error", [&] { return parse_ollama_line(R"({"error": )" + deep + "}"); }, "Invalid NDJSON: "},
  };
  for (const auto& c : cases) {
    auto r = c.parse();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << c.what << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(nested_error), std::string::npos) << c.what << ": " << r.error().message;
  }
  // Tool-call arguments too deep are kept as their text, which the page shows as it is.
  const Json args = parse_openai_tool_args(deep);
  ASSERT_TRUE(args.is_object());
  EXPECT_EQ(args["_parse_error"], deep);
  EXPECT_EQ(event_json(ChatEvent::ToolCall{"c1", "search_library", args})["args"]["_parse_error"], deep);
  // An error answer's body: its first line is quoted, the rest left alone.
  EXPECT_EQ(http_error(500, R"({"error":)" + deep + "}").message.substr(0, 20), R"(HTTP 500 - {"error":)");
  // Ollama's /api/show.
  paperloom_testing::FakeHttpServer show;
  show.respond("POST", "/api/show", {200, R"({"model_info":{"x.context_length":)" + deep + "}}"});
  EXPECT_EQ(probe_ollama_ctx(show.base_url(), "m1"), std::nullopt);
  show.respond("POST", "/api/show", {200, R"({"model_info":{"x.context_length":4096}})"});
  // Same address and model as the failed probe just before, so the number also shows that a
  // failure is not remembered as the answer.
  EXPECT_EQ(probe_ollama_ctx(show.base_url(), "m1"), 4096u);
}

// A line that never ends is kept only up to a bound, and each chunk is searched
// once: 16 MiB in 1 KiB chunks would otherwise search 128 GB.
TEST(ChatHttp, StreamLinesAreBounded) {
  shell::FakeHost host;
  CommandContext ctx;
  ctx.host = &host;
  Channel channel = Channel::open(ctx, ChannelArg{1});
  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  ChatStartArgs args;
  const TurnIo io{channel, args, cancel, ctx};
  const std::string chunk(1024, 'x');
  // With a bound of 16 MiB this is 16384 + 1 = 16385 chunks, the first count whose total is over
  // the bound.
  const std::size_t chunks = kMaxStreamLine / chunk.size() + 1;
  const std::string expected = "The answer sent a line longer than 16 MiB; the rest was not read.";
  struct Case {
    const char* what;
    std::string start;
  } cases[] = {{"line", ""}, {"data line", "data: "}, {"event of many data lines", ""}};
  for (const auto& c : cases) {
    int dispatched = 0;
    SseReader reader(io, [&](std::string_view) -> std::expected<SseStep, ChatError> {
      ++dispatched;
      return SseStep{};
    });
    std::optional<ChatOutcome> end = reader.feed(c.start);
    // What the reader keeps: the unfinished line, or the event's data (a line feed between lines).
    const bool event = std::string_view(c.what).starts_with("event");
    // In the event case each piece is a complete short line, so no single line nears the bound;
    // only the collected data grows. A piece of 1031 bytes adds 1025 to it: the 1024 of the chunk
    // and the line feed that joins it to the next, which is what fed counts.
    const std::string next = event ? "data: " + chunk + "\n" : chunk;
    std::size_t fed = c.start.size();
    // The extra round and the fixed limit make a reader that never refuses fail at the ASSERT
    // below instead of looping without end.
    for (std::size_t i = 0; !end && i < chunks + 1; ++i) {
      end = reader.feed(next);
      fed += event ? chunk.size() + 1 : next.size();
    }
    ASSERT_TRUE(end) << c.what;
    ASSERT_FALSE(*end) << c.what;
    EXPECT_EQ(end->error().message, expected) << c.what;
    // Refused with the chunk that took it past the bound.
    EXPECT_GT(fed, kMaxStreamLine) << c.what;
    EXPECT_LE(fed, kMaxStreamLine + 2 * next.size()) << c.what;
    // The oversized text is refused without being handed to the parser, not even in part.
    EXPECT_EQ(dispatched, 0) << c.what;
  }
  std::vector<std::string> lines;
  LineReader reader([&](std::string_view line) -> std::optional<ChatOutcome> {
    // Eight characters hold {"a":1} whole, which is seven, while a long line delivered by mistake
    // would not fill the failure message with megabytes.
    lines.emplace_back(line.substr(0, 8));
    return std::nullopt;
  });
  ASSERT_FALSE(reader.feed("{\"a\":1}\n{\"b\""));
  std::optional<ChatOutcome> end;
  std::size_t fed = 4;  // the unfinished line's start
  for (std::size_t i = 0; !end && i < chunks + 1; ++i) {
    end = reader.feed(chunk);
    fed += chunk.size();
  }
  ASSERT_TRUE(end && !*end);
  EXPECT_EQ(end->error().message, expected);
  EXPECT_GT(fed, kMaxStreamLine);
  EXPECT_LE(fed, kMaxStreamLine + chunk.size());
  // The complete line before the long one was delivered as usual; the unfinished one never was.
  EXPECT_EQ(lines, std::vector<std::string>{"{\"a\":1}"});
}

TEST(AnthropicProvider, StreamWithThinkingTextAndAToolCall) {
  FakeLlm llm("sk-ant");
  LlmScript s;
  s.reasoning = {"Let me think."};
  s.text = {"Looking", " it up."};
  s.tool_calls = {{"toolu_1", "search_library", R"({"query":"graph neural networks","limit":5})"}};
  s.chunk_bytes = 19;
  llm.set_script(s);
  Json args = provider_request("anthropic", llm.anthropic_url() + "//", "  sk-ant ");
  args["tools"] = Json::parse(R"([{"name":"search_library","description":"Search","inputSchema":{"type":"object"},"readOnly":true},
                                  {"name":"edit_note","description":"Edit","inputSchema":{"type":"object"}}])");
  ProviderTurn t;
  t.run(args);
  // Usage comes twice: at the start with the input tokens and a first output count, at the end
  // with the output count alone. A reader of these events must take the later output count and
  // keep the earlier input count. The tool call is sent once, with its arguments put together from
  // pieces of 19 bytes.
  EXPECT_EQ(t.events(),
            (std::vector<std::string>{
                R"({"type":"usage","inputTokens":12,"outputTokens":1})", R"({"type":"reasoning","text":"Let me think."})",
                R"({"type":"delta","text":"Looking"})", R"({"type":"delta","text":" it up."})",
                R"({"type":"tool-call","toolCallId":"toolu_1","toolName":"search_library","args":{"query":"graph neural networks","limit":5}})",
                R"({"type":"usage","outputTokens":3})", R"({"type":"done"})"}));
  const auto req = llm.server().requests().back();
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  const Json body = llm.chat_bodies().back();
  EXPECT_EQ(body["system"].dump(), R"([{"type":"text","text":"Be brief.","cache_control":{"type":"ephemeral"}}])");
  EXPECT_FALSE(body["tools"][0].contains("cache_control"));
  // The mark goes on the last tool only. Anthropic caches the prompt up to a mark, so one there
  // covers the tools before it as well.
  EXPECT_TRUE(body["tools"][1].contains("cache_control"));
  EXPECT_EQ(body["max_tokens"], 8192);
}

TEST(AnthropicProvider, Failures) {
  FakeLlm llm("sk-ant");
  {
    ProviderTurn t;
    t.run(provider_request("anthropic", llm.anthropic_url(), "wrong"));
    EXPECT_EQ(t.last(),
              R"({"type":"error","message":"HTTP 401 - invalid x-api-key","status":401,"body":"{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid x-api-key\"}}"})");
  }
  {
    LlmScript s;
    s.text = {"Half"};
    s.stream_error = "Overloaded";
    llm.set_script(s);
    ProviderTurn t;
    t.run(provider_request("anthropic", llm.anthropic_url(), "sk-ant"));
    // The first event is the usage that opens an Anthropic stream, so the text is at index 1. It
    // stays on the channel although the turn then fails.
    EXPECT_EQ(t.events()[1], R"({"type":"delta","text":"Half"})");
    EXPECT_EQ(t.last(),
              R"({"type":"error","message":"HTTP 0 - Overloaded","status":0,"body":"{\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}"})");
  }
}

// An answer whose stream stops before the provider's end marker keeps what came
// but ends as a failure: it must not be shown or saved as the whole answer.
TEST(ChatHttp, AStreamEndingWithoutItsEndMarkerIsCutOff) {
  FakeLlm llm("sk-1");
  LlmScript s;
  s.text = {"Hello ", "from"};
  s.cut = true;
  llm.set_script(s);
  struct Case {
    const char* provider;
    std::string base;
  } cases[] = {{"ollama", llm.ollama_url()}, {"anthropic", llm.anthropic_url()}, {"openai", llm.openai_url()}};
  for (const auto& c : cases) {
    forget_ollama_ctx();
    ProviderTurn t;
    t.run(provider_request(c.provider, c.base, "sk-1"));
    const auto events = t.events();
    std::string text;
    for (const auto& e : events) {
      const Json v = Json::parse(e);
      if (v.value("type", "") == "delta") text += v.value("text", "");
    }
    EXPECT_EQ(text, "Hello from") << c.provider;
    ASSERT_FALSE(events.empty()) << c.provider;
    const Json last = Json::parse(events.back());
    EXPECT_EQ(last.value("type", ""), "error") << c.provider << ": " << events.back();
    EXPECT_EQ(last.value("message", ""), "The answer was cut off: the connection ended before the provider finished it.") << c.provider;
  }
}

// Reads messages the way a request's JSON is read, so the cases can be written as the page would
// send them. A failed read is reported with EXPECT, because ASSERT can't be used in a function
// that returns a value, and the empty list lets the test go on.
std::vector<ChatMessage> conversation(const char* json) {
  auto r = paperloom_core::json::read<std::vector<ChatMessage>>(Json::parse(json));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : std::vector<ChatMessage>{};
}

TEST(AnthropicProvider, CacheMarksAndBlocks) {
  struct Case {
    const char* what;
    const char* messages;
    const char* expected;
  };
  // Parts marked turnContext are moved to the end of their message: "ctx", "q2" becomes "q2",
  // "ctx", with the mark on "q2". The text that changes from turn to turn then lies after the
  // cached part and doesn't spoil it. System messages are left out of the list, and an image block
  // without a media type is sent as image/png.
  const Case cases[] = {
      {"no context: the last block of the last message",
       R"([{"role":"user","parts":[{"kind":"text","text":"a"},{"kind":"text","text":"b"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b","cache_control":{"type":"ephemeral"}}]}])"},
      {"context in the last message: before it, and the nearest earlier user message",
       R"([{"role":"system","parts":[{"kind":"text","text":"s"}]},
           {"role":"user","parts":[{"kind":"text","text":"q1"}]},
           {"role":"assistant","parts":[{"kind":"text","text":"a1"}]},
           {"role":"user","parts":[{"kind":"text","text":"ctx","turnContext":true},{"kind":"text","text":"q2"}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q1","cache_control":{"type":"ephemeral"}}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"a1"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"q2","cache_control":{"type":"ephemeral"}},{"type":"text","text":"ctx"}]}])"},
      {"context earlier: that message before its context, the last on its last block",
       R"([{"role":"user","parts":[{"kind":"text","text":"q"},{"kind":"text","text":"ctx","turnContext":true}]},
           {"role":"assistant","parts":[{"kind":"tool_call","toolCallId":"c","toolName":"t","args":{}}]},
           {"role":"user","parts":[{"kind":"tool_result","toolCallId":"c","content":{"_contentBlocks":[{"type":"image","dataBase64":"AA"},{"type":"text","text":"t"}]}}]}])",
       R"([{"role":"user","content":[{"type":"text","text":"q","cache_control":{"type":"ephemeral"}},{"type":"text","text":"ctx"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","id":"c","name":"t","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}},{"type":"text","text":"t"}],"cache_control":{"type":"ephemeral"}}]}])"},
      {"only context: no mark there, the earlier user message marked; images by data and by address",
       R"([{"role":"user","parts":[{"kind":"image","mediaType":"image/jpeg","url":"data:image/jpeg;base64,AAAA"},{"kind":"image","mediaType":"image/png","url":"https://x/i.png"}]},
           {"role":"user","parts":[{"kind":"text","text":"ctx","turnContext":true}]}])",
       R"([{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"AAAA"}},{"type":"image","source":{"type":"url","url":"https://x/i.png"},"cache_control":{"type":"ephemeral"}}]},)"
       R"({"role":"user","content":[{"type":"text","text":"ctx"}]}])"},
  };
  // The dumps are compared as text, so the order of the keys is checked along with their values.
  for (const auto& c : cases) EXPECT_EQ(anthropic_messages(conversation(c.messages)).dump(), c.expected) << c.what;
}

TEST(OpenAiProvider, ToolCallsAndUsage) {
  FakeLlm llm("sk-oa");
  LlmScript s;
  s.text = {"Sure."};
  // The second call has no argument text at all, as for a tool called without parameters; it must
  // come out as {} and not as a parse error.
  s.tool_calls = {{"call_1", "read_file", R"({"path":"notes/a.md"})"}, {"call_2", "search_library", ""}};
  llm.set_script(s);
  ProviderTurn t;
  t.run(provider_request("openai", llm.openai_url(), "sk-oa"));
  EXPECT_EQ(t.events(), (std::vector<std::string>{
                            R"({"type":"delta","text":"Sure."})",
                            R"({"type":"tool-call","toolCallId":"call_1","toolName":"read_file","args":{"path":"notes/a.md"}})",
                            R"({"type":"tool-call","toolCallId":"call_2","toolName":"search_library","args":{}})",
                            R"({"type":"usage","inputTokens":12,"outputTokens":3})", R"({"type":"done"})"}));
  const auto req = llm.server().requests().back();
  EXPECT_EQ(req.header("authorization"), "Bearer sk-oa");
  // header() gives an empty string for a header that was not sent. The title and the "usage" field
  // checked below are OpenRouter additions, which the plain service must not get.
  EXPECT_EQ(req.header("x-title"), "");
  const Json body = llm.chat_bodies().back();
  EXPECT_FALSE(body.contains("usage"));
  EXPECT_EQ(body["stream_options"].dump(), R"({"include_usage":true})");
}

TEST(OpenAiProvider, OpenRouterAdditions) {
  FakeLlm llm("sk-or");
  LlmScript s;
  s.text = {"Hi"};
  s.answered_model = "b/answered";
  llm.set_script(s);
  Json args = provider_request("openrouter", llm.openrouter_url(), "sk-or");
  args["model"] = "a";
  // The chain starts with the model "a". " a " is trimmed and then repeats it, the empty name is
  // dropped and the second "b" is a duplicate, so ["a","b"] is left. That list replaces "model" in
  // the body.
  args["fallbackModels"] = Json::array({" a ", "", "b", "b"});
  ProviderTurn t;
  t.run(args);
  // The service answered with another model than the one asked for, and the event naming it comes
  // before the text it wrote.
  EXPECT_EQ(t.events(), (std::vector<std::string>{R"({"type":"model","model":"b/answered"})", R"({"type":"delta","text":"Hi"})",
                                                  R"({"type":"usage","inputTokens":12,"outputTokens":3})", R"({"type":"done"})"}));
  const auto req = llm.server().requests().back();
  EXPECT_EQ(req.header("x-title"), "Orvanta");
  EXPECT_EQ(req.header("http-referer"), std::string(kOpenRouterReferer));
  const Json body = llm.chat_bodies().back();
  EXPECT_EQ(body["models"].dump(), R"(["a","b"])");
  EXPECT_FALSE(body.contains("model"));
  EXPECT_EQ(body["usage"].dump(), R"({"include":true})");

  s.stream_error = "Provider returned error";
  llm.set_script(s);
  ProviderTurn failing;
  failing.run(args);
  // Unlike Anthropic's 0, an error inside this stream carries the status the stream was opened
  // with. Only the start is compared, as the event's body follows.
  EXPECT_TRUE(failing.last().starts_with(
      R"({"type":"error","message":"HTTP 200 - Provider returned error (via FakeUpstream): upstream timeout","status":200,)"))
      << failing.last();

  // The error names the status the stream came with.
  s.stream_status = 203;
  llm.set_script(s);
  ProviderTurn non_authoritative;
  non_authoritative.run(args);
  EXPECT_TRUE(non_authoritative.last().starts_with(
      R"({"type":"error","message":"HTTP 203 - Provider returned error (via FakeUpstream): upstream timeout","status":203,)"))
      << non_authoritative.last();
}

TEST(OpenAiProvider, MessagesAndPieces) {
  Json out = Json::array();
  for (const auto& m : conversation(R"([
      {"role":"user","parts":[{"kind":"text","text":"a"},{"kind":"text","text":"b"}]},
      {"role":"user","parts":[{"kind":"text","text":"look"},{"kind":"image","mediaType":"image/png","url":"data:image/png;base64,AA"}]},
      {"role":"assistant","parts":[{"kind":"tool_call","toolCallId":"c1","toolName":"t","args":{"x":1}}]},
      {"role":"user","parts":[{"kind":"text","text":"ignored"},{"kind":"tool_result","toolCallId":"c1","content":{"_contentBlocks":[{"type":"text","text":"T"},{"type":"image"}]},"isError":true}]}])")) {
    push_openai_messages(out, m);
  }
  // Text alone becomes a plain string, and text with an image a list of blocks. A message with
  // only calls has null content, and its arguments are JSON written as a string. A tool result
  // becomes a message of role "tool": the text beside it is dropped, its image is replaced by a
  // note, and isError leaves no trace.
  EXPECT_EQ(out.dump(),
            R"([{"role":"user","content":"ab"},)"
            R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]},)"
            R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"t","arguments":"{\"x\":1}"}}]},)"
            R"({"role":"tool","tool_call_id":"c1","content":"T\n[image omitted: this provider can't receive images in tool results]"}])");

  // Fallbacks that only repeat the model leave nothing to fall back to, so there is no chain. The
  // argument parser below keeps unreadable text under _parse_error, reads blank text as {} and
  // lets other valid JSON such as an array through.
  EXPECT_FALSE(openrouter_model_chain("a", {"a"}));
  EXPECT_EQ(parse_openai_tool_args("not json").dump(), R"({"_parse_error":"not json"})");
  EXPECT_EQ(parse_openai_tool_args("  ").dump(), "{}");
  EXPECT_EQ(parse_openai_tool_args("[1]").dump(), "[1]");

  OpenAiStreamState st;
  auto step = parse_openai_sse_event(
      st, R"({"choices":[{"delta":{"reasoning":"r","reasoning_content":"r","tool_calls":[{"index":1,"id":"b","function":{"name":"nb","arguments":"{}"}},{"id":"a","function":{"name":"na","arguments":"{\"k\":"}}]}}]})");
  ASSERT_TRUE(step);
  // The two events are the two reasoning fields. The calls only collect in the state for now,
  // since their arguments may still be incomplete.
  EXPECT_EQ(step->events.size(), 2u);
  step = parse_openai_sse_event(st, R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"2}"}}]},"finish_reason":"tool_calls"}],"usage":null})");
  ASSERT_TRUE(step);
  ASSERT_EQ(step->events.size(), 2u);
  // A fragment without an index counts as index 0, so "2}" continues call "a" and completes
  // {"k":2}. The calls are released by finish_reason in the order of their index, so "a" precedes
  // "b" although "b" arrived first. The null usage adds no event.
  EXPECT_EQ(event_json(step->events[0]).dump(), R"({"type":"tool-call","toolCallId":"a","toolName":"na","args":{"k":2}})");
  EXPECT_EQ(event_json(step->events[1]).dump(), R"({"type":"tool-call","toolCallId":"b","toolName":"nb","args":{}})");
  step = parse_openai_sse_event(st, "[DONE]");
  ASSERT_TRUE(step);
  EXPECT_TRUE(step->done);
  EXPECT_TRUE(step->events.empty());  // sent once
  auto bad = parse_openai_sse_event(st, "{oops");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Invalid SSE JSON: "));
}

}  // namespace
}  // namespace paperloom_lib::commands::ai_chat
