#include "app/universe/settings.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "app/commands/command_test_util.h"
#include "app/universe/neighbours.h"
#include "app/universe/readme_index.h"
#include "testing/fixtures.h"
#include "testing/manual_clock.h"
#include "testing/matchers.h"

using paperloom_testing::HasError;

namespace paperloom_lib::universe::settings {
namespace {

using paperloom_core::json::Json;
using paperloom_core::universe_settings::GitAutocommitSettings;
using paperloom_testing::read_file;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

struct Reconciled {
  std::mutex mu;
  std::vector<std::pair<std::string, GitAutocommitSettings>> calls;
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    neighbours::set_reconcile([r = reconciled_](const std::string& root, const GitAutocommitSettings& s) {
      std::lock_guard lock(r->mu);
      r->calls.emplace_back(root, s);
    });
  }
  void TearDown() override { neighbours::set_reconcile(nullptr); }
  std::string root() const { return lib_.root().string(); }
  Json stored() const { return Json::parse(read_file(lib_.hidden() / "settings.json")); }

  TempLibrary lib_;
  std::shared_ptr<Reconciled> reconciled_ = std::make_shared<Reconciled>();
};

TEST_F(SettingsTest, SavingKeepsUnknownKeysAtEveryLevelAndSortsThem) {
  write_file(lib_.hidden() / "settings.json",
             R"({"zzz_future":{"a":1},"readme_index":"not a bool","git_autocommit":{"enabled":true,"later_key":[1,2]}})");
  UniverseSettings s;
  s.readme_index = false;
  s.git_autocommit.interval_minutes = 9;
  ASSERT_TRUE(set(root(), s));
  const Json j = stored();
  EXPECT_EQ(j["zzz_future"], Json({{"a", 1}}));
  EXPECT_EQ(j["readme_index"], false);
  EXPECT_EQ(j["git_autocommit"]["later_key"], Json::array({1, 2}));
  EXPECT_EQ(j["git_autocommit"]["enabled"], false);
  EXPECT_EQ(j["git_autocommit"]["interval_minutes"], 9);
  // Sorted at every level, pretty, no final line break.
  const std::string text = read_file(lib_.hidden() / "settings.json");
  EXPECT_EQ(text, paperloom_core::json::dump_pretty(paperloom_core::json::sorted(j)));
  EXPECT_NE(text.back(), '\n');
  EXPECT_LT(text.find("\"epo\""), text.find("\"git_autocommit\""));
  EXPECT_LT(text.find("\"commit_message\""), text.find("\"enabled\""));
  EXPECT_EQ(get(root()), s);
}

TEST_F(SettingsTest, AFileThatIsNotAnObjectIsReplacedWhole) {
  for (const std::string old : {"not json", "[1,2]", "7"}) {
    write_file(lib_.hidden() / "settings.json", old);
    ASSERT_TRUE(set(root(), UniverseSettings{}));
    EXPECT_EQ(stored(), paperloom_core::json::sorted(UniverseSettings{}.to_json())) << old;
  }
}

TEST_F(SettingsTest, SavingCreatesTheMissingFoldersAndAMissingFileReadsAsDefaults) {
  const std::string fresh = (lib_.root() / "new" / "root").string();
  EXPECT_EQ(get(fresh), UniverseSettings{});
  ASSERT_TRUE(set(fresh, UniverseSettings{}));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(fresh) / ".paperloom" / "settings.json"));
}

TEST_F(SettingsTest, EverySuccessfulSaveReconcilesTheGitLoopAndAFailedOneNothing) {
  UniverseSettings s;
  s.git_autocommit.enabled = true;
  ASSERT_TRUE(set(root(), s));
  ASSERT_TRUE(set(root(), s));
  ASSERT_EQ(reconciled_->calls.size(), 2u);
  EXPECT_EQ(reconciled_->calls[1].first, root());
  EXPECT_EQ(reconciled_->calls[1].second, s.git_autocommit);

  TempLibrary broken;
  std::filesystem::remove_all(broken.hidden());
  write_file(broken.hidden(), "a file where the folder should be");
  readme_index::boot(broken.root().string());
  auto entry = readme_index::entry_for(broken.root().string());
  ASSERT_TRUE(entry);
  entry->enabled = false;
  auto failed = set(broken.root().string(), s);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed, HasError(::testing::StartsWith("create settings dir: ")));
  EXPECT_EQ(reconciled_->calls.size(), 2u);
  EXPECT_FALSE(entry->enabled);
  readme_index::stop_for_root(broken.root().string());
}

