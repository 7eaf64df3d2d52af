// The agent tool runner over real children (a shell), and the prompt a tool
// receives.
#include "app/assistant/chat/agent_cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/assistant/chat/agent_cli_path.h"
#include "app/assistant/chat/cli_prompt.h"
#include "app/assistant/cli_mcp/server.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::ai_chat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using paperloom_testing::file_mode;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

// The runner's limits for one test, restored after it.
class ScopedCliSettings {
 public:
  // Exercises the agent runner with real /bin/sh children, then the code that turns a conversation
  // and its pictures into a prompt. The run tests follow one pattern: create a run folder, start a
  // script in it, read lines through next_cli_line, and close with finish or check that the child
  // is gone. Tests that change the process-wide settings hold a ScopedCliSettings, which copies
  // them here and puts them back on destruction, so an assertion that returns early can't leak a
  // short limit into the next test.
  ScopedCliSettings() : saved_(cli_settings()) {}
  ~ScopedCliSettings() { cli_settings() = saved_; }

 private:
  CliSettings saved_;
};

// Collects emitted events in order. The function returned by fn holds a pointer to this object, so
// the object must outlive it and must not be moved meanwhile.
struct Recorded {
  std::vector<ChatEvent> events;
  EmitFn fn() {
    return [this](ChatEvent e) { events.push_back(std::move(e)); };
  }
};

// Runs a script in the given folder, with standard input closed once the input has been written.
// The folder is taken by reference and must stay alive while the child runs.
std::expected<AgentCliProcess, CliError> shell(const std::string& script, const CliRunFolder& folder,
                                               std::string input = {},
                                               std::vector<std::pair<std::string, std::string>> env = {}) {
  return spawn_agent_cli({"/bin/sh", {"-c", script}, std::move(input), std::move(env), "no shell", false}, folder);
}

// Stops at the end of output and at an error alike, so a caller that cares about the difference
// has to judge by the lines or by finish.
std::vector<std::string> read_all(AgentCliProcess& p, const std::atomic<bool>& cancel) {
  std::vector<std::string> lines;
  for (;;) {
    auto l = next_cli_line(p, nullptr, nullptr, cancel);
    if (!l || !*l) break;
    lines.push_back(**l);
  }
  return lines;
}

// Signal 0 delivers nothing and only asks whether the process can be signalled. A process that has
// exited but isn't reaped still answers, hence the look at its state in /proc.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie left to an init that does not reap is gone too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The second field of the stat line is the program name in parentheses and may itself contain
  // ")", so the search runs from the end. The state letter sits two characters further on. An
  // unreadable or vanished file gives npos and counts as gone.
  const auto close = all.rfind(')');
  return close == std::string::npos || all.substr(close + 2, 1) == "Z";
}

TEST(AgentCliFind, LooksAlongTheSearchPathOnlyForBareNames) {
  TempDir a, b;
  write_file(b / "mytool", "#!/bin/sh\n");
  fs::create_directories(a / "sub");
  write_file(a / "sub" / "other", "x");
  // The empty entry between the two folders checks that "::" is skipped and not searched as a
  // folder.
  const std::string path = a.path().string() + "::" + b.path().string();
  struct Case {
    std::string command;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"   ", std::nullopt},
      {"  mytool ", (b / "mytool").string()},
      {"missing", std::nullopt},
      {(b / "mytool").string(), (b / "mytool").string()},
      {(a / "mytool").string(), std::nullopt},  // a path is never looked up along the search path
      {"sub", std::nullopt},                    // a folder is not a tool
      {"sub/other", std::nullopt},              // relative to the program's folder, not to entries
  };
  // "  mytool " is trimmed and then found in the second folder. "sub" exists in the first but is a
  // folder, so the search goes on and ends with nothing.
  for (const auto& c : cases) EXPECT_EQ(find_agent_cli(c.command, path), c.found) << c.command;
}

TEST(AgentCliFind, SearchPathOrder) {
  EXPECT_EQ(agent_cli_path_from(std::nullopt, std::nullopt), "/opt/homebrew/bin:/usr/local/bin:/usr/bin");
  // The doubled colon in the given PATH disappears: "/x::/y" ends up as ":/x:/y" after the fixed
  // folders.
  EXPECT_EQ(agent_cli_path_from(std::string("/h"), std::string("/x::/y")),
            "/h/.local/bin:/h/.claude/local:/h/.npm-global/bin:/h/.bun/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/x:/y");
}

