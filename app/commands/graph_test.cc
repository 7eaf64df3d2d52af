// The graph commands through the command table: the argument record is read
// whole before anything runs, and the fingerprint is the one the graph carries.
#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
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
