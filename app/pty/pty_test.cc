#include "app/pty/pty.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/commands/command_test_util.h"
#include "core/fs/guard.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::pty {
namespace {

namespace fs = std::filesystem;
using testing::call;
using testing::error_text;

// Polls `done` (output of real programs arrives when it arrives) for at most 30 s.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Terminals : ::testing::Test {
  Terminals() {
    ctx.events = sink;
    ctx.window_label = "main";
  }
  std::uint64_t create(const Json& opts) {
    auto r = call(ctx, "pty_create", Json{{"opts", opts}});
    EXPECT_TRUE(r) << error_text(r);
    created.push_back(r ? r->get<std::uint64_t>() : 0);
    return created.back();
  }
  // Everything the terminal printed so far, in order of `seq`.
  std::string output(std::uint64_t id) const {
    std::string out;
    for (const auto& p : sink->payloads("pty:data"))
      if (p["id"] == id) out += p["data"].get<std::string>();
    return out;
  }
  std::vector<Json> data_events(std::uint64_t id) const {
    std::vector<Json> out;
    for (const auto& p : sink->payloads("pty:data"))
      if (p["id"] == id) out.push_back(p);
    return out;
  }
  std::optional<Json> exit_of(std::uint64_t id) const {
    for (const auto& p : sink->payloads("pty:exit"))
      if (p["id"] == id) return p;
    return std::nullopt;
  }
  bool prints(std::uint64_t id, const std::string& text) {
    return eventually([&] { return output(id).find(text) != std::string::npos; });
  }
  void write(std::uint64_t id, const std::string& data) {
    auto r = call(ctx, "pty_write", Json{{"id", id}, {"data", data}});
    ASSERT_TRUE(r) << error_text(r);
  }
  ~Terminals() override {
    for (auto id : created) (void)call(ctx, "pty_kill", Json{{"id", id}});
  }
  std::shared_ptr<paperloom_testing::RecordingSink> sink = paperloom_testing::recording_sink();
  CommandContext ctx;
  std::vector<std::uint64_t> created;
};

TEST_F(Terminals, AShellThatEndsSendsItsOutputThenItsExitCode) {
  const auto id = create({{"shell", "/bin/sh"}, {"args", {"-c", "printf 'hello\\n'; exit 3"}}});
  ASSERT_TRUE(eventually([&] { return exit_of(id).has_value(); }));
  EXPECT_EQ(*exit_of(id), (Json{{"id", id}, {"code", 3}, {"signal", nullptr}}));
  EXPECT_EQ(output(id), "hello\r\n");
  const auto events = data_events(id);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], i + 1);
  // Gone once it ended.
  EXPECT_TRUE(call(ctx, "pty_attach", Json{{"id", id}})->is_null());
}

TEST_F(Terminals, KeystrokesAreEchoedAndAnswered) {
  const auto id = create({{"shell", "bash"}, {"args", {"--norc", "--noprofile", "-i"}}, {"env", {{"PS1", "$ "}}}});
  write(id, "echo $((6*7))\r");
  EXPECT_TRUE(prints(id, "42\r\n")) << output(id);
  write(id, "exit 5\r");
  ASSERT_TRUE(eventually([&] { return exit_of(id).has_value(); }));
  EXPECT_EQ((*exit_of(id))["code"], 5);
}

TEST_F(Terminals, TheSizeIsSetAtStartAndByResize) {
  const auto id = create({{"shell", "/bin/sh"}, {"args", Json::array()}, {"cols", 100}, {"rows", 30}});
  write(id, "stty size\n");
  EXPECT_TRUE(prints(id, "30 100")) << output(id);
  ASSERT_TRUE(call(ctx, "pty_resize", Json{{"id", id}, {"cols", 50}, {"rows", 20}}));
  write(id, "stty size\n");
  EXPECT_TRUE(prints(id, "20 50")) << output(id);
  // Zero counts as one.
  const auto tiny = create({{"shell", "/bin/sh"}, {"args", {"-c", "stty size"}}, {"cols", 0}, {"rows", 0}});
  ASSERT_TRUE(eventually([&] { return exit_of(tiny).has_value(); }));
  EXPECT_NE(output(tiny).find("1 1"), std::string::npos) << output(tiny);
}