TEST(AgentCliRun, EachRunHasAPrivateFolderRemovedAfterIt) {
  fs::path where;
  {
    // The inner block ends the run: locals go in reverse order, so the temporary file and the
    // process are dropped before the folder that holds them.
    auto folder = CliRunFolder::create();
    ASSERT_TRUE(folder.has_value());
    where = (*folder)->path();
    EXPECT_EQ(file_mode(where), 0700u);
    EXPECT_TRUE(where.filename().string().starts_with("orvanta-cli-"));
    auto p = shell("pwd; echo \"$PATH\"", **folder);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    std::atomic<bool> cancel{false};
    auto lines = read_all(*p, cancel);
    ASSERT_EQ(lines.size(), 2u);
    // The shell may print its working folder with links resolved, so the expected path is made
    // canonical before comparing.
    EXPECT_EQ(fs::path(lines[0]), fs::canonical(where));
    EXPECT_EQ(lines[1], agent_cli_path());
    EXPECT_TRUE(p->finish(true, "Tool", {}, "").has_value());

    auto file = CliTempFile::write(**folder, "orvanta-mcp", "json", "{\"token\":\"t\"}");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->path().parent_path(), where);
    EXPECT_EQ(file_mode(file->path()), 0600u);
    EXPECT_TRUE(file->path().filename().string().starts_with("orvanta-mcp-"));
    EXPECT_EQ(paperloom_testing::read_file(file->path()), "{\"token\":\"t\"}");
    // A file the runner knows nothing about; the folder must disappear with it inside, which a
    // plain removal of an empty folder wouldn't manage.
    write_file(where / "planted.md", "left by the tool");
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(AgentCliRun, BlankEnvironmentValuesAreNotSetAndOthersAreUnchanged) {
  auto folder = CliRunFolder::create();
  ASSERT_TRUE(folder.has_value());
  // The form ${NAME-unset} substitutes only for a variable that isn't set; one set to an empty
  // value would print as nothing. That is how the test tells "not passed" from "passed empty".
  auto p = shell("echo \"${KEY_A-unset}|${KEY_B-unset}|${KEY_C-unset}\"", **folder, "",
                 {{"KEY_A", " "}, {"KEY_B", "  sk-1 "}, {"KEY_C", ""}});
  ASSERT_TRUE(p.has_value());
  std::atomic<bool> cancel{false};
  EXPECT_EQ(read_all(*p, cancel), std::vector<std::string>{"unset|  sk-1 |unset"});
  EXPECT_TRUE(p->finish(true, "Tool", {}, "").has_value());
}

TEST(AgentCliRun, InputIsWrittenThenClosed) {
  auto folder = CliRunFolder::create();
  ASSERT_TRUE(folder.has_value());
  std::atomic<bool> cancel{false};
  // The 200000-byte input is larger than a pipe's usual capacity, so it gets through only if
  // partial writes are continued while the child reads. The empty input skips the write
  // altogether.
  for (const std::string& input : {std::string(), std::string("prompt text"), std::string(200000, 'x')}) {
    auto p = shell("wc -c", **folder, input);
    ASSERT_TRUE(p.has_value());
    // wc prints its count only after end-of-file, so a line arriving at all shows that standard
    // input was closed.
    auto lines = read_all(*p, cancel);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::stoul(lines[0]), input.size());
    // Nothing is marked as answered, yet this succeeds: the exit code is 0 and standard error is
    // empty.
    EXPECT_TRUE(p->finish(false, "Tool", {}, "fallback").has_value());
  }
}

TEST(AgentCliRun, NotFoundAndLaunchFailures) {
  auto folder = CliRunFolder::create();
  ASSERT_TRUE(folder.has_value());
  // The bare name fails in the lookup before a child is started; the path below passes the lookup
  // and fails at launch. Both must give the caller's own message.
  auto missing = spawn_agent_cli({"no-such-agent-tool", {}, "", {}, "Couldn't find it", false}, **folder);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Couldn't find it");
  auto missing_path = spawn_agent_cli({"/nonexistent/tool", {}, "", {}, "Couldn't find it", false}, **folder);
  ASSERT_FALSE(missing_path.has_value());
  EXPECT_EQ(missing_path.error().message, "Couldn't find it");
  TempDir d;
  write_file(d / "not-executable", "#!/bin/sh\n");
  // The file exists but may not be executed, so this is a launch failure with the system's reason,
  // not the not-found text "nf".
  auto refused = spawn_agent_cli({(d / "not-executable").string(), {}, "", {}, "nf", false}, **folder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("Failed to launch the CLI (`" + (d / "not-executable").string() + "`): "))
      << refused.error().message;
}

