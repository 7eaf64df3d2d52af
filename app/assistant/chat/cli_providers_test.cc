// The agent providers against stand-ins of the tools (testing/agent_cli/), found
// first on the search path: each stand-in checks the arguments, files, standard
// input and environment it is given and writes its tool's stream; a tool call
// goes through the turn's tool server to the "page" (this test) and back.
#include "app/assistant/chat/cli_providers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/assistant/cli_mcp/server.h"
#include "app/commands/command_test_util.h"
#include "app/ipc/channel.h"
#include "app/shell/fake_host.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::ai_chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using paperloom_testing::TempDir;

// HOME points at a folder whose ".local/bin" holds the stand-ins, so that they
// come first on the agent tools' search path; each run leaves what it saw in
// the record file.
class AgentProviders : public ::testing::Test {
 protected:
  // HOME is read before it is changed so that TearDown can put it back. Google Test builds a new
  // fixture, and so a new temporary folder, for each test, which is why creating the link below
  // never meets one left by an earlier test.
  void SetUp() override {
    saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    fs::create_directories(home_ / ".local");
    // The parent folder has to exist first, since making a link creates no parents. This form of
    // the call throws on failure, so a broken setup shows up here and not as a puzzling "binary
    // not found" later.
    fs::create_directory_symlink(paperloom_testing::source_dir() / "testing" / "agent_cli", home_ / ".local" / "bin");
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("STANDIN_RECORD", record_path().c_str(), 1);
    // The tool server a run starts names the program's version, as the server's own tests expect.
    cli_settings().app_version = "1.1.117";
  }
  // The environment belongs to the whole process, so a changed HOME would leak into whatever test
  // runs next. TearDown comes before the fixture's members are destroyed, so HOME is restored
  // while the temporary folder still exists.
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    ::unsetenv("STANDIN_RECORD");
  }
  fs::path record_path() const { return home_ / "record.json"; }
  Json record() const { return Json::parse(paperloom_testing::read_file(record_path())); }

  // The page: answers every tool call, after `delay`, with `ok` and `payload`.
  EmitFn page(bool ok = true, std::string payload = "3 papers on graphs", std::chrono::milliseconds delay = 0ms) {
    // The function keeps a pointer to the fixture for `events`, so it must not be called after the
    // test has ended. The delay and the answer's content are copied in, which lets one test play a
    // slow page or one that refuses.
    return [this, ok, payload, delay](ChatEvent e) {
      if (const auto* call = e.as<ChatEvent::InlineToolCall>()) {
        // The answer comes from its own thread, so emitting returns at once and the delay never
        // holds up the event stream. The thread is detached and may outlive both the event and the
        // fixture, hence it works on copies and touches no member.
        std::thread([id = call->tool_call_id, ok, payload, delay] {
          std::this_thread::sleep_for(delay);
          cli_mcp::ai_chat_tool_result(id, ok, payload);
        }).detach();
      }
      events.push_back(event_json(e));
    };
  }
  // Keeps the order in which the events were emitted. The list grows over all runs of a test, so
  // one that counts or joins events after a second run has to clear `events` in between.
  std::vector<Json> of(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& e : events) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  // Joins the deltas with nothing between them, so a blank line or newline in an expected answer
  // must have arrived inside a delta.
  std::string answer() const {
    std::string out;
    for (const auto& e : of("delta")) out += e["text"].get<std::string>();
    return out;
  }

  ChatStartArgs turn(std::string prompt, bool with_tools = false) {
    ChatStartArgs a;
    a.messages.push_back(ChatMessage{"user", {ChatPart{TextPart{std::move(prompt), false}}}});
    if (with_tools) {
      a.tools.push_back(ChatTool{"search_papers", "Searches the library", Json{{"type", "object"}}, true});
      a.tools.push_back(ChatTool{"write_note", "Writes a note", Json{{"type", "object"}}, false});
    }
    return a;
  }

  std::vector<Json> events;
  std::atomic<bool> cancel{false};

 private:
  TempDir home_;
  std::optional<std::string> saved_home_;
};

// Compares whole arguments, so "-m" is not found inside a longer argument such as "--model".
bool has_arg(const Json& argv, std::string_view a) {
  for (const auto& v : argv) {
    if (v == a) return true;
  }
  return false;
}

