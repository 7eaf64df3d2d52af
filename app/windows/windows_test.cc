/*
 * Checks the window functions against a fake host and a temporary folder, so no desktop is needed.
 * The fixture tests put windows into the fake, call the code, and then look at what the fake
 * recorded, at the fresh set in the state and at the exact bytes of the session file. Process
 * arguments are global, so the fixture sets them again before each of its tests. The launcher
 * tests at the end poll with a deadline, because their outcome may arrive after the call has
 * returned.
 */
#include "app/windows/windows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "app/process/launcher.h"
#include "app/windows/session.h"
#include "app/shell/fake_host.h"
#include "app/windows/session.h"
#include "testing/fixtures.h"

namespace paperloom_lib {
namespace {

using paperloom_core::json::Json;

// A missing file reads as an empty string, so a comparison with "[]" also proves that the file was
// written.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// app_ points at the other members, which are declared before it and therefore outlive it.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.host = &host_;
    app_.state = &state_;
    app_.config = &config_;
    app_.paths.data_dir = dir_.path() / "paperloom";
    std::filesystem::create_directories(app_.paths.data_dir);
    // Without this the code would read the test binary's own command line, or arguments left by an
    // earlier test.
    set_process_args({"paperloom"});
  }
  paperloom_testing::TempDir dir_;
  shell::FakeHost host_;
  AppState state_;
  AppConfig config_ = build_context();
  AppHandle app_;
};

TEST(InternalUrl, OnlyTheApplicationsOwnPagesAndLocalServers) {
  struct Case {
    const char* url;
    bool internal;
  };
  // "localhost.example.com" catches a test that looks only at the start of the host, and "other"
  // shows that the application's own scheme is not enough by itself.
  const Case cases[] = {
      {"http://localhost:5173/", true},
      {"https://app.localhost/x", true},
      {"http://127.0.0.1:9999/a?b#c", true},
      {"paperloom-app://localhost/index.html", true},
      {"about:blank", true},
      {"about:srcdoc", true},
      {"https://localhost.example.com/", false},
      {"http://[::1]:5173/", false},
      {"paperloom-app://other/index.html", false},
      {"file:///etc/passwd", false},
      {"mailto:someone@example.org", false},
      {"https://arxiv.org/abs/1", false},
  };
  // The address is printed on failure, since the row could not be told from the two booleans.
  for (const auto& c : cases) EXPECT_EQ(is_internal_main_url(c.url, "paperloom-app"), c.internal) << c.url;
}

TEST(WindowLabels, TheSmallestFreeNumberFromTwo) {
  EXPECT_EQ(next_window_label({"main"}), "main-2");
  EXPECT_EQ(next_window_label({"main", "main-2"}), "main-3");
  // The gap at 2 is taken although 3 is in use, so the label is not simply the highest number plus
  // one.
  EXPECT_EQ(next_window_label({"main", "main-3"}), "main-2");
  EXPECT_EQ(next_window_label({"main", "main-2", "main-4", "quick-entry"}), "main-3");
}

TEST(HiddenStart, OnlyTheExactArgument) {
  EXPECT_TRUE(started_hidden(std::vector<std::string>{"paperloom", "--start-hidden"}));
  // Neither a value after the flag nor another letter case is accepted.
  EXPECT_FALSE(started_hidden(std::vector<std::string>{"paperloom", "--start-hidden=1", "--START-HIDDEN"}));
}

// Compares the whole script text, so a change in spacing, key order or escaping shows up here. The
// second seed holds quotes, which must arrive escaped inside the JSON string.
TEST(SeedScript, WritesEachSeedUnderItsKeyOrKeyAndLabel) {
  const std::string script =
      seed_script("main-3", {SeedEntry{"theme", "dark", true}, SeedEntry{"pl:x", "\"quoted\"</script>", false}});
  EXPECT_EQ(script,
            "(function(){try{\nvar L=\"main-3\";\nvar S=[{\"key\":\"theme\",\"value\":\"dark\",\"appendLabel\":true},"
            "{\"key\":\"pl:x\",\"value\":\"\\\"quoted\\\"</script>\",\"appendLabel\":false}];\nfor(var i=0;i<S.length;"
            "i++){try{var k=S[i].appendLabel?S[i].key+L:S[i].key;localStorage.setItem(k,S[i].value);}catch(e){}}\n}"
            "catch(e){}})();");
  EXPECT_NE(seed_script("main-2", {}).find("var S=[];"), std::string::npos);
}

