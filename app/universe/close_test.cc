#include "app/universe/close.h"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "app/universe/lock.h"
#include "app/universe/neighbours.h"
#include "app/universe/readme_index.h"
#include "app/workspace/state.h"
#include "testing/fixtures.h"

namespace paperloom_lib::universe::close {
namespace {

using paperloom_testing::TempLibrary;

// Stands in for the git loops, the workspace owners and the menu state, and
// writes down in which order the close reached them.
class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    neighbours::set_stop_git_loop([this](const std::string& r) { calls_.push_back("stop-git " + r); });
    neighbours::set_flush_workspace([this](const std::string& r) -> std::optional<paperloom_core::Status> {
      calls_.push_back("flush " + r + (lock::is_held(r) ? " (locked)" : ""));
      return std::unexpected(paperloom_core::Error::msg("channel closed"));  // a failed flush does not stop the close
    });
    neighbours::set_other_window_uses_root([this](const std::string& label, const std::string& r) {
      return r == shown_root_ && label != shown_in_;
    });
  }
  void TearDown() override {
    neighbours::set_stop_git_loop(nullptr);
    neighbours::set_flush_workspace(&workspace::state::flush_if_running);  // the program's own wiring
    neighbours::set_other_window_uses_root(nullptr);
    readme_index::stop_for_root(root());
    lock::release_all_blocking();
  }
  std::string root() const { return lib_.root().string(); }

  TempLibrary lib_;
  std::vector<std::string> calls_;
  std::string shown_root_;
  std::string shown_in_;
};

TEST_F(CloseTest, ARootStillShownElsewhereKeepsEverythingRunning) {
  ASSERT_TRUE(lock::acquire(root(), false, {"v", nullptr})->acquired);
  readme_index::boot(root());
  shown_root_ = root();
  shown_in_ = "second";
  paperloom_testing::LogCapture logs;
  EXPECT_FALSE(close_root("main", root()));
  EXPECT_EQ(logs.count(paperloom_core::log::Level::Info, "universe close: root still in use by another window"), 1u);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(lock::is_held(root()));
  EXPECT_TRUE(readme_index::entry_for(root()));

  // The last window that shows it closes it: loops first, then the flush with
  // the lock still held, the lock last.
  EXPECT_TRUE(close_root("second", root()));
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop-git " + root(), "flush " + root() + " (locked)"}));
  EXPECT_FALSE(readme_index::entry_for(root()));
  EXPECT_FALSE(lock::is_held(root()));
  EXPECT_FALSE(std::filesystem::exists(lock::lock_path(root())));
}

TEST_F(CloseTest, ARootWithoutLockOrServicesClosesTwiceWithoutError) {
  using paperloom_lib::commands::CommandContext;
  using paperloom_lib::commands::testing::call;
  CommandContext ctx;
  ctx.window_label = "main";
  for (int i = 0; i < 2; ++i) {
    auto r = call(ctx, "universe_close", {{"rootPath", root()}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, nullptr);
  }
  EXPECT_EQ(calls_.size(), 4u);
  EXPECT_FALSE(call(ctx, "universe_close", nlohmann::ordered_json::object()));
}

}  // namespace
}  // namespace paperloom_lib::universe::close