// Gives the argument that follows the first match. A flag that is missing, stands last or has an
// empty value gives an empty string in all three cases, so use `has_arg` when the difference
// matters. The bound `i + 1 < size` also holds for an empty list, where `size - 1` would wrap
// around.
std::string after(const Json& argv, std::string_view a) {
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == a) return argv[i + 1];
  }
  return {};
}

TEST_F(AgentProviders, ClaudeCodeAnswersWithoutTools) {
  auto a = turn("say hello");
  a.model = " sonnet ";
  ASSERT_TRUE(run_claude_code_cli(page(), a, cancel).has_value());
  EXPECT_EQ(answer(), "Hello from Claude");  // the repeated "result" sends nothing more
  ASSERT_EQ(of("usage").size(), 1u);
  const Json r = record();
  // The whole list is compared, so an extra flag fails the test too. The model arrives trimmed,
  // and the empty argument after "--tools" is a real argument that has to survive being passed on.
  EXPECT_EQ(r["argv"], Json::parse(R"(["-p","--output-format","stream-json","--verbose","--tools","",
                                      "--strict-mcp-config","--model","sonnet"])"));
  EXPECT_EQ(r["stdin"], "say hello");
  EXPECT_FALSE(r["env"].contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(fs::exists(r["cwd"].get<std::string>()));  // the run's folder is gone
}

TEST_F(AgentProviders, ClaudeCodeToolCallGoesThroughTheToolServerToThePage) {
  auto a = turn("look it up [tool search_papers]", true);
  // An image cannot travel on standard input as it is. It becomes a file named in the prompt,
  // which is why the checks below expect the "Read" tool, where a turn without images passes an
  // empty tool list.
  a.messages[0].parts.push_back(ChatPart{ImagePart{"image/png", "data:image/png;base64,aGVsbG8="}});
  a.system = "  You are careful.  ";
  a.api_key = "sk-ant";
  auto done = run_claude_code_cli(page(), a, cancel);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  ASSERT_EQ(of("inline-tool-call").size(), 1u);
  EXPECT_EQ(of("inline-tool-call")[0]["toolName"], "search_papers");
  EXPECT_EQ(of("inline-tool-call")[0]["args"], Json::parse(R"({"query":"graphs"})"));
  EXPECT_EQ(answer(), "The tool said: 3 papers on graphs");
  EXPECT_EQ(of("reasoning").size(), 1u);
  const Json r = record();
  EXPECT_EQ(after(r["argv"], "--tools"), "Read");
  EXPECT_EQ(after(r["argv"], "--allowedTools"), "Read,mcp__orvanta");
  EXPECT_EQ(r["system"], "You are careful.");
  EXPECT_EQ(r["env"]["ANTHROPIC_API_KEY"], "sk-ant");
  EXPECT_EQ(r["env"]["ENABLE_CLAUDEAI_MCP_SERVERS"], "false");
  EXPECT_TRUE(r["stdin"].get<std::string>().find("[image attachment - read this file to view it: ") != std::string::npos);
  const std::string config = after(r["argv"], "--mcp-config");
  EXPECT_FALSE(fs::exists(config));  // it held the turn's token
  EXPECT_FALSE(fs::exists(r["cwd"].get<std::string>()));
  // The answered call must also leave the tool server's waiting list; an entry left there would
  // outlive its turn.
  EXPECT_EQ(cli_mcp::waiting_calls(), 0u);
}

// Each case pins the message the page shows and the optional body. A tool server that was never
// reached is the one case with a body, which lets a caller tell it from an ordinary failure
// without reading the text.
TEST_F(AgentProviders, ClaudeCodeFailures) {
  struct Case {
    const char* prompt;
    bool tools;
    std::string message;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"[noconnect]", true, "Claude Code didn't connect to Orvanta's tools.", "cli-mcp-unavailable"},
      {"[fail]", false, "Claude Code failed: boom: the model is unavailable", std::nullopt},
      {"   ", false, "Nothing to send to Claude Code.", std::nullopt},
  };
  for (const auto& c : cases) {
    auto done = run_claude_code_cli(page(), turn(c.prompt, c.tools), cancel);
    ASSERT_FALSE(done.has_value()) << c.prompt;
    EXPECT_EQ(done.error().message, c.message);
    EXPECT_EQ(done.error().body, c.body);
  }
  auto a = turn("hi");
  // For these providers `base_url` holds the path of the program, not a web address, and the error
  // repeats the path that was tried.
  a.base_url = "/nonexistent/claude";
  auto missing = run_claude_code_cli(page(), a, cancel);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "Couldn't find the `claude` binary (tried `/nonexistent/claude`). Install Claude Code and run `claude "
            "login`, or set the CLI path in the provider's settings.");
}