TEST_F(WindowsTest, ANewWindowIsFreshOffsetFromTheFocusedOneAndSaved) {
  auto main = host_.add("main");
  main->focused = true;
  ASSERT_TRUE(open_new_orvanta_window(app_));
  auto w2 = host_.fake("main-2");
  ASSERT_TRUE(w2);
  // One main window was open, so the offset is one step of 40 from the anchor at (100, 50).
  EXPECT_EQ(w2->position, (shell::Position{140, 90}));
  EXPECT_FALSE(w2->config.decorations);
  EXPECT_TRUE(state_.fresh.contains("main-2"));
  EXPECT_EQ(read(session_file(app_.paths)), R"(["main-2"])");
  ASSERT_TRUE(open_new_orvanta_window(app_));
  // Two windows were open by now and main is still the anchor: two steps of 40 from (100, 50).
  EXPECT_EQ(host_.fake("main-3")->position, (shell::Position{180, 130}));
  EXPECT_EQ(read(session_file(app_.paths)), R"(["main-2","main-3"])");
}

// Main is not focused here, so it also serves as the fallback anchor. The new window takes over
// full screen and must receive no move call.
TEST_F(WindowsTest, AFullScreenAnchorIsInheritedWithoutOffset) {
  auto main = host_.add("main");
  main->fullscreen = true;
  ASSERT_TRUE(open_new_orvanta_window(app_));
  auto w2 = host_.fake("main-2");
  EXPECT_TRUE(w2->config.fullscreen);
  EXPECT_EQ(std::count(w2->calls.begin(), w2->calls.end(), "move"), 0);
}

TEST_F(WindowsTest, SeededWindowsAreNotFreshAndCarryTheirScript) {
  // No window is open at all, so there is no anchor, yet numbering still starts at 2.
  auto label = open_seeded_orvanta_window(app_, {SeedEntry{"k", "v", false}});
  ASSERT_TRUE(label);
  EXPECT_EQ(*label, "main-2");
  EXPECT_FALSE(state_.fresh.contains("main-2"));
  ASSERT_TRUE(host_.fake("main-2")->options.init_script);
  EXPECT_NE(host_.fake("main-2")->options.init_script->find("localStorage.setItem"), std::string::npos);
}

TEST_F(WindowsTest, WithoutAMainTemplateNothingOpens) {
  config_.windows.clear();
  auto r = open_new_orvanta_window(app_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "main window config missing");
  EXPECT_TRUE(host_.built.empty());
  // The error comes before the build and before the session write, so not even an empty file may
  // appear.
  EXPECT_FALSE(std::filesystem::exists(session_file(app_.paths)));
}

TEST_F(WindowsTest, TheFocusedWindowFallsBackToTheLastFocusedThenMain) {
  EXPECT_EQ(focused_window_label(app_), std::nullopt);
  host_.add("main");
  host_.add("main-2");
  // Quick-entry holds the focus but must be passed over in favour of the fallbacks.
  host_.add("quick-entry")->focused = true;
  EXPECT_EQ(focused_window_label(app_), "main");
  state_.last_focused.set("main-2");
  EXPECT_EQ(focused_window_label(app_), "main-2");
  // The remembered label now names a window that is gone, so the answer moves on to main.
  host_.remove("main-2");
  EXPECT_EQ(focused_window_label(app_), "main");
  host_.fake("main")->focused = true;
  EXPECT_EQ(focused_window_label(app_), "main");
}

TEST_F(WindowsTest, SessionFileRoundTripAndBadContentReopensNothing) {
  write_session_labels(app_.paths, {"main-2", "main-5"});
  EXPECT_EQ(read(session_file(app_.paths)), R"(["main-2","main-5"])");
  // A number, an object, an array with one wrong element, trailing text and an empty file. The
  // mixed array shows that one bad element rejects the whole list instead of being skipped.
  for (std::string content : {"5", "{}", R"(["main-2", 3])", "[\"main-2\"] x", ""}) {
    std::ofstream(session_file(app_.paths), std::ios::trunc) << content;
    EXPECT_TRUE(read_session_labels(app_.paths).empty()) << content;
  }
}