TEST(AgentCliRun, FinishTurnsAFailedExitIntoOneErrorLine) {
  const std::string long_line(1000, 'e');
  struct Case {
    std::string script;
    bool answered;
    std::vector<std::string> noise;
    std::optional<std::string> error;  // nothing: success
  };
  // In the case with "\r\n" endings, standard error holds a noise line, "real error" and a blank
  // line. The carriage returns are stripped, the blank and the noise are skipped, and "real error"
  // remains. With the noise line alone nothing remains and the fallback is used. The
  // 1000-character line is cut to 400 before the prefix is added.
  const Case cases[] = {
      {"exit 0", false, {}, std::nullopt},
      {"echo '  warning: old config  ' >&2; exit 0", false, {}, "Tool failed: warning: old config"},
      {"exit 1", false, {}, "fallback"},
      {"echo 'boom' >&2; exit 1", true, {}, std::nullopt},  // answered: whatever the exit
      {"printf 'Reading additional input from stdin...\\r\\nreal error\\r\\n\\n' >&2; exit 1", false,
       {"Reading additional input from stdin"}, "Tool failed: real error"},
      {"echo 'Reading additional input from stdin...' >&2; exit 1", false, {"Reading additional input from stdin"},
       "fallback"},
      {"echo '" + long_line + "' >&2; exit 2", false, {}, "Tool failed: " + std::string(400, 'e')},
      {"kill -9 $$", false, {}, "fallback"},
  };
  auto folder = CliRunFolder::create();
  ASSERT_TRUE(folder.has_value());
  std::atomic<bool> cancel{false};
  for (const auto& c : cases) {
    auto p = shell(c.script, **folder);
    ASSERT_TRUE(p.has_value());
    // Output is read to its end first, as in a real turn; finish then only has to collect the exit
    // status and standard error.
    read_all(*p, cancel);
    auto done = p->finish(c.answered, "Tool", c.noise, "fallback");
    if (c.error) {
      ASSERT_FALSE(done.has_value()) << c.script;
      EXPECT_EQ(done.error().message, *c.error) << c.script;
    } else {
      EXPECT_TRUE(done.has_value()) << c.script << ": " << (done ? "" : done.error().message);
    }
  }
  // The limit counts characters: "é" is one of the 400 but takes two bytes, so 399 letters follow
  // it and the result is 401 bytes long.
  EXPECT_EQ(cli_error_line("é" + std::string(500, 'a'), {}, "f").size(), std::string("é").size() + 399);
}

TEST(AgentCliRun, FinishIsBoundedAndKillsWhatTheToolLeftRunning) {
  ScopedCliSettings restore;
  cli_settings().finish_wait = 200ms;
  auto folder = CliRunFolder::create();
  ASSERT_TRUE(folder.has_value());
  // The tool starts a helper, closes its output and keeps waiting on it.
  auto p = shell("sleep 30 >/dev/null 2>&1 & echo $!; exec >&- 2>&-; wait", **folder);
  ASSERT_TRUE(p.has_value());
  std::atomic<bool> cancel{false};
  auto lines = read_all(*p, cancel);
  ASSERT_EQ(lines.size(), 1u);
  const pid_t helper = static_cast<pid_t>(std::stol(lines[0]));
  const pid_t tool = p->session().pid();
  const auto started = std::chrono::steady_clock::now();
  auto done = p->finish(false, "Tool", {}, "fallback");
  // finish should need about the 200 ms limit plus the kill; 3 s leaves room for a slow machine
  // yet stays far below the 30 s sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(done.has_value());  // killed: not a clean exit
  EXPECT_EQ(done.error().message, "fallback");
  EXPECT_TRUE(gone(tool));
  // The helper isn't a child of the test, so another process has to reap it and its end may show a
  // little later. The loop allows up to one second.
  for (int i = 0; i < 100 && !gone(helper); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(helper));
}