TEST_F(AgentProviders, CodexJoinsAnswersAndPassesItsOverrides) {
  auto a = turn("say hello");
  // The model name "default" means that no model is chosen, so no "-m" may appear among the
  // arguments.
  a.model = "default";
  a.system = "Be brief.";
  ASSERT_TRUE(run_codex_cli(page(), a, cancel).has_value());
  EXPECT_EQ(answer(), "Hello from Codex\n\nSecond paragraph");
  EXPECT_EQ(of("usage")[0], Json::parse(R"({"type":"usage","inputTokens":30,"outputTokens":7})"));
  const Json r = record();
  EXPECT_FALSE(has_arg(r["argv"], "-m"));
  EXPECT_FALSE(has_arg(r["argv"], "-c"));
  // Codex receives the system text at the head of standard input, split from the prompt by a rule,
  // whereas the Claude Code run hands it over separately.
  EXPECT_EQ(r["stdin"], "Be brief.\n\n---\n\nsay hello");
}

TEST_F(AgentProviders, CodexWriteToolWaitsForThePagesDecision) {
  // The tool's own approval mode is "approve"; the call still waits on the tool
  // server until the page has decided, here declining after a pause.
  auto done = run_codex_cli(page(false, "The user declined this change.", 300ms),
                            turn("change it [tool write_note]", true), cancel);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  ASSERT_EQ(of("inline-tool-call").size(), 1u);
  EXPECT_EQ(of("inline-tool-call")[0]["toolName"], "write_note");
  // A refusal by the page is an answer to the tool, not an error of the turn: the run still
  // succeeds and the agent gets to speak about it.
  EXPECT_EQ(answer(), "The tool said: error: The user declined this change.");
  const Json r = record();
  // Both the number and the position of the overrides are fixed here, so adding or moving one
  // means changing this test. The 600 seconds match the 600000 milliseconds that the opencode test
  // expects.
  EXPECT_EQ(r["overrides"].size(), 7u);
  EXPECT_EQ(r["overrides"][4], "mcp_servers.orvanta.tool_timeout_sec=600");
}

TEST_F(AgentProviders, CodexThatNeverReachedItsToolsSaysSo) {
  auto with_tools = run_codex_cli(page(), turn("[noconnect]", true), cancel);
  ASSERT_FALSE(with_tools.has_value());
  EXPECT_EQ(with_tools.error(), ChatError::cli_mcp_unavailable("Codex"));
  events.clear();
  auto without = run_codex_cli(page(), turn("[noconnect]", false), cancel);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().message, "Codex failed: mcp server orvanta failed to start");  // the stdin notice is noise
}

TEST_F(AgentProviders, CursorAndOpenClaw) {
  auto a = turn("say hello");
  // A key made of blanks counts as no key, so the variable must stay out of the environment.
  a.api_key = " ";
  ASSERT_TRUE(run_cursor_cli(page(), a, cancel).has_value());
  EXPECT_EQ(answer(), "Hello from Cursor");
  EXPECT_FALSE(record()["env"].contains("CURSOR_API_KEY"));
  events.clear();
  auto b = turn("say hello");
  // For OpenClaw the model field names an agent and is passed on as "--agent".
  b.model = "research";
  ASSERT_TRUE(run_openclaw_cli(page(), b, cancel).has_value());
  EXPECT_EQ(answer(), "Hello from OpenClaw\npart one\npart two");
  EXPECT_EQ(after(record()["argv"], "--agent"), "research");
  auto failed = run_openclaw_cli(page(), turn("[fail]"), cancel);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "OpenClaw failed: boom: the model is unavailable");
}