TEST_F(SettingsTest, TurningTheReadmeIndexOnWakesTheUpkeepOnlyOnThatChange) {
  auto clock = std::make_shared<paperloom_testing::ManualClock>();
  readme_index::set_clock(clock);
  UniverseSettings off;
  off.readme_index = false;
  ASSERT_TRUE(set(root(), off));
  const auto parks = clock->parks();
  readme_index::boot(root());
  auto entry = readme_index::entry_for(root());
  ASSERT_TRUE(entry);
  ASSERT_TRUE(clock->wait_parked_after(parks));
  ASSERT_TRUE(clock->advance_and_settle(readme_index::kFirstPassDelay));  // parked waiting for a nudge
  EXPECT_FALSE(entry->enabled);

  // false -> true: the task leaves its wait for a nudge and settles.
  auto before = clock->parks();
  ASSERT_TRUE(set(root(), UniverseSettings{}));
  EXPECT_TRUE(entry->enabled);
  EXPECT_TRUE(clock->wait_parked_after(before));
  // true -> true and true -> false: no wake-up.
  ASSERT_TRUE(clock->advance_and_settle(readme_index::kSettleTime));
  before = clock->parks();
  ASSERT_TRUE(set(root(), UniverseSettings{}));
  ASSERT_TRUE(set(root(), off));
  EXPECT_FALSE(clock->wait_parked_after(before, std::chrono::milliseconds(300)));
  EXPECT_FALSE(entry->enabled);
  readme_index::stop_for_root(root());
  readme_index::set_clock(nullptr);
}

// Two saves of one root must not interleave: the git loop has to end up with
// the values that are on disk.
TEST_F(SettingsTest, ConcurrentSavesAreSerialisedUpToTheLastServiceTold) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool first_inside = false, open = false;
    std::uint32_t last = 0;
  };
  auto gate = std::make_shared<Gate>();
  neighbours::set_reconcile([gate](const std::string&, const GitAutocommitSettings& s) {
    std::unique_lock lock(gate->mu);
    if (s.interval_minutes == 1) {
      gate->first_inside = true;
      gate->cv.notify_all();
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    gate->last = s.interval_minutes;
  });
  UniverseSettings first, second;
  first.git_autocommit.interval_minutes = 1;
  second.git_autocommit.interval_minutes = 2;
  std::thread a([&] { ASSERT_TRUE(set(root(), first)); });
  {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->first_inside; });
  }
  std::thread b([&] { ASSERT_TRUE(set(root(), second)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // room for a save that does not wait
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
  a.join();
  b.join();
  EXPECT_EQ(gate->last, stored()["git_autocommit"]["interval_minutes"].get<std::uint32_t>());
}

TEST_F(SettingsTest, TheCommandsReadTheirArgumentRecords) {
  using paperloom_lib::commands::CommandContext;
  using paperloom_lib::commands::testing::call;
  using paperloom_lib::commands::testing::error_text;
  CommandContext ctx;
  auto got = call(ctx, "universe_settings_get", {{"args", Json::array({root()})}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, UniverseSettings{}.to_json());
  Json settings = UniverseSettings{}.to_json();
  settings["readme_index"] = false;
  ASSERT_TRUE(call(ctx, "universe_settings_set", {{"args", {{"rootPath", root()}, {"settings", settings}}}}));
  EXPECT_EQ(stored()["readme_index"], false);
  EXPECT_NE(error_text(call(ctx, "universe_settings_set", {{"args", {{"rootPath", root()}}}})).find("settings"),
            std::string::npos);
  EXPECT_NE(error_text(call(ctx, "universe_settings_get", Json::object())).find("args"), std::string::npos);
}

}  // namespace
}  // namespace paperloom_lib::universe::settings