TEST(AgentCliRun, CancelIsSeenWhileTheToolIsSilent) {
  auto folder = CliRunFolder::create();
  ASSERT_TRUE(folder.has_value());
  auto p = shell("sleep 30", **folder);
  ASSERT_TRUE(p.has_value());
  std::atomic<bool> cancel{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const auto started = std::chrono::steady_clock::now();
  // The flag is set after 100 ms while the read is waiting; with the default slice of 250 ms the
  // loop comes round and sees it well inside the 1 s checked below.
  auto line = next_cli_line(*p, nullptr, nullptr, cancel);
  const auto took = std::chrono::steady_clock::now() - started;
  setter.join();
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().message, "Cancelled");
  EXPECT_LT(took, 1s);
  // The process object is still alive here, so it was the cancel that killed the tool and not the
  // destructor.
  EXPECT_TRUE(gone(p->session().pid()));
}

TEST(AgentCliRun, ASilentToolPastTheNoProgressLimitIsStopped) {
  ScopedCliSettings restore;
  // Without a queue each read waits a full slice, so 50 ms lets the 300 ms silence limit set below
  // be noticed soon after it passes.
  cli_settings().slice = 50ms;
  auto folder = CliRunFolder::create();
  ASSERT_TRUE(folder.has_value());
  auto p = shell("echo first; sleep 30", **folder);
  ASSERT_TRUE(p.has_value());
  std::atomic<bool> cancel{false};
  auto first = next_cli_line(*p, nullptr, nullptr, cancel);
  ASSERT_TRUE(first.has_value() && *first);
  EXPECT_EQ(**first, "first");
  // The short limit from here on: a loaded machine may take longer than it to
  // start the shell and print the first line.
  cli_settings().stall = 300ms;
  // Silence is measured from the moment "first" was read, not from the start of this call.
  auto stalled = next_cli_line(*p, nullptr, nullptr, cancel);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().message.starts_with("The CLI stopped responding: no output for ")) << stalled.error().message;
  EXPECT_TRUE(gone(p->session().pid()));
}

TEST(AgentCliRun, ToolCallsReachThePageBeforeTheNextLine) {
  auto folder = CliRunFolder::create();
  ASSERT_TRUE(folder.has_value());
  auto p = shell("sleep 0.3; echo after", **folder);
  ASSERT_TRUE(p.has_value());
  cli_mcp::CallQueue queue;
  // The call is queued before reading starts, so the first pass must forward it, about 0.3 s
  // before the script prints its line.
  queue.put({"cli_1", "search_papers", Json{{"q", "graphs"}}});
  Recorded rec;
  std::atomic<bool> cancel{false};
  auto line = next_cli_line(*p, &queue, rec.fn(), cancel);
  ASSERT_TRUE(line.has_value() && *line);
  EXPECT_EQ(**line, "after");
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(event_json(rec.events[0]),
            Json::parse(R"({"type":"inline-tool-call","toolCallId":"cli_1","toolName":"search_papers","args":{"q":"graphs"}})"));
  // Once the queue is closed and drained, the next call stops polling it and goes on to report the
  // end of output as an empty optional, not as an error.
  queue.close();
  auto end = next_cli_line(*p, &queue, rec.fn(), cancel);
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(p->finish(true, "Tool", {}, "").has_value());
}

TEST(AgentCliRun, OutputThatIsNotUtf8IsAReadError) {
  auto folder = CliRunFolder::create();
  ASSERT_TRUE(folder.has_value());
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8. The sleep keeps the shell running, so
  // the check that it is gone proves the read error killed it.
  auto p = shell("printf 'bad \\377\\n'; sleep 30", **folder);
  ASSERT_TRUE(p.has_value());
  std::atomic<bool> cancel{false};
  auto line = next_cli_line(*p, nullptr, nullptr, cancel);
  ASSERT_FALSE(line.has_value());
  EXPECT_TRUE(line.error().message.starts_with("Read error: "));
  EXPECT_TRUE(gone(p->session().pid()));
}

// ---- the prompt -------------------------------------------------------------------------

ChatMessage msg(std::string role, std::vector<ChatPart> parts) { return ChatMessage{std::move(role), std::move(parts)}; }
ChatPart text(std::string t) { return ChatPart{TextPart{std::move(t), false}}; }
ChatPart image(std::string url) { return ChatPart{ImagePart{"image/png", std::move(url)}}; }
// A part with neither text nor picture, for a message that should add nothing to the prompt.
ChatPart tool_result() { return ChatPart{ToolResultPart{"c1", Json("done"), false}}; }

