#include "app/universe/stats.h"

#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "app/universe/disk_usage.h"
#include "testing/fixtures.h"

namespace paperloom_lib::universe::stats {
namespace {

using paperloom_lib::commands::system_profile::disk_usage;
using paperloom_lib::commands::system_profile::DiskUsage;
using paperloom_testing::TempDir;
using paperloom_testing::write_file;

TEST(FolderStats, CountsFilesFoldersAndBytesWithoutFollowingLinks) {
  TempDir root;
  EXPECT_EQ(walk_size(root.path()), (UniverseStats{0, 0, 1, false}));
  write_file(root / "ten.txt", "0123456789");
  fs::create_directories(root / "sub");
  EXPECT_EQ(walk_size(root.path()), (UniverseStats{10, 1, 2, false}));

  TempDir big;
  write_file(big / "large.bin", std::string(4096, 'x'));
  write_file(big / "inner" / "more.bin", std::string(100, 'y'));
  fs::create_symlink(big / "large.bin", root / "link-to-file");
  fs::create_directory_symlink(big.path(), root / "link-to-folder");
  EXPECT_EQ(walk_size(root.path()), (UniverseStats{10, 1, 2, false}));
  // A root given through a link is followed.
  EXPECT_EQ(walk_size(root / "link-to-folder"), (UniverseStats{4196, 2, 2, false}));
  EXPECT_EQ(walk_size(root / "missing"), (UniverseStats{}));
  EXPECT_EQ(walk_size(root / "ten.txt"), (UniverseStats{}));
  EXPECT_EQ(to_json(UniverseStats{1, 2, 3, true}).dump(), R"({"total_bytes":1,"file_count":2,"dir_count":3,"truncated":true})");
}

TEST(FolderStats, StopsAtTheEntryLimit) {
  TempDir root;
  for (int i = 0; i < 5; ++i) write_file(root / ("f" + std::to_string(i)), "ab");
  // Six entries: the root and five files.
  EXPECT_EQ(walk_size(root.path(), 6), (UniverseStats{10, 5, 1, false}));
  EXPECT_EQ(walk_size(root.path(), 4), (UniverseStats{6, 3, 1, true}));
}

TEST(FolderStats, TheWalkGoesDownIntoAFolderBeforeItsNextSibling) {
  // Two alike folders, so the order the file system lists them in does not matter.
  TempDir root;
  for (const char* dir : {"a", "b"}) {
    for (int i = 0; i < 3; ++i) write_file(root / dir / ("f" + std::to_string(i)), "abc");
  }
  struct Case {
    std::uint64_t limit;
    UniverseStats want;
  };
  // Entries in walk order: the root, one folder, its three files, the other folder, its three files.
  const Case cases[] = {
      {2, {0, 0, 2, true}}, {3, {3, 1, 2, true}}, {5, {9, 3, 2, true}},
      {6, {9, 3, 3, true}}, {8, {15, 5, 3, true}}, {9, {18, 6, 3, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_size(root.path(), c.limit), c.want) << "limit " << c.limit;
}

TEST(FolderStats, DiskUsageSplitsContentFromHistoryAndSkipsTheLocalData) {
  TempDir root;
  write_file(root / ".git" / "objects" / "pack", std::string(4000, 'g'));
  write_file(root / ".git" / "index", std::string(1000, 'i'));
  write_file(root / "a.md", std::string(50, 'a'));
  write_file(root / "p" / "b.pdf", std::string(30, 'b'));
  write_file(root / "p" / ".git", std::string(20, 'c'));  // a nested ".git" is content
  write_file(root / ".paperloom" / "index.sqlite", std::string(999, 'd'));
  EXPECT_EQ(disk_usage(root.path(), 1000000, std::chrono::seconds(30)), (DiskUsage{100, 5000, 3, true}));
  // The statistics count everything.
  EXPECT_EQ(walk_size(root.path()), (UniverseStats{6099, 6, 5, false}));

  EXPECT_FALSE(disk_usage(root.path(), 3, std::chrono::seconds(30)).complete);
  // A clock that moves a second per look runs out of a 2 s budget.
  auto t = std::chrono::steady_clock::time_point{};
  auto slow = [&] { return t += std::chrono::seconds(1); };
  EXPECT_FALSE(disk_usage(root.path(), 1000000, std::chrono::seconds(2), slow).complete);
}

TEST(FolderStats, TheCommandsAnswerZerosOrNotAFolder) {
  using paperloom_lib::commands::CommandContext;
  using paperloom_lib::commands::testing::call;
  using paperloom_lib::commands::testing::error_text;
  TempDir root;
  write_file(root / "x", "12345");
  CommandContext ctx;
  auto s = call(ctx, "universe_stats_get", {{"args", {{"rootPath", (root / "none").string()}}}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->dump(), R"({"total_bytes":0,"file_count":0,"dir_count":0,"truncated":false})");
  s = call(ctx, "universe_stats_get", {{"args", nlohmann::ordered_json::array({root.path().string()})}});
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["total_bytes"], 5);
  EXPECT_EQ(error_text(call(ctx, "universe_disk_usage", {{"rootPath", (root / "x").string()}})), "not a folder");
  auto u = call(ctx, "universe_disk_usage", {{"rootPath", root.path().string()}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->dump(), R"({"contentBytes":5,"historyBytes":0,"files":1,"complete":true})");
}

}  // namespace
}  // namespace paperloom_lib::universe::stats
