/*
 * Tests library_topics from end to end: papers are entered in a temporary library's index, sidecar
 * files are written beside them, and the command's JSON answer is checked. The helpers build
 * sidecars as text, so broken and odd ones can be written just as easily as good ones. The tests
 * cover merging and order, the memo of sidecars already read, and papers whose folder lies outside
 * the library.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/commands/command_test_util.h"
#include "app/commands/topics/aggregate.h"
#include "core/db/test_util.h"
#include "core/json/read.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::topics {
namespace {

namespace dbt = paperloom_core::db::testing;
using ::testing::ElementsAre;
using paperloom_core::json::Json;

// The doubled braces are fmt's way of writing a single one. The domain's name is a lone blank on
// purpose, so that a test can see it come out as null.
std::string topic(const std::string& id, const std::string& name, const std::string& field = "Computer Science") {
  return fmt::format(R"({{"id":"https://openalex.org/{}","display_name":"{}","subfield":{{"display_name":"AI"}},"field":{{"display_name":"{}"}},"domain":{{"display_name":" "}}}})",
                     id, name, field);
}
std::string sidecar(const std::string& primary, const std::vector<std::string>& topics) {
  std::string list;
  // A comma goes in front of each topic but the first, so an empty list gives "topics":[].
  for (const auto& t : topics) list += (list.empty() ? "" : ",") + t;
  return R"({"work":{"primary_topic":)" + primary + R"(,"topics":[)" + list + "]}}";
}

struct LibraryTopics : ::testing::Test {
  paperloom_testing::TempLibrary lib;
  // Declared after `lib`, so it is opened once the folder exists and closed before the folder is
  // removed.
  paperloom_core::db::IndexConnection conn = dbt::must_open(lib.root());

  // Without a text the paper is in the index but has no sidecar, which is a case of its own and
  // not the same as an unreadable one.
  void paper(const std::string& id, std::optional<std::string> text) {
    auto p = dbt::paper(id);
    p.folder_path = lib.paper_dir(id).string();
    dbt::must_upsert(conn, p);
    if (text) paperloom_testing::write_file(lib.paper_dir(id) / "openalex.json", *text);
  }
  Json call() {
    Json args = Json::object();
    args["args"] = {{"rootPath", lib.root().string()}};
    auto r = commands::testing::call("library_topics", args);
    EXPECT_TRUE(r) << commands::testing::error_text(r);
    // After a failed call the test goes on with a null value, so its own checks fail instead of an
    // empty result being dereferenced.
    return r ? *r : Json();
  }
};

TEST_F(LibraryTopics, MergesPapersCountsPrimariesAndOrders) {
  // T2 is the primary topic under one name and stands in the list as t2 under another. The two
  // count as one topic, since ids are compared without regard to case, and the name from the list
  // is the one kept.
  paper("a", sidecar(topic("T2", "Graphs"), {topic("T1", "Retrieval"), topic("t2", "Graphs again")}));
  // W9 is dropped because it is not a topic id, and T3 because its name is blank.
  paper("b", sidecar(topic("T1", "Retrieval"), {topic("T2", "Graphs"), topic("W9", "not a topic"), topic("T3", " ")}));
  // A primary topic counts even when the list is empty, so T4 appears with this one paper.
  paper("c", sidecar(topic("T4", "Zebra"), {}));
  paper("d", std::nullopt);                // no sidecar
  paper("e", "not json");                  // unreadable as JSON: no topics
  paper("f", R"({"work":null})");
  auto r = call();
  // All six papers count here, including those without a usable sidecar; the next line counts just
  // a, b and c.
  EXPECT_EQ(r["paperCount"], 6);
  EXPECT_EQ(r["papersWithTopics"], 3);
  const auto& t = r["topics"];
  ASSERT_EQ(t.size(), 3u);
  // Two papers each; primary counts tie at 1; then by name.
  EXPECT_EQ(t[0]["name"], "Graphs again");  // the first paper's name for T2 wins
  EXPECT_EQ(t[0]["id"], "T2");
  // T1 and T2 both have papers a and b and are primary once each, so the name decides: "Graphs
  // again" comes before "Retrieval". T4 has one paper and comes last.
  EXPECT_EQ(t[1]["id"], "T1");
  EXPECT_THAT(t[0]["paperIds"], ElementsAre("a", "b"));
  EXPECT_EQ(t[0]["primaryCount"], 1);
  EXPECT_EQ(t[0]["subfield"], "AI");
  EXPECT_TRUE(t[0]["domain"].is_null());
  EXPECT_EQ(t[2]["id"], "T4");
}

TEST_F(LibraryTopics, ARewrittenSidecarGivesNewTopicsAndAMissingOneLeavesTheMemo) {
  paper("a", sidecar(topic("T1", "Retrieval"), {}));
  EXPECT_EQ(call()["topics"][0]["name"], "Retrieval");
  // Compared with itself later on, not with a fixed number, because the memo is shared by the
  // process and may hold entries of other tests.
  const auto entries = sidecar_memo::size();
  // A different size: read again.
  paperloom_testing::write_file(lib.paper_dir("a") / "openalex.json", sidecar(topic("T77", "Marsupials everywhere"), {}));
  EXPECT_EQ(call()["topics"][0]["id"], "T77");
  std::filesystem::remove(lib.paper_dir("a") / "openalex.json");
  auto gone = call();
  EXPECT_TRUE(gone["topics"].empty());
  // The lost sidecar gives no topics any more, but its entry stays in the memo; what is answered
  // depends on the file, not on the entry.
  EXPECT_EQ(sidecar_memo::size(), entries);
}

TEST_F(LibraryTopics, AFolderOutsideTheLibraryIsNotRead) {
  paperloom_testing::TempDir elsewhere;
  // A sidecar that would give a topic if it were read, so the empty list below can come from
  // nothing but the folder's place.
  paperloom_testing::write_file(elsewhere.path() / "openalex.json", sidecar(topic("T5", "Leaked"), {}));
  auto p = dbt::paper("x");
  p.folder_path = elsewhere.path().string();
  dbt::must_upsert(conn, p);
  auto r = call();
  EXPECT_TRUE(r["topics"].empty());
  // The paper still counts as one of the library; just its sidecar is passed over.
  EXPECT_EQ(r["paperCount"], 1);
}

}  // namespace
}  // namespace paperloom_lib::commands::topics
