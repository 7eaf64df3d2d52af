// The graph commands through the command table: the argument record is read
// whole before anything runs, and the fingerprint is the one the graph carries.
#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include <functional>

#include "core/db/connections.h"
#include "core/db/index.h"
#include "core/graph/cache.h"
#include "core/graph/follow.h"
#include "core/graph/stamps.h"
#include "core/graph/types_json.h"
#include "core/watch/service.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

using testing::call;
using testing::error_text;
namespace fs = std::filesystem;

TEST(GraphCommands, FingerprintMatchesTheBuiltGraph) {
  paperloom_testing::TempDir dir;
  paperloom_core::graph::cache::reset_for_tests();
  paperloom_testing::write_file(dir / "notes/a.md", "[b](b.md)");
  paperloom_testing::write_file(dir / "notes/b.md", "b");
  CommandContext ctx;
  Json args = {{"args",
                {{"rootPath", dir.path().string()},
                 {"papers", Json::array({Json::array({"p", (dir / "p").string()})})},
                 {"root", {{"kind", "global"}}}}}};
  auto fp = call(ctx, "graph_fingerprint", args);
  ASSERT_THAT(fp, IsOk());
  ASSERT_TRUE(fp->is_string());
  EXPECT_EQ(fp->get<std::string>().size(), 16u);
  auto g = call(ctx, "build_research_graph", args);
  ASSERT_THAT(g, IsOk());
  EXPECT_EQ((*g)["meta"]["fingerprint"], *fp);
  EXPECT_EQ((*g)["meta"]["noteCount"], 2);
  EXPECT_EQ((*g)["nodes"][0]["ring"], nullptr);
  EXPECT_FALSE((*g)["nodes"][0].contains("ringColor"));
  // A note root whose file does not exist answers normally.
  args["args"]["root"] = Json::array({"note", (dir / "notes/missing.md").string()});
  EXPECT_TRUE(call(ctx, "graph_fingerprint", args));
  // No index is created in the folder.
  EXPECT_FALSE(fs::exists(dir / ".paperloom"));
  paperloom_core::graph::cache::reset_for_tests();
}

// The stored graph answers a request whose fingerprint moved only by a reader's
// mark in the index's shared-memory file, carrying the new fingerprint.
TEST(GraphCommands, StoredGraphCarriesTheRequestsFingerprint) {
  paperloom_testing::TempLibrary lib;
  paperloom_core::graph::cache::reset_for_tests();
  auto conn = paperloom_core::db::open(lib.root());
  ASSERT_TRUE(conn);
  paperloom_testing::write_file(lib.root() / "notes/a.md", "[b](b.md)");
  paperloom_testing::write_file(lib.root() / "notes/b.md", "b");
  CommandContext ctx;
  Json args = {{"args",
                {{"rootPath", lib.root().string()},
                 {"papers", Json::array({Json::array({"p", (lib.root() / "p").string()})})},
                 {"root", {{"kind", "global"}}}}}};
  auto first = call(ctx, "build_research_graph", args);
  ASSERT_THAT(first, IsOk());
  const fs::path shm = lib.root() / ".paperloom" / "index.db-shm";
  if (!fs::exists(shm)) paperloom_testing::write_file(shm, "");
  fs::last_write_time(shm, fs::last_write_time(shm) + std::chrono::seconds(7));
  auto fp = call(ctx, "graph_fingerprint", args);
  ASSERT_THAT(fp, IsOk());
  ASSERT_NE(*fp, (*first)["meta"]["fingerprint"]);
  auto second = call(ctx, "build_research_graph", args);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(paperloom_core::graph::cache::assemblies_for_tests(), 1u);
  EXPECT_EQ((*second)["meta"]["fingerprint"], *fp);
  (*second)["meta"]["fingerprint"] = (*first)["meta"]["fingerprint"];
  EXPECT_EQ(*second, *first);
  paperloom_core::graph::cache::reset_for_tests();
}

// Runs a shell command as another process would, in the folder `dir`.
void sh(const fs::path& dir, const std::string& command) {
  const std::string line = "cd '" + dir.string() + "' && { " + command + "; } >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << command;
}

