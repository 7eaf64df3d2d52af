// The chat turn through the command table: one final event per turn, the cancel
// registry, the provider table's ids, events written as the page reads them.
#include "app/assistant/chat/turn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/ipc/channel.h"
#include "app/shell/fake_host.h"

namespace paperloom_lib::commands::ai_chat {
namespace {

using namespace std::chrono_literals;

Json request(std::string stream, std::string provider, std::optional<std::string> key = std::nullopt) {
  Json v = Json::parse(R"({"baseUrl":"http://127.0.0.1:1","model":"m","messages":[]})");
  v["streamId"] = std::move(stream);
  v["provider"] = std::move(provider);
  if (key) v["apiKey"] = *key;
  return v;
}

// `ctx` points at the `host` beside it, so a Turn has to stay where it was built. The host's log
// holds all channels together; `events` picks out one, which lets two turns share a Turn under
// different channel numbers.
struct Turn {
  shell::FakeHost host;
  CommandContext ctx;
  Turn() {
    ctx.host = &host;
    ctx.events = paperloom_core::events::null_sink();
  }
  Result<Json> run(const Json& args, std::uint64_t channel = 1) {
    return testing::call(ctx, "ai_chat_start", Json{{"args", args}, {"channel", "__CHANNEL__:" + std::to_string(channel)}});
  }
  std::vector<std::string> events(std::uint64_t channel = 1) const {
    std::vector<std::string> out;
    for (const auto& [id, m] : host.channel_log()) {
      if (id == channel) out.push_back(m.dump());
    }
    return out;
  }
};

// The text holds a quote, a backslash, a line break and the two UTF-8 bytes of é, to show that the
// first three are escaped and é is written as it is. The second usage count is absent and must not
// appear in the event.
ChatOutcome echo(const TurnIo& io) {
  io.emit(ChatEvent::Delta{"Hello \"x\"\\\n\xC3\xA9"});
  io.emit(ChatEvent::Usage{12, std::nullopt});
  return {};
}

// Atomic because the test's thread sets it while a provider's thread reads it. It is not set back,
// so a later `waits` in the same process would finish at once.
std::atomic<bool> g_release{false};

// Waits for its cancel flag, as a provider reading a silent stream does, or
// until the test lets it finish.
ChatOutcome waits(const TurnIo& io) {
  // Sent after the turn has registered its flag, so seeing this event proves the registration; the
  // model name tells the two turns apart.
  io.emit(ChatEvent::Delta{io.args.model});
  // At most 1000 rounds of 2 ms, so a turn that is neither cancelled nor released still ends after
  // some two seconds, as a success.
  for (int i = 0; i < 1000 && !g_release; ++i) {
    if (io.cancelled()) return std::unexpected(ChatError::cancelled());
    std::this_thread::sleep_for(2ms);
  }
  return {};
}

// run_turn catches this and makes its text, "broken", the message of the error event.
ChatOutcome throws(const TurnIo&) { throw std::runtime_error("broken"); }

ChatOutcome fails(const TurnIo&) { return std::unexpected(ChatError{"HTTP 500 - x", "x", 500}); }

// Polls up to 400 times, 5 ms apart, so a condition that never holds costs about two seconds and
// then fails.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 400; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ChatTurn, OneFinalEventPerTurn) {
  ScopedProvider a("test-echo", &echo), b("test-throws", &throws), c("test-fails", &fails);
  struct Case {
    Json args;
    std::vector<std::string> events;
  };
  // "Test-echo" and " test-echo" differ from the registered id by case and by a space, and both
  // are unknown, as ids are compared byte for byte. The keys "  " and "\t" are as good as none.
  const Case cases[] = {
      {request("e", "test-echo"),
       {R"({"type":"delta","text":"Hello \"x\"\\\né"})", R"({"type":"usage","inputTokens":12})", R"({"type":"done"})"}},
      {request("u", "Test-echo"), {R"({"type":"error","message":"Unknown provider: Test-echo","status":null,"body":null})"}},
      {request("u", " test-echo"), {R"({"type":"error","message":"Unknown provider:  test-echo","status":null,"body":null})"}},
      {request("u", ""), {R"({"type":"error","message":"Unknown provider: ","status":null,"body":null})"}},
      {request("t", "test-throws"), {R"({"type":"error","message":"broken","status":null,"body":null})"}},
      {request("f", "test-fails"), {R"({"type":"error","message":"HTTP 500 - x","status":500,"body":"x"})"}},
      {request("k", "anthropic", "  "),
       {R"({"type":"error","message":"API key required for anthropic","status":null,"body":null})"}},
      {request("k", "openai"), {R"({"type":"error","message":"API key required for openai","status":null,"body":null})"}},
      {request("k", "openrouter", "\t"),
       {R"({"type":"error","message":"API key required for openrouter","status":null,"body":null})"}},
  };
  for (const auto& c : cases) {
    // A new host for each case, so the log holds the events of one turn.
    Turn t;
    auto r = t.run(c.args);
    // The command succeeds with null even when the turn fails; the failure travels on the channel.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(t.events(), c.events) << c.args.dump();
    EXPECT_FALSE(stream_cancels().contains(c.args["streamId"]));
  }
}

TEST(ChatTurn, CancelReachesTheLatestTurnUnderAnId) {
  ScopedProvider w("test-wait", &waits);
  Turn t;
  // Nothing registered: nothing happens.
  EXPECT_TRUE(testing::call(t.ctx, "ai_chat_cancel", Json{{"streamId", "none"}})->is_null());

  Json first = request("same", "test-wait");
  first["model"] = "first";
  Json second = first;
  second["model"] = "second";
  // Each turn needs its own thread, because the command returns when the turn is over. The futures
  // are declared after `t` and `w`, so if an assertion leaves the test early they wait for their
  // turns before either is destroyed.
  auto one = std::async(std::launch::async, [&] { return t.run(first, 1); });
  // The first turn must be registered before the second starts, or the second would not be the one
  // that replaces the entry.
  ASSERT_TRUE(eventually([&] { return t.events(1).size() == 1; }));
  auto two = std::async(std::launch::async, [&] { return t.run(second, 2); });
  ASSERT_TRUE(eventually([&] { return t.events(2).size() == 1; }));

  EXPECT_TRUE(testing::call(t.ctx, "ai_chat_cancel", Json{{"streamId", "same"}})->is_null());
  ASSERT_TRUE(two.get());
  EXPECT_EQ(t.events(2).back(), R"({"type":"error","message":"Cancelled","status":null,"body":null})");
  // The second's end unregistered the id: the first can no longer be reached and
  // runs to its own end.
  EXPECT_FALSE(stream_cancels().contains("same"));
  // Still just its delta: the cancel went to the second turn's flag.
  EXPECT_EQ(t.events(1).size(), 1u);
  // With its flag out of reach, this is what lets the first turn finish now.
  g_release = true;
  ASSERT_TRUE(one.get());
  EXPECT_EQ(t.events(1), (std::vector<std::string>{R"({"type":"delta","text":"first"})", R"({"type":"done"})"}));
}

TEST(ChatTurn, AGonePageDoesNotStopTheTurn) {
  ScopedProvider e("test-echo", &echo);
  CommandContext ctx;  // no desktop: every send fails
  ctx.events = paperloom_core::events::null_sink();
  auto r = testing::call(ctx, "ai_chat_start", Json{{"args", request("gone", "test-echo")}, {"channel", "__CHANNEL__:4"}});
  // The failed sends change nothing: the provider runs to its end and the id is unregistered as
  // usual.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(stream_cancels().contains("gone"));
}

TEST(ChatEvents, JsonForms) {
  struct Case {
    ChatEvent event;
    const char* json;
  };
  // Missing usage counts are left out, while an error's missing status and body are written as
  // null. The arguments {"b":1,"a":[2]} keep their key order, which comparing the dumped text
  // makes visible.
  const Case cases[] = {
      {ChatEvent::Reasoning{"r"}, R"({"type":"reasoning","text":"r"})"},
      {ChatEvent::Usage{}, R"({"type":"usage"})"},
      {ChatEvent::Usage{std::nullopt, 64}, R"({"type":"usage","outputTokens":64})"},
      {ChatEvent::Usage{812, 64}, R"({"type":"usage","inputTokens":812,"outputTokens":64})"},
      {ChatEvent::Error{"Cancelled", std::nullopt, std::nullopt},
       R"({"type":"error","message":"Cancelled","status":null,"body":null})"},
      {ChatEvent::ToolCall{"c1", "search", Json(nullptr)}, R"({"type":"tool-call","toolCallId":"c1","toolName":"search","args":null})"},
      {ChatEvent::InlineToolCall{"cli_1", "read", Json::parse(R"({"b":1,"a":[2]})")},
       R"({"type":"inline-tool-call","toolCallId":"cli_1","toolName":"read","args":{"b":1,"a":[2]}})"},
      {ChatEvent::Model{"x/y"}, R"({"type":"model","model":"x/y"})"},
      {ChatEvent::Done{}, R"({"type":"done"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(event_json(c.event).dump(), c.json);
}

}  // namespace
}  // namespace paperloom_lib::commands::ai_chat