TEST_F(Terminals, EnvironmentAndFolder) {
  const auto id = create({{"shell", "/bin/sh"},
                          {"args", {"-c", "echo \"$TERM $COLORTERM $PL_EXTRA\"; pwd"}},
                          {"cwd", "/no/such/folder"},
                          {"env", {{"TERM", "dumb"}, {"COLORTERM", "no"}, {"PL_EXTRA", "extra"}}}});
  ASSERT_TRUE(eventually([&] { return exit_of(id).has_value(); }));
  const auto home = paperloom_core::files::home_dir();
  ASSERT_TRUE(home);
  EXPECT_EQ(output(id), "xterm-256color truecolor extra\r\n" + fs::canonical(*home).string() + "\r\n");
  paperloom_testing::TempDir dir;
  const auto there = create({{"shell", "/bin/sh"}, {"args", {"-c", "pwd"}}, {"cwd", dir.path().string()}});
  ASSERT_TRUE(eventually([&] { return exit_of(there).has_value(); }));
  EXPECT_EQ(output(there), fs::canonical(dir.path()).string() + "\r\n");
}

TEST_F(Terminals, AProgramThatCannotStartFailsAndUsesUpItsId) {
  const auto first = create({{"shell", "/bin/true"}, {"args", Json::array()}});
  auto r = call(ctx, "pty_create", Json{{"opts", {{"shell", "/no/such/shell"}}}});
  EXPECT_FALSE(r);
  EXPECT_NE(error_text(r).find("No such file"), std::string::npos) << error_text(r);
  const auto next = create({{"shell", "/bin/true"}, {"args", Json::array()}});
  EXPECT_EQ(next, first + 2);
}

TEST_F(Terminals, AKilledTerminalIsGoneWithoutAnExit) {
  const auto id = create({{"shell", "/bin/sh"}, {"args", Json::array()}});
  write(id, "echo ready\n");
  ASSERT_TRUE(prints(id, "ready"));
  ASSERT_TRUE(call(ctx, "pty_kill", Json{{"id", id}}));
  EXPECT_TRUE(call(ctx, "pty_attach", Json{{"id", id}})->is_null());
  EXPECT_TRUE(call(ctx, "pty_write", Json{{"id", id}, {"data", "x"}}));
  EXPECT_TRUE(call(ctx, "pty_resize", Json{{"id", id}, {"cols", 10}, {"rows", 10}}));
  // A terminal that ends by itself afterwards shows the events did flow.
  const auto other = create({{"shell", "/bin/sh"}, {"args", {"-c", "exit 0"}}});
  ASSERT_TRUE(eventually([&] { return exit_of(other).has_value(); }));
  EXPECT_FALSE(exit_of(id));
  // Unknown ids are no error.
  for (const char* c : {"pty_kill", "pty_write", "pty_resize"}) {
    EXPECT_TRUE(call(ctx, c, Json{{"id", 999999}, {"data", ""}, {"cols", 1}, {"rows", 1}})) << c;
  }
}