// The tool prints nothing, so the cancel flag has to be noticed while the run waits for output.
// The flag is set after 300 ms and the limit is 1300 ms, which leaves one second to react.
TEST_F(AgentProviders, CancelStopsASilentToolWithinASecond) {
  std::thread setter([this] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto done = run_cursor_cli(page(), turn("[stall]"), cancel);
  const auto took = std::chrono::steady_clock::now() - started;
  // The join comes before the first ASSERT because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  setter.join();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "Cancelled");
  EXPECT_LT(took, 1300ms);
}

TEST_F(AgentProviders, OpencodeSendsOnlyWhatIsNew) {
  ASSERT_TRUE(run_opencode_cli(page(), turn("say hello"), cancel).has_value());
  std::vector<std::string> deltas;
  for (const auto& e : of("delta")) deltas.push_back(e["text"]);
  // The pieces are compared one by one, since the joined answer would look the same if the
  // provider held everything back and sent it once at the end.
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hello", " from", " opencode"}));
  EXPECT_EQ(of("reasoning").size(), 1u);
  EXPECT_FALSE(record()["env"].contains("OPENCODE_CONFIG_CONTENT"));
}

TEST_F(AgentProviders, OpencodeToolsWaitAsLongAsTheToolServer) {
  auto done = run_opencode_cli(page(), turn("[tool search_papers]", true), cancel);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(answer(), "The tool said: 3 papers on graphs");
  const Json cfg = record()["config"];
  EXPECT_EQ(cfg["mcp"]["orvanta"]["timeout"], 600000);
  // With the turn's tools attached, the agent's own shell is switched off in the same
  // configuration.
  EXPECT_EQ(cfg["permission"]["bash"], "deny");
  events.clear();
  auto never = run_opencode_cli(page(), turn("[noconnect]", true), cancel);
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), ChatError::cli_mcp_unavailable("opencode"));
}

TEST(AgentProviderTexts, CodexErrorsAndOpenClawReplies) {
  EXPECT_EQ(codex_clean_error(R"({"error":{"message":"quota exceeded"}})"), "quota exceeded");
  EXPECT_EQ(codex_clean_error(R"({"message":"bad model"})"), "bad model");
  EXPECT_EQ(codex_clean_error(std::string(1000, 'x')), std::string(400, 'x'));
  struct Case {
    const char* value;
    const char* reply;
  };
  // The cases fix the order of choice: payloads with text win over "text", an empty payload list
  // falls back to "reply", and an empty "text" falls through to "message". Strings and parts are
  // joined by newlines with empty ones left out, and a value that is no object gives an empty
  // reply.
  const Case cases[] = {
      {R"({"payloads":["a",{"parts":[{"text":"b"},{"text":""},{"text":"c"}]}]})", "a\nb\nc"},
      {R"({"payloads":[],"reply":"r"})", "r"},
      {R"({"payloads":[{"text":"t"}],"text":"ignored"})", "t"},
      {R"({"text":"","message":"m"})", "m"},
      {R"("just text")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(openclaw_reply_text(Json::parse(c.value)), c.reply) << c.value;
}

// The whole way: ai_chat_start picks the provider, its events reach the channel
// and the turn ends with one "done".
TEST_F(AgentProviders, ThroughTheChatTurn) {
  shell::FakeHost host;
  CommandContext ctx;
  ctx.host = &host;
  ctx.events = paperloom_core::events::null_sink();
  Json args = Json::parse(R"({"streamId":"s1","provider":"opencode","baseUrl":"","model":"",
                               "messages":[{"role":"user","parts":[{"kind":"text","text":"say hello"}]}]})");
  auto r = commands::testing::call(ctx, "ai_chat_start", Json{{"args", args}, {"channel", "__CHANNEL__:7"}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::vector<std::string> types;
  std::string text;
  for (const auto& [id, m] : host.channel_log()) {
    if (id != 7) continue;
    // The log may hold a message bare or wrapped under "message"; both forms are read the same
    // way.
    const Json& body = m.contains("message") ? m["message"] : m;
    types.push_back(body.value("type", ""));
    if (body.value("type", "") == "delta") text += body["text"].get<std::string>();
  }
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "done");
  EXPECT_EQ(text, "Hello from opencode");
}

}  // namespace
}  // namespace paperloom_lib::commands::ai_chat
