#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "core/db/connections.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

using testing::call;

TEST(PipelineCommands, ArgumentErrors) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"pipeline_reprocess_batch", Json{{"args", Json{{"rootPath", "/x"}}}}},  // options are required
      {"pipeline_reprocess_batch", Json{{"args", Json{{"options", Json::object()}}}}},
      {"pipeline_reprocess_batch", Json{{"args", Json{{"rootPath", "/x"}, {"options", Json::object()}, {"concurrency", -1}}}}},
      {"pipeline_reprocess_batch", Json{{"args", Json{{"rootPath", "/x"}, {"options", Json::object()}, {"concurrency", 1.5}}}}},
      {"paper_get_connections", Json{{"args", Json::array({"/x"})}}},
      {"pipeline_rebuild_connections", Json{{"args", Json::object()}}},
  };
  for (const auto& [name, args] : cases) {
    auto r = call(name, args);
    ASSERT_FALSE(r.has_value()) << name << " " << args.dump();
    EXPECT_TRUE(r.error().display().starts_with("invalid args `args`")) << r.error().display();
  }
}

TEST(PipelineCommands, ReprocessAndConnections) {
  TempLibrary lib;
  const std::string a = "0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a2b", b = "1c6be107-4d2f-4d4f-8b68-9e6f1d7a2b3c";
  write_file(lib.paper_dir(a) / "metadata.yaml", "title: \"Cited\"\narxiv_id: \"2401.00001\"\n");
  write_file(lib.paper_dir(b) / "metadata.yaml", "title: \"Citing\"\n");
  write_file(lib.root() / b / "references.json",
             R"({"version":2,"references":[{"raw":"x","arxivId":"2401.00001"},{"raw":"y","doi":"10.1000/out"}]})");
  auto sink = paperloom_testing::recording_sink();
  Json args = {{"args", {{"rootPath", lib.root().string()}, {"options", Json::object()}, {"concurrency", 0}}}};
  auto r = call("pipeline_reprocess_batch", args, sink);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["processed"], 2);
  EXPECT_EQ((*r)["counts"]["sqliteIndexed"], 2);
  EXPECT_EQ((*r)["counts"]["externalsTracked"], 1);
  EXPECT_TRUE((*r)["batchId"].is_number_unsigned());
  EXPECT_EQ(sink->payloads("pipeline:progress").back()["phase"], "done");

  auto conns = call("paper_get_connections", Json{{"args", Json::array({lib.root().string(), a})}});
  ASSERT_THAT(conns, IsOk());
  EXPECT_EQ((*conns)["outgoing"].size(), 0u);
  ASSERT_EQ((*conns)["incoming"].size(), 1u);
  EXPECT_EQ((*conns)["incoming"][0]["srcPaperId"], b);
  auto out = call("paper_get_connections", Json{{"args", {{"rootPath", lib.root().string()}, {"paperId", b}}}});
  ASSERT_EQ((*out)["outgoing"].size(), 2u);
  int outside = 0;
  for (const auto& e : (*out)["outgoing"]) outside += e.contains("dstPaperId") ? 0 : 1;
  EXPECT_EQ(outside, 1);

  auto rebuilt = call("pipeline_rebuild_connections", Json{{"args", {{"rootPath", lib.root().string()}}}});
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(rebuilt->dump(), R"({"externalsTracked":1,"rows":2})");

  auto missing = call("pipeline_reprocess_batch",
                      Json{{"args", {{"rootPath", lib.root().string()}, {"paperIds", {"nope"}}, {"options", Json::object()}}}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(testing::error_text(missing).starts_with("Paper(s) not found on disk or in the SQLite index: nope."));
}

}  // namespace
}  // namespace paperloom_lib::commands