TEST_F(Terminals, AttachReplaysTheLast256KiBFromACharacterBoundary) {
  // 300,000 bytes of two-byte characters, then a marker; the program stays.
  paperloom_testing::TempDir dir;
  const fs::path text = dir.path() / "text";
  {
    std::string bytes;
    while (bytes.size() < 300'000) bytes += "\xc3\xa9";
    std::ofstream(text, std::ios::binary) << bytes;
  }
  const auto id = create({{"shell", "/bin/sh"},
                          {"args", {"-c", "stty -onlcr; cat '" + text.string() + "'; echo; echo END; exec sleep 60"}}});
  ASSERT_TRUE(prints(id, "END\n"));
  auto r = call(ctx, "pty_attach", Json{{"id", id}});
  ASSERT_TRUE(r && r->is_object()) << error_text(r);
  const std::string data = (*r)["data"];
  EXPECT_LE(data.size(), kReplayBytes);
  EXPECT_GE(data.size(), kReplayBytes - 3);
  EXPECT_NE(static_cast<unsigned char>(data[0]) & 0xC0, 0x80u);
  EXPECT_TRUE(data.ends_with("END\n"));
  EXPECT_EQ((*r)["seq"], data_events(id).back()["seq"]);
  const std::string all = output(id);
  EXPECT_EQ(all.substr(all.size() - data.size()), data);
}

TEST_F(Terminals, CharactersSplitAcrossReadsArriveWholeOrReplaced) {
  const auto whole = create({{"shell", "/bin/sh"}, {"args", {"-c", "printf '\\342\\202'; printf '\\254\\n'"}}});
  ASSERT_TRUE(eventually([&] { return exit_of(whole).has_value(); }));
  EXPECT_EQ(output(whole), "\u20ac\r\n");
  const auto split = create({{"shell", "/bin/sh"}, {"args", {"-c", "printf '\\342\\202'; sleep 0.3; printf '\\254\\n'"}}});
  ASSERT_TRUE(eventually([&] { return exit_of(split).has_value(); }));
  EXPECT_EQ(output(split).find("\u20ac"), std::string::npos);
  EXPECT_NE(output(split).find("\ufffd"), std::string::npos) << output(split);
}

// A program that does not read its input blocks only writes to its own terminal.
TEST_F(Terminals, ATerminalThatStoppedReadingHoldsUpNoOther) {
  const auto stuck = create({{"shell", "/bin/sh"}, {"args", {"-c", "sleep 2; exec cat > /dev/null"}}});
  const auto other = create({{"shell", "/bin/sh"}, {"args", Json::array()}});
  const auto doomed = create({{"shell", "/bin/sh"}, {"args", Json::array()}});
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "a line that fills the terminal's input buffer\n";
  auto big = std::async(std::launch::async, [&] {
    CommandContext c = ctx;
    return call(c, "pty_write", Json{{"id", stuck}, {"data", lines}});
  });
  ASSERT_EQ(big.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout) << "the write did not block";
  const auto t0 = std::chrono::steady_clock::now();
  write(other, "echo other\n");
  ASSERT_TRUE(call(ctx, "pty_kill", Json{{"id", doomed}}));
  ASSERT_TRUE(call(ctx, "pty_resize", Json{{"id", other}, {"cols", 90}, {"rows", 20}}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_TRUE(prints(other, "other\r\n"));
  EXPECT_EQ(big.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(big.get());
}

// An events sink that holds every output event until it is opened.
struct GatedSink final : paperloom_core::events::EventSink {
  void emit_json(std::string, Json) override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

TEST_F(Terminals, OutputThatNobodyTakesStopsTheProgramInsteadOfFillingMemory) {
  auto gated = std::make_shared<GatedSink>();
  ctx.events = gated;
  paperloom_testing::TempDir dir;
  const fs::path marker = dir.path() / "done";
  const auto id = create({{"shell", "/bin/sh"},
                          {"args", {"-c", "head -c 33554432 /dev/zero; touch '" + marker.string() + "'; exec sleep 60"}}});
  // 32 MiB would pass through an unbounded queue in well under this time.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(marker)) << "the program went on printing while nobody took its output";
  gated->release();
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); }, std::chrono::seconds(60)));
  (void)call(ctx, "pty_kill", Json{{"id", id}});
}

TEST_F(Terminals, KeyFocusIsKeptPerWindow) {
  EXPECT_FALSE(terminal_has_key_focus("main"));
  ASSERT_TRUE(call(ctx, "pty_key_focus", Json{{"focused", true}}));
  EXPECT_TRUE(terminal_has_key_focus("main"));
  EXPECT_FALSE(terminal_has_key_focus("main-2"));
  ASSERT_TRUE(call(ctx, "pty_key_focus", Json{{"focused", false}}));
  EXPECT_FALSE(terminal_has_key_focus("main"));
}

TEST(TerminalPrefix, HoldsBackOnlyAnUnfinishedCharacter) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},           {"abc", 3},         {"ab\xc3", 2},         {"ab\xc3\xa9", 4},
      {"a\xe2\x82", 1},  {"a\xe2\x82\xac", 4}, {"\xf0\x9f\x98", 0}, {"\xf0\x9f\x98\x80", 4},
      {"a\xff", 2},      {"\x80\x80\x80", 3},
  };
  for (const auto& [bytes, n] : cases) EXPECT_EQ(complete_prefix(bytes), n) << ::testing::PrintToString(bytes);
}

}  // namespace
}  // namespace paperloom_lib::commands::pty