TEST_F(WindowsTest, RestoringTheSessionSkipsMainDuplicatesAndFailuresGoOn) {
  host_.add("main");
  // Main is already open and not to be reopened, the second main-2 is a repeat, and main-3 is set
  // to fail; main-4 after it proves that the loop goes on.
  std::ofstream(session_file(app_.paths)) << R"(["main","main-2","main-2","main-3","main-4"])";
  host_.fail_builds.insert("main-3");
  paperloom_testing::LogCapture logs;
  restore_session_windows(app_);
  EXPECT_EQ(host_.built, (std::vector<std::string>{"main-2", "main-4"}));
  // Restored windows are not marked fresh, unlike those from open_new_orvanta_window.
  EXPECT_FALSE(state_.fresh.contains("main-2"));
  EXPECT_EQ(host_.restored.size(), 2u);
  EXPECT_EQ(host_.restored[0].second, 0x2Fu);
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn, "failed to restore window main-3: cannot build main-3"), 1u);
}

TEST_F(WindowsTest, DestroyedWindowsLeaveTheSessionAndQuickEntryNeverEntersIt) {
  host_.add("main");
  host_.add("main-2");
  host_.add("main-3");
  host_.add("quick-entry");
  // main-3 is still known to the host at this point, so only the exclusion can keep it out of the
  // file.
  persist_session_windows_excluding(app_, "main-3");
  EXPECT_EQ(read(session_file(app_.paths)), R"(["main-2"])");
  host_.remove("main-2");
  host_.remove("main-3");
  persist_session_windows(app_);
  // With no extra window left the file holds an empty array rather than the old labels.
  EXPECT_EQ(read(session_file(app_.paths)), "[]");
}

TEST_F(WindowsTest, ASecondStartBringsMainForward) {
  auto main = host_.add("main");
  main->visible = false;
  // The flag hides a first start only: here the invisible main window is shown, unminimized and
  // focused, in that order.
  handle_second_start(app_, {"paperloom", "--start-hidden"}, nullptr);
  EXPECT_EQ(main->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  EXPECT_TRUE(host_.emitted_events().empty());
}

TEST_F(WindowsTest, ASecondStartWithNewWindowAsksTheFocusedWindowAfterTheDeepLinks) {
  host_.add("main");
  host_.add("main-2")->focused = true;
  std::vector<std::string> links;
  handle_second_start(app_, {"paperloom", "paperloom://import?url=x", "--new-window"},
                      [&](const std::vector<std::string>& urls) {
                        links = urls;
                        // Checked inside the callback, because afterwards the order of links and
                        // event could no longer be seen.
                        EXPECT_TRUE(host_.emitted_events().empty());  // links first
                      });
  EXPECT_EQ(links, (std::vector<std::string>{"paperloom://import?url=x"}));
  auto events = host_.emitted_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "app:new-window");
  EXPECT_EQ(events[0].payload, Json("main-2"));
  // A request for a new window leaves main alone; it is not brought forward as in a plain second
  // start.
  EXPECT_TRUE(host_.fake("main")->calls.empty());
}

TEST_F(WindowsTest, OnlyTheExactNewWindowFlagCounts) {
  auto main = host_.add("main");
  handle_second_start(app_, {"paperloom", "--new-window=1", "--NEW-WINDOW"}, nullptr);
  // Three calls are the show, unminimize and focus of a plain second start, so neither near-miss
  // counted as the flag.
  EXPECT_EQ(main->calls.size(), 3u);
  EXPECT_TRUE(host_.emitted_events().empty());
}

}  // namespace
}  // namespace paperloom_lib

namespace paperloom_lib {
namespace {

TEST_F(WindowsTest, ALauncherRequestWithNoWindowOpensDirectlyAndLogsAFailure) {
  config_.windows.clear();
  paperloom_testing::LogCapture logs;
  handle_second_start(app_, {"paperloom", "--new-window"}, nullptr);
  // The loop ends as soon as the warning appears; the five seconds bound the wait when it does
  // not.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (logs.count(paperloom_core::log::Level::Warn,
                    "failed to open a launcher New Window: main window config missing") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asserted again after the loop, since the loop also ends on timeout, and to require exactly one
  // warning.
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Warn,
                       "failed to open a launcher New Window: main window config missing"),
            1u);
  EXPECT_TRUE(host_.emitted_events().empty());
}

TEST_F(WindowsTest, ALauncherRequestWithNoWindowButATemplateOpensMain2) {
  // No window exists to receive an event, so the request has to open one from the template itself.
  handle_second_start(app_, {"paperloom", "--new-window"}, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (host_.built_labels().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Opening finishes its session write after building; let it end before the fixture goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host_.built_labels(), (std::vector<std::string>{"main-2"}));
}

}  // namespace
}  // namespace paperloom_lib
