/*
 * Checks the event sink, the autostart entry and several commands without a real desktop. The sink
 * test emits through a fake host and reads back what reached it. The autostart test works on an
 * entry in a temporary folder. The command tests go through a fixture that sends each call through
 * the real dispatcher and hands back the success flag with the JSON answer.
 */
#include "app/ipc/events.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/ipc/dispatcher.h"
#include "app/shell/autostart.h"
#include "app/shell/fake_host.h"
#include "testing/fixtures.h"

namespace paperloom_lib {
namespace {

using paperloom_core::json::Json;

TEST(AppEvents, EveryValidEventGoesToAllWindowsInvalidNamesAreDroppedSilently) {
  shell::FakeHost host;
  host.add("main");
  host.add("main-2");
  auto sink = events::make_app_events(&host);
  // Capture starts before the first emit, so a warning about either bad name would show up in the
  // final check.
  paperloom_testing::LogCapture logs;
  sink->emit_json("task:update", Json{{"id", "t1"}});
  sink->emit_json("updater://progress", Json{{"downloaded", 1}});
  sink->emit_json("bad name", Json(1));
  sink->emit_json("bad.name", Json(2));
  const auto got = host.emitted_events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "");  // no per-window targeting through this sink
  EXPECT_EQ(got[0].event, "task:update");
  EXPECT_EQ(got[1].event, "updater://progress");
  EXPECT_TRUE(logs.records().empty());
  // Without a desktop, events vanish.
  events::make_app_events(nullptr)->emit_json("task:update", Json(nullptr));
}

TEST(Autostart, EntryStartsTheProgramHidden) {
  paperloom_testing::TempDir dir;
  shell::Autostart a(dir / "autostart", "Orvanta", "/opt/my \"app\"/paperloom");
  EXPECT_EQ(a.is_enabled(), false);
  ASSERT_TRUE(a.enable());
  EXPECT_EQ(a.is_enabled(), true);
  std::ifstream in(a.entry_path());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each quote in the path must come out as \" inside the quoted program name, and the newline in
  // the pattern proves that the flag ends the line.
  EXPECT_NE(text.find("Exec=\"/opt/my \\\"app\\\"/paperloom\" --start-hidden\n"), std::string::npos) << text;
  ASSERT_TRUE(a.disable());
  EXPECT_EQ(a.is_enabled(), false);
  EXPECT_TRUE(a.disable());  // nothing to remove is fine
}

class CommandsTest : public ::testing::Test {
 protected:
  std::pair<bool, Json> run(const std::string& command, Json args) {
    Dispatch d;
    d.app.state = &state_;
    d.app.config = &config_;
    d.events = paperloom_core::events::null_sink();
    std::pair<bool, Json> out;
    shell::IncomingCall c;
    c.webview_label = c.window_label = "main";
    c.command = command;
    c.args = std::make_shared<const Json>(std::move(args));
    c.trusted_origin = true;
    // The callback writes into a local, so a command run here has to answer before the dispatcher
    // returns; with no answer the result stays false and null.
    c.answer = [&](bool ok, Json v) { out = {ok, std::move(v)}; };
    EXPECT_TRUE(command_dispatcher(std::move(c), d));
    return out;
  }
  // Shared by every run() within one test; gtest builds a new fixture for the next.
  AppState state_;
  AppConfig config_ = build_context();
};

TEST_F(CommandsTest, WidgetPublishingIsRefusedOverItsLimits) {
  // The limit is inclusive: 65536 bytes pass and 65537 are refused. The JSON quotes around the
  // text don't count.
  EXPECT_EQ(run("widget_publish_snapshot", Json{{"json", std::string(65536, 'x')}}), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(run("widget_publish_snapshot", Json{{"json", std::string(65537, 'x')}}),
            std::make_pair(false, Json("widget snapshot is 65537 bytes, over the 65536-byte limit")));
  EXPECT_EQ(run("widget_publish_index", Json{{"json", std::string(4194305, 'x')}}),
            std::make_pair(false, Json("library index is 4194305 bytes, over the 4194304-byte limit")));
}

TEST_F(CommandsTest, RoutinesScheduleAndHold) {
  // 1e30 is far beyond a 64-bit integer (about 9.2e18), yet the answer must still be null.
  EXPECT_EQ(run("routines_set_next_wake", Json{{"atMs", 1e30}}).second, Json(nullptr));
  EXPECT_EQ(run("routines_set_next_wake", Json{{"atMs", nullptr}}).first, true);
  // Releasing comes first on purpose: it must succeed though this test has held nothing yet.
  EXPECT_EQ(run("routines_release_awake", Json::object()), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(run("routines_hold_awake", Json::object()), std::make_pair(true, Json(nullptr)));
  EXPECT_EQ(run("update_server_default_url", Json::object()).second.get<std::string>().substr(0, 8), "https://");
  EXPECT_TRUE(run("update_server_default_url", Json::object())
                  .second.get<std::string>()
                  .ends_with("/updates/app/linux-x86_64/latest.json"));
}

}  // namespace
}  // namespace paperloom_lib