// Holds the watch service's thread inside a handler until released, so that
// nothing but a fingerprint's own reading empties the kernel's queue.
class HeldWatchThread {
 public:
  explicit HeldWatchThread(const fs::path& dir) {
    paperloom_core::watch::Options options{.interval = std::chrono::milliseconds(0)};
    auto sub = paperloom_core::watch::subscribe(dir, options, [this](const paperloom_core::watch::Batch&) {
      if (std::exchange(first_, false)) {
        entered_.set_value();
        release_.get_future().wait();
      }
    });
    EXPECT_TRUE(sub);
    if (sub) sub_ = std::move(*sub);
    paperloom_testing::write_file(dir / "wake", "x");
    held_ = entered_.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  ~HeldWatchThread() {
    if (held_) release_.set_value();
    sub_.stop();
  }
  bool held() const { return held_; }

 private:
  bool first_ = true;
  bool held_ = false;
  std::promise<void> entered_, release_;
  paperloom_core::watch::Subscription sub_;
};

std::size_t max_queued_events() {
  std::size_t n = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> n;
  return n;
}

// A cached answer is handed back as its written text, and any change to what the
// graph is made of after a cached call is seen by the next call, whoever made it:
// each answer equals the one a fresh build of the same request gives, and while
// the library's watch vouches, a cached answer looks no file up but the library
// folder and the index's three files.
TEST(GraphCommands, CachedAnswerFollowsEveryChange) {
  paperloom_testing::TempLibrary lib;
  paperloom_testing::TempDir elsewhere;
  paperloom_core::graph::cache::reset_for_tests();
  const fs::path root = lib.root();
  paperloom_testing::write_file(root / "notes/a.md", "[b](b.md) [p](pl://paper/P)");
  paperloom_testing::write_file(root / "notes/b.md", "b");
  paperloom_testing::write_file(root / ".gitignore", ".paperloom/\nwake\nnoise*\n");
  const auto followed = paperloom_core::graph::follow::follow(root.string());
  ASSERT_TRUE(followed);
  auto paper = [&](const std::string& id, const std::string& title) {
    return Json::array({id, (root / id).string(), title, "2020-01-01"});
  };
  Json args = {{"args",
                {{"rootPath", root.string()},
                 {"papers", Json::array({paper("P", "First"), paper("Q", "Second")})},
                 {"root", {{"kind", "global"}}}}}};
  CommandContext ctx;
  auto answer = [&] {
    auto raw = find_command("build_research_graph")->call(ctx, args);
    EXPECT_TRUE(raw);
    EXPECT_FALSE(paperloom_core::json::json_text_of(*raw).empty()) << "answered as a tree, not as its text";
    return paperloom_core::json::expand_json_text(std::move(*raw));
  };
  auto fresh = [&] {
    paperloom_core::graph::cache::reset_for_tests();
    return answer();
  };
  auto looked_up = [&](auto&& call) {
    const std::size_t before = paperloom_core::graph::stamps::lookups_for_tests();
    call();
    return paperloom_core::graph::stamps::lookups_for_tests() - before;
  };
  Json last = answer();
  ASSERT_EQ(answer(), last);
  ASSERT_EQ(paperloom_core::graph::cache::assemblies_for_tests(), 1u);
  EXPECT_LE(looked_up(answer), 4u);
  auto git = [&](const fs::path& dir, const std::string& what) {
    sh(dir, "git -c user.name=T -c user.email=t@example.org -c init.defaultBranch=main " + what);
  };

  struct Change {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"a paper's title", [&] { args["args"]["papers"][0][2] = "Renamed"; }},
      {"a paper added", [&] { args["args"]["papers"].push_back(paper("R", "Third")); }},
      {"a note's text", [&] { paperloom_testing::write_file(root / "notes/b.md", "[r](pl://paper/R) longer text"); }},
      {"a note added", [&] { paperloom_testing::write_file(root / "notes/c.md", "[a](a.md)"); }},
      {"a paper's own note", [&] { paperloom_testing::write_file(root / "Q/notes.md", "[c](../notes/c.md)"); }},
      {"a manual link", [&] { args["args"]["manualLinks"] = Json::array({Json::array({"pl://paper/Q", "pl://paper/R"})}); }},
      {"a citation in the index",
       [&] {
         auto index = std::make_shared<paperloom_core::db::connections::LibraryIndex>();
         index->by_canon["arxiv:2101.00001"] = "R";
         paperloom_core::db::connections::RefRow to_r{std::string("2101.00001"), {}, {}, {}};
         ASSERT_TRUE(paperloom_core::db::connections::replace_for_paper_with_index(root, "P", {to_r}, index));
       }},
      {"a note rewritten on disk by another process", [&] { sh(root, "printf '[a](a.md) [q](pl://paper/Q)' > notes/b.md"); }},
      {"a note's time alone moved by another process", [&] { sh(root, "touch -d '2001-02-03 04:05:06' notes/a.md"); }},
      {"a folder of notes made by another process",
       [&] { sh(root, "mkdir -p notes/deep/er && printf '[b](../../b.md)' > notes/deep/er/d.md"); }},
      {"a folder of notes renamed by another process", [&] { sh(root, "mv notes/deep notes/moved"); }},
      {"a paper's own note made by another process", [&] { sh(root, "mkdir -p R && printf '[a](../notes/a.md)' > R/notes.md"); }},
      {"a paper's folder moved away by another process", [&] { sh(root, "mv Q '" + (elsewhere / "Q").string() + "'"); }},
      {"a note removed by another process", [&] { sh(root, "rm notes/c.md"); }},
      {"a git pull",
       [&] {
         git(root, "init -q");
         git(root, "add -A");
         git(root, "commit -qm base");
         git(elsewhere.path(), "clone -q '" + root.string() + "' clone");
         paperloom_testing::write_file(elsewhere / "clone/notes/a.md", "[pulled](pulled.md)");
         paperloom_testing::write_file(elsewhere / "clone/notes/pulled.md", "[p](pl://paper/P)");
         git(elsewhere / "clone", "add -A");
         git(elsewhere / "clone", "commit -qm more");
         git(root, "pull -q '" + (elsewhere / "clone").string() + "' main");
       }},
      {"a note changed while the watch's queue overflowed",
       [&] {
         HeldWatchThread held(elsewhere.path());
         ASSERT_TRUE(held.held());
         // Two files in turn: the kernel merges only a repeat of the event just before.
         paperloom_testing::write_file(root / "noise1", "");
         paperloom_testing::write_file(root / "noise2", "");
         for (std::size_t i = 0, n = max_queued_events() + 64; i < n; ++i) {
           ASSERT_EQ(::utimensat(AT_FDCWD, (root / (i % 2 ? "noise1" : "noise2")).c_str(), nullptr, 0), 0);
         }
         // Past the queue's end: the kernel keeps no event of it.
         paperloom_testing::write_file(root / "notes/b.md", "[pulled](pulled.md) after the overflow");
         const Json seen = answer();
         EXPECT_EQ(seen, fresh());
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    const Json seen = answer();
    EXPECT_NE(seen, last);
    EXPECT_NE(seen["meta"]["fingerprint"], last["meta"]["fingerprint"]);
    EXPECT_EQ(seen["meta"]["fingerprint"],
              paperloom_core::graph::cache::full_input_fingerprint(
                  root.string(), paperloom_core::json::read<std::vector<paperloom_core::graph::types::PaperBrief>>(
                                     args["args"]["papers"]).value(),
                  {}, paperloom_core::json::read<std::vector<paperloom_core::graph::types::ManualLinkSeed>>(
                          args["args"].value("manualLinks", Json::array())).value()));
    EXPECT_EQ(seen, fresh());
    EXPECT_EQ(answer(), seen);  // and cached again
    EXPECT_LE(looked_up(answer), 4u) << "the watch vouches again";
    last = seen;
  }
  paperloom_core::graph::cache::reset_for_tests();
}

TEST(GraphCommands, BadArgumentsFailBeforeAnythingRuns) {
  CommandContext ctx;
  EXPECT_EQ(error_text(call(ctx, "build_research_graph", Json::object())),
            "invalid args `args` for command `build_research_graph`: command build_research_graph missing required key args");
  Json bad = {{"args", {{"rootPath", "/nowhere"}, {"papers", Json::array()}, {"root", {{"kind", "tree"}}}}}};
  EXPECT_NE(error_text(call(ctx, "graph_fingerprint", bad)).find("unknown variant `tree`"), std::string::npos);
  Json null_links = {{"args", {{"rootPath", "/nowhere"}, {"papers", Json::array()}, {"root", {{"kind", "global"}}},
                               {"manualLinks", nullptr}}}};
  EXPECT_FALSE(call(ctx, "build_research_graph", null_links));
}

}  // namespace
}  // namespace paperloom_lib::commands
