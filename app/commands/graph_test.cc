// The graph commands through the command table: the argument record is read
// whole before anything runs, and the fingerprint is the one the graph carries.
#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include <functional>

#include "core/db/connections.h"
#include "core/db/index.h"
#include "core/graph/cache.h"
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

// A cached answer is handed back as its written text, and any change to what the
// graph is made of after a cached call is seen by the next call: each answer
// equals the one a fresh build of the same request gives.
TEST(GraphCommands, CachedAnswerFollowsEveryChange) {
  paperloom_testing::TempLibrary lib;
  paperloom_core::graph::cache::reset_for_tests();
  const fs::path root = lib.root();
  paperloom_testing::write_file(root / "notes/a.md", "[b](b.md) [p](pl://paper/P)");
  paperloom_testing::write_file(root / "notes/b.md", "b");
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
  Json last = answer();
  ASSERT_EQ(answer(), last);
  ASSERT_EQ(paperloom_core::graph::cache::assemblies_for_tests(), 1u);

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
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    const Json seen = answer();
    EXPECT_NE(seen, last);
    EXPECT_NE(seen["meta"]["fingerprint"], last["meta"]["fingerprint"]);
    EXPECT_EQ(seen, fresh());
    EXPECT_EQ(answer(), seen);  // and cached again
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
