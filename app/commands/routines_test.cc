/*
 * Checks the wake-up schedule, the hold and the autostart entry, partly through the commands by
 * name and partly through direct calls of tick. The cases give tick the present wall-clock
 * milliseconds, those of the previous call and a steady-clock time, so half an hour passes without
 * waiting. Its result tells whether a wake-up happened, and a wake-up also opens a hold. Schedule
 * and hold are variables of the whole process, so the fixture clears both before and after each
 * test.
 */
#include "app/routines/routines.h"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::routines {
namespace {

using paperloom_testing::IsOk;

using desktop::HOLD_SINCE;
using desktop::NEXT_WAKE_MS;
using desktop::tick;
using std::chrono::minutes;
using std::chrono::seconds;

struct Routines : ::testing::Test {
  CommandContext ctx;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    NEXT_WAKE_MS = 0;
    std::lock_guard lock(HOLD_SINCE.mu);
    HOLD_SINCE.since.reset();
  }
  // Returns a copy made under the lock, so a test can compare it after the lock is gone.
  static std::optional<std::chrono::steady_clock::time_point> hold() {
    std::lock_guard lock(HOLD_SINCE.mu);
    return HOLD_SINCE.since;
  }
  // A failed ASSERT here leaves only this helper, not the test that called it.
  void set_wake(const Json& args) {
    auto r = testing::call(ctx, "routines_set_next_wake", args);
    ASSERT_THAT(r, IsOk());
    EXPECT_TRUE(r->is_null());
  }
};

TEST_F(Routines, SettingTheNextWake) {
  set_wake({{"atMs", 1234.9}});
  EXPECT_EQ(NEXT_WAKE_MS.load(), 1234u);
  for (const Json& args : {Json{{"atMs", -5}}, Json{{"atMs", nullptr}}, Json::object()}) {
    // Starts from 7 so that a stored 0 differs from a command that stored nothing.
    NEXT_WAKE_MS = 7;
    set_wake(args);
    EXPECT_EQ(NEXT_WAKE_MS.load(), 0u) << args.dump();
  }
  // 1.9e19 is above 2^64-1 (about 1.845e19), so it saturates instead of overflowing in the
  // conversion.
  set_wake({{"atMs", 1.9e19}});
  EXPECT_EQ(NEXT_WAKE_MS.load(), UINT64_MAX);
  EXPECT_FALSE(tick(2'000'000'000'000, 2'000'000'000'000 - 15000, t0));  // never due
  NEXT_WAKE_MS = 5;
  // An argument of the wrong type is refused before anything is stored, so the earlier 5 stays.
  EXPECT_FALSE(testing::call(ctx, "routines_set_next_wake", {{"atMs", "soon"}}));
  EXPECT_EQ(NEXT_WAKE_MS.load(), 5u);
}

TEST_F(Routines, ADueRequestWakesOnceAndOpensAHold) {
  NEXT_WAKE_MS = 1000;
  // One millisecond early is not due; at exactly 1000 the request is due.
  EXPECT_FALSE(tick(999, 990, t0));
  EXPECT_FALSE(hold());
  EXPECT_TRUE(tick(1000, 990, t0));
  EXPECT_EQ(NEXT_WAKE_MS.load(), 0u);
  EXPECT_EQ(hold(), t0);
  // The request was used up by the wake before, and a gap of 15 s is too short to count as sleep,
  // so nothing fires again.
  EXPECT_FALSE(tick(16000, 1000, t0 + seconds(15)));
}

TEST_F(Routines, ALongGapMeansTheMachineSlept) {
  EXPECT_FALSE(tick(160000, 100000, t0));  // exactly one minute
  EXPECT_TRUE(tick(160001, 100000, t0));
  // The difference would be -60001 here; taken as an unsigned number it would wrap to a huge gap
  // and look like sleep.
  EXPECT_FALSE(tick(100000, 160001, t0));  // a clock set back is no sleep
}

TEST_F(Routines, HoldsEndAfterHalfAnHour) {
  ASSERT_TRUE(testing::call(ctx, "routines_hold_awake", Json::object()));
  // The command reads the clock itself, so the limits below are measured from the stored start and
  // not from t0.
  const auto since = *hold();
  // At exactly 1800 s the hold still stands; the tick at 31 minutes clears it. Both calls are 15 s
  // apart by the wall clock, so neither counts as a wake.
  EXPECT_FALSE(tick(15000, 0, since + seconds(1800)));
  EXPECT_TRUE(hold());
  EXPECT_FALSE(tick(30000, 15000, since + minutes(31)));
  EXPECT_FALSE(hold());
  ASSERT_TRUE(testing::call(ctx, "routines_hold_awake", Json::object()));
  ASSERT_TRUE(testing::call(ctx, "routines_release_awake", Json::object()));
  EXPECT_FALSE(hold());
  // A wake restarts the half hour.
  EXPECT_TRUE(tick(200000, 100000, t0 + minutes(29)));
  // The hold opened at 29 minutes is 16 minutes old at this point, well within its half hour.
  EXPECT_FALSE(tick(215000, 200000, t0 + minutes(45)));
  EXPECT_TRUE(hold());
}

TEST_F(Routines, NoQuickActionIsEverPending) {
  // Asked twice, so that the first take is shown to leave nothing behind for the second.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*testing::call(ctx, "quick_action_take_pending", Json::object()), Json(nullptr));
}

// The real XDG autostart entry, in a configuration folder of the test's own.
TEST_F(Routines, AutostartWritesTheXdgEntry) {
  paperloom_testing::TempDir config;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  // Runs the command anew at each use, so every check reads the present state of the entry.
  auto enabled = [&] { return testing::call(ctx, "routines_autostart_enabled", Json::object()); };
  ASSERT_TRUE(enabled());
  EXPECT_EQ(*enabled(), false);
  ASSERT_TRUE(testing::call(ctx, "routines_autostart_set", {{"enabled", true}}));
  EXPECT_EQ(*enabled(), true);
  const auto entry = config / "autostart" / "Orvanta.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_NE(paperloom_testing::read_file(entry).find("--start-hidden"), std::string::npos);
  ASSERT_TRUE(testing::call(ctx, "routines_autostart_set", {{"enabled", false}}));
  EXPECT_EQ(*enabled(), false);
  EXPECT_FALSE(testing::call(ctx, "routines_autostart_set", Json::object()));
  // A variable that was unset is removed again, since an empty one is not the same as none.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace paperloom_lib::commands::routines
