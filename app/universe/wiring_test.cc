// The library folders as the program wires them: the workspace owner behind the
// close of a root, the workspace subscription starting the README upkeep, and
// the owner's nudges reaching it whatever the spelling of the root.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/universe/neighbours.h"
#include "app/universe/readme_index.h"
#include "app/workspace/state.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_lib::universe {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using paperloom_testing::TempLibrary;

TEST(LibraryFolderWiring, CloseFlushesARunningOwnerAndStartsNone) {
  TempLibrary lib;
  const std::string root = lib.root().string();
  EXPECT_FALSE(neighbours::flush_workspace(root));  // no owner runs: none is started
  EXPECT_FALSE(workspace::state::try_handle_for_root(root));
  auto handle = workspace::state::handle_for_root(nullptr, root);
  fs::remove(lib.root() / "paperloom.json");
  auto flushed = neighbours::flush_workspace(root + "/");
  ASSERT_TRUE(flushed);
  EXPECT_THAT(*flushed, IsOk());
  EXPECT_TRUE(fs::exists(lib.root() / "paperloom.json"));
}

TEST(LibraryFolderWiring, SubscriptionBootsTheReadmeUpkeepAndNudgesReachIt) {
  TempLibrary lib;
  const std::string root = lib.root().string();
  ASSERT_FALSE(readme_index::entry_for(root));
  workspace::state::start_subscribe_boot(nullptr, root + "/./");
  std::shared_ptr<readme_index::Entry> entry;
  for (int i = 0; i < 500 && !entry; ++i) {
    entry = readme_index::entry_for(root);
    if (!entry) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(entry);
  workspace::state::start_subscribe_boot(nullptr, root);  // a second boot keeps the entry
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readme_index::entry_for(root), entry);
  (void)readme_index::set_enabled(*entry, false);
  EXPECT_FALSE(readme_index::nudge(root + "/"));
  (void)readme_index::set_enabled(*entry, true);
  EXPECT_TRUE(readme_index::nudge(root + "/"));
  readme_index::stop_for_root(root + "/");
  EXPECT_FALSE(readme_index::entry_for(root));
}

}  // namespace
}  // namespace paperloom_lib::universe
