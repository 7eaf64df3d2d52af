/*
 * Tests two halves of the watcher: the mapping from changed paths to an event payload, and a live
 * watch on a real folder. The mapping tests pass hand-built batches to classify_path and
 * batch_payload with no watch running. The live tests start a watch on a temporary directory,
 * write into it and read what reached a RecordingSink under "workspace:changed". These depend on
 * real time, so after the first events they sleep a little longer before they count or clear.
 */
#include "app/watcher/watcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_lib::watcher {
namespace {

using paperloom_core::json::Json;

// Makes one event per pair, each with a single path. An empty relative path stands for the root
// itself; root / "" would add a trailing separator and so name a different path.
Batch batch(std::initializer_list<std::pair<ChangeKind, std::string>> changes, const fs::path& root) {
  Batch b;
  for (const auto& [kind, rel] : changes) b.events.push_back(Change{kind, {rel.empty() ? root : root / rel}});
  return b;
}

// Starts from Json::array() because a default Json is null, and null would not equal the empty
// list that stands for the whole tree.
Json folders(std::initializer_list<const char*> names) {
  Json j = Json::array();
  for (auto n : names) j.push_back(n);
  return j;
}

TEST(WatcherClassification, PathsByRule) {
  const fs::path root = "/lib";
  struct Case {
    const char* rel;
    bool structural;
    PathClass::Kind kind;
    const char* name;
  };
  // Some rows differ only in the structural flag: a data change of P/sketch.excalidraw is ignored,
  // a structural one counts for folder P. P/map.GRAPH is ignored but P/.graph is not, so the
  // extension match is blind to case and needs a stem before the dot.
  const Case cases[] = {
      {"P/notes.md", false, PathClass::PaperFolder, "P"},
      {"P", true, PathClass::Tree, ""},
      {"README.md", false, PathClass::Ignore, ""},
      {"readme.md.tmp.123.4", false, PathClass::Ignore, ""},
      {"P/README.md", false, PathClass::PaperFolder, "P"},
      {"P/sketch.excalidraw", false, PathClass::Ignore, ""},
      {"P/sketch.excalidraw", true, PathClass::PaperFolder, "P"},
      {"P/map.GRAPH", false, PathClass::Ignore, ""},
      {"P/board.space", false, PathClass::Ignore, ""},
      {"P/board.space", true, PathClass::Tree, ""},
      {".universe-links.json", true, PathClass::Ignore, ""},
      {"P/.Universe-Links.JSON", false, PathClass::Ignore, ""},
      {"P/.graph", false, PathClass::PaperFolder, "P"},
      {"P/notes.md.tmp.12.3", false, PathClass::PaperFolder, "P"},
      {".paperloom/lock", false, PathClass::Ignore, ""},
      {"X/.obsidian/app.json", false, PathClass::Ignore, ""},
      {"paperloom.json", false, PathClass::Ignore, ""},
  };
  for (const auto& c : cases) {
    const auto got = classify_path(root, root / c.rel, c.structural);
    EXPECT_EQ(got.kind, c.kind) << c.rel;
    EXPECT_EQ(got.name, c.name) << c.rel;
  }
  // Paths that belong to no nameable folder fall back to Tree: one outside the root, the root
  // itself, and one whose folder name (bytes FF FE) is not valid UTF-8.
  EXPECT_EQ(classify_path(root, "/elsewhere/x", false).kind, PathClass::Tree);
  EXPECT_EQ(classify_path(root, root, false).kind, PathClass::Tree);
  EXPECT_EQ(classify_path(root, root / "\xff\xfe" / "x", false).kind, PathClass::Tree);
  // The noise test looks at the whole absolute path, so a .trash folder above the library counts
  // as well.
  EXPECT_TRUE(is_noise_path("/home/u/.trash/lib/P/x"));
}

TEST(WatcherBatches, OneEventPerBatchWithSortedNamesOrTheWholeTree) {
  const std::string root = "/lib";
  EXPECT_EQ(batch_payload(root, batch({{ChangeKind::ModifyData, "P/notes.md"}}, root)),
            (Json{{"rootPath", root}, {"paperFolders", folders({"P"})}}));
  // Three events in the order b, a, b give ["a","b"]: the names are sorted and duplicates merged.
  EXPECT_EQ(batch_payload(root, batch({{ChangeKind::ModifyData, "b/x"}, {ChangeKind::ModifyData, "a/y"},
                                       {ChangeKind::ModifyData, "b/z"}},
                                      root))
                ->at("paperFolders"),
            folders({"a", "b"}));
  // A new folder with files in it is a tree change: its creation is an entry of the root.
  EXPECT_EQ(batch_payload(root, batch({{ChangeKind::Create, "P"}, {ChangeKind::Create, "P/f.md"}}, root))
                ->at("paperFolders"),
            folders({}));
  // One tree change outweighs any named folder. P/x alone would give ["P"], but the rename of Q,
  // an entry of the root, turns the answer into the empty list.
  EXPECT_EQ(batch_payload(root, batch({{ChangeKind::ModifyData, "P/x"}, {ChangeKind::ModifyName, "Q"}}, root))
                ->at("paperFolders"),
            folders({}));
  // No payload at all differs from an empty paperFolders list: the first means nothing worth
  // reporting, the second a change of the whole tree.
  EXPECT_FALSE(batch_payload(root, batch({{ChangeKind::ModifyData, ".git/index"},
                                          {ChangeKind::ModifyData, ".paperloom/index.db"},
                                          {ChangeKind::ModifyData, "X/.obsidian/w.json"},
                                          {ChangeKind::ModifyData, "paperloom.json"}},
                                         root)));
  Batch errors;
  errors.errors.push_back("boom");
  EXPECT_FALSE(batch_payload(root, errors));
  Batch empty;
  // An event without any path must also stay silent.
  empty.events.push_back(Change{ChangeKind::ModifyData, {}});
  EXPECT_FALSE(batch_payload(root, empty));
  // With .git above the root, every path below it is noise, so even a new folder is not reported.
  EXPECT_FALSE(batch_payload("/x/.git/lib", batch({{ChangeKind::Create, "P"}}, "/x/.git/lib")));
}

// The marker file .universe-repo.json makes N a repo node. Files inside N/clone are then dropped,
// while the appearance of the clone folder and edits of the marker still count for N. The marker
// has to exist on disk before the batches are mapped.
TEST(WatcherBatches, ClonesBelowRepoNodesAreFiltered) {
  paperloom_testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "N" / "clone");
  std::ofstream(root / "N" / ".universe-repo.json") << "{}";
  const std::string r = root.string();
  EXPECT_FALSE(batch_payload(r, batch({{ChangeKind::ModifyData, "N/clone/file"}}, root)));
  EXPECT_EQ(batch_payload(r, batch({{ChangeKind::Create, "N/clone"}}, root))->at("paperFolders"), folders({"N"}));
  EXPECT_EQ(batch_payload(r, batch({{ChangeKind::ModifyData, "N/.universe-repo.json"}}, root))->at("paperFolders"),
            folders({"N"}));
}