TEST(AgentCliPrompt, FlattensTheConversation) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::vector<std::string> lines;
    std::string prompt;
  };
  // A lone user message goes out bare, while a longer conversation gets "User:" and "Assistant:"
  // labels and leaves the system message out. Picture lines are used up in order across messages:
  // "[one]" goes to the first message and "[two]" to the third, whose second picture has no line
  // left and becomes "[image]".
  const Case cases[] = {
      {"one user message", {msg("user", {text("What is this?")})}, {}, "What is this?"},
      {"transcript", {msg("system", {text("be brief")}), msg("user", {text("Hi")}), msg("assistant", {text("Hello")})},
       {}, "User: Hi\n\nAssistant: Hello"},
      {"tool result only is skipped",
       {msg("user", {text("a")}), msg("user", {tool_result()}), msg("assistant", {text("b")})}, {}, "User: a\n\nAssistant: b"},
      {"other roles are users", {msg("tool", {text("x")}), msg("user", {text("y")})}, {}, "User: x\n\nUser: y"},
      {"images count across messages",
       {msg("user", {text("see "), image("a")}), msg("assistant", {text("ok")}), msg("user", {image("b"), image("c")})},
       {"[one]", "[two]"}, "User: see [one]\n\nAssistant: ok\n\nUser: [two][image]"},
      {"nothing", {}, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(build_cli_prompt(c.messages, c.lines), c.prompt) << c.name;
}

TEST(AgentCliPrompt, PicturesAreWrittenPrivatelyIntoTheRunFolder) {
  auto folder = CliRunFolder::create();
  ASSERT_TRUE(folder.has_value());
  std::vector<std::string> written;
  {
    // The picture in the system message isn't collected, so five entries remain. Two are written
    // out; the one without a comma and the one with bad base64 keep an entry but no file, and the
    // web address stays a link. The second picture's data is padded with blanks, which must not
    // spoil it.
    CliImages images = collect_cli_images(
        {msg("system", {image("data:image/png;base64,AAAA")}),
         msg("user", {image("data:image/png;base64,aGVsbG8="), image("data:image/svg+xml;base64, PHN2Zy8+ "),
                      image("data:image/png;base64"), image("data:image/gif;base64,@@@@"),
                      image("https://example.org/a.png")})},
        **folder);
    ASSERT_EQ(images.entries.size(), 5u);
    written = images.written_paths();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(written[0].ends_with(".png"));
    EXPECT_TRUE(written[1].ends_with(".svg"));
    EXPECT_EQ(paperloom_testing::read_file(written[0]), "hello");
    for (const auto& w : written) {
      EXPECT_EQ(fs::path(w).parent_path(), (*folder)->path());
      EXPECT_EQ(file_mode(w), 0600u);
      EXPECT_TRUE(fs::path(w).filename().string().starts_with("orvanta-img-"));
    }
    EXPECT_EQ(images.lines(false),
              (std::vector<std::string>{"[image attachment - read this file to view it: " + written[0] + "]",
                                        "[image attachment - read this file to view it: " + written[1] + "]", "[image]",
                                        "[image]", "[image: https://example.org/a.png]"}));
    // With true the first picture's line no longer names its file, although the file was written.
    EXPECT_EQ(images.lines(true)[0], "[image]");
  }
  // The folder still exists at this point, so it was dropping the images object that removed the
  // files.
  for (const auto& w : written) EXPECT_FALSE(fs::exists(w));
  EXPECT_EQ(cli_image_extension("image/jpg"), "jpg");
  // An image type outside the known ones falls back to "png".
  EXPECT_EQ(cli_image_extension("image/tiff"), "png");
}

TEST(AgentCliPrompt, UsageSendsOnlyKnownCounts) {
  struct Case {
    const char* usage;
    const char* event;  // nothing sent when empty
  };
  // A negative or fractional count is treated as unknown. When no usable count remains, or the
  // usage isn't an object, no event is sent at all, not one with zeros.
  const Case cases[] = {
      {R"({"input_tokens":5})", R"({"type":"usage","inputTokens":5})"},
      {R"({"input_tokens":5,"output_tokens":2})", R"({"type":"usage","inputTokens":5,"outputTokens":2})"},
      {R"({"input_tokens":-1,"output_tokens":2.5})", ""},
      {R"({"other":1})", ""},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) {
    Recorded rec;
    emit_cli_usage(rec.fn(), Json::parse(c.usage));
    if (*c.event == 0) {
      EXPECT_TRUE(rec.events.empty()) << c.usage;
    } else {
      ASSERT_EQ(rec.events.size(), 1u) << c.usage;
      EXPECT_EQ(event_json(rec.events[0]), Json::parse(c.event)) << c.usage;
    }
  }
}

}  // namespace
}  // namespace paperloom_lib::commands::ai_chat