TEST(WorkspaceWatch, DebouncesChangesOnARealFolderIntoOneEvent) {
  paperloom_testing::TempDir dir;
  fs::create_directories(dir / "P");
  auto sink = std::make_shared<paperloom_testing::RecordingSink>();
  auto id = start_watch(dir.path().string(), sink);
  ASSERT_THAT(id, IsOk());
  // A second watch on the same folder is independent: it gets the next id and sends its own
  // events, which is why the test waits for two.
  auto id2 = start_watch(dir.path().string(), sink);
  ASSERT_TRUE(id2);
  EXPECT_EQ(*id2, *id + 1);
  for (int i = 0; i < 5; ++i) {
    // The stream is a temporary, so each line is flushed and the file closed before the pause.
    std::ofstream(dir / "P" / "notes.md", std::ios::app) << "line " << i << "\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sink->wait_for("workspace:changed", 2, std::chrono::seconds(5)));
  // Leaves time for a late extra event to arrive, so that the upper bound below really tests
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto payloads = sink->payloads("workspace:changed");
  // One per watch, the burst of five writes merged (a very slow machine may split it once).
  EXPECT_GE(payloads.size(), 2u);
  // Two watches, each split at most once, give four.
  EXPECT_LE(payloads.size(), 4u);
  for (const auto& p : payloads) {
    EXPECT_EQ(p, (Json{{"rootPath", dir.path().string()}, {"paperFolders", folders({"P"})}}));
  }
  stop_watch(*id);
  stop_watch(*id2);
  stop_watch(0);
  // Cleared only after both watches are stopped, so that earlier events do not count against the
  // silence checked next.
  sink->clear();
  std::ofstream(dir / "P" / "more.md") << "x";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sink->count("workspace:changed"), 0u);
}

TEST(WorkspaceWatch, NewFoldersAreWatchedAndAMissingRootFails) {
  paperloom_testing::TempDir dir;
  auto sink = std::make_shared<paperloom_testing::RecordingSink>();
  auto id = start_watch(dir.path().string(), sink);
  ASSERT_TRUE(id);
  // Both levels appear in one call, so the watch has to pick up sub as well as Q; the write to
  // deep.md below proves it.
  fs::create_directories(dir / "Q" / "sub");
  ASSERT_TRUE(sink->wait_for("workspace:changed", 1, std::chrono::seconds(5)));
  // Lets the events of the folder creation run out. One arriving after the clear could become
  // payload 0 below, with an empty list instead of ["Q"].
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  sink->clear();
  std::ofstream(dir / "Q" / "sub" / "deep.md") << "x";
  ASSERT_TRUE(sink->wait_for("workspace:changed", 1, std::chrono::seconds(5)));
  EXPECT_EQ(sink->payloads("workspace:changed")[0].at("paperFolders"), folders({"Q"}));
  stop_watch(*id);
  const auto before = NEXT_ID.load();
  auto missing = start_watch((dir / "nope").string(), sink);
  EXPECT_FALSE(missing);
  EXPECT_EQ(NEXT_ID.load(), before + 1);  // the id of a failed call is never issued
}

}  // namespace
}  // namespace paperloom_lib::watcher
