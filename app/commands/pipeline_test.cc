/*
 * Drives the pipeline commands by name over temporary libraries and reads the results back through
 * the listing, search and connection commands. Each library is built from files on disk, a
 * metadata.yaml per paper with references or a tag registry where needed, then processed and
 * queried. The order matters: the queries see what the batch before them put in the index.
 * Progress events are caught by a recording sink that is handed to the call.
 */
#include <gtest/gtest.h>

#include "app/commands/command_test_util.h"
#include "core/db/connections.h"
#include "core/net/endpoints.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands {
namespace {

using paperloom_testing::IsOk;

using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

using testing::call;

TEST(PipelineCommands, ArgumentErrors) {
  // Each case breaks one rule: a required key is missing, concurrency is negative or fractional
  // although it is read as an unsigned integer, or the positional form holds the root but no paper
  // id.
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
    // ASSERT ends the test at the first case that is wrongly accepted, so the error below is read
    // only when there is one.
    ASSERT_FALSE(r.has_value()) << name << " " << args.dump();
    // The message names the outer `args` parameter even when the fault is in a key inside it.
    EXPECT_TRUE(r.error().display().starts_with("invalid args `args`")) << r.error().display();
  }
}

TEST(PipelineCommands, ReprocessAndConnections) {
  // The cited paper has an arXiv id and no PDF, so the batch asks arXiv for it:
  // a closed local port stands for arXiv, so the test never leaves the machine.
  paperloom_core::net::ScopedBase no_arxiv(paperloom_core::net::endpoints::kArxivSite, "http://127.0.0.1:1");
  // Site and API are separate endpoints, so both are redirected. The two objects are named locals
  // and so last until the test ends, covering every call in it.
  paperloom_core::net::ScopedBase no_arxiv_api(paperloom_core::net::endpoints::kArxivApi, "http://127.0.0.1:1");
  TempLibrary lib;
  // Paper a is the cited one and b the citing one; the connection checks below depend on these
  // roles.
  const std::string a = "0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a2b", b = "1c6be107-4d2f-4d4f-8b68-9e6f1d7a2b3c";
  write_file(lib.paper_dir(a) / "metadata.yaml", "title: \"Cited\"\narxiv_id: \"2401.00001\"\n");
  write_file(lib.paper_dir(b) / "metadata.yaml", "title: \"Citing\"\n");
  // The first reference carries the arXiv id from a's metadata and so resolves to a. The DOI of
  // the second belongs to no paper here, so it stays an external work. That gives two rows for b,
  // one of them external.
  write_file(lib.root() / b / "references.json",
             R"({"version":2,"references":[{"raw":"x","arxivId":"2401.00001"},{"raw":"y","doi":"10.1000/out"}]})");
  auto sink = paperloom_testing::recording_sink();
  // A concurrency of 0 is accepted, unlike -1 above, and the batch still has to process both
  // papers.
  Json args = {{"args", {{"rootPath", lib.root().string()}, {"options", Json::object()}, {"concurrency", 0}}}};
  auto r = call("pipeline_reprocess_batch", args, sink);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["processed"], 2);
  EXPECT_EQ((*r)["counts"]["sqliteIndexed"], 2);
  // Only the DOI reference counts here, as the arXiv one was matched to a paper of the library.
  EXPECT_EQ((*r)["counts"]["externalsTracked"], 1);
  EXPECT_TRUE((*r)["batchId"].is_number_unsigned());
  EXPECT_EQ(sink->payloads("pipeline:progress").back()["phase"], "done");

  // The arguments are given by position here, root then paper id; the call for b below gives the
  // same two by name. Both forms must work.
  auto conns = call("paper_get_connections", Json{{"args", Json::array({lib.root().string(), a})}});
  ASSERT_THAT(conns, IsOk());
  // a has no references.json, so it cites nothing, and its one incoming edge comes from b.
  EXPECT_EQ((*conns)["outgoing"].size(), 0u);
  ASSERT_EQ((*conns)["incoming"].size(), 1u);
  EXPECT_EQ((*conns)["incoming"][0]["srcPaperId"], b);
  auto out = call("paper_get_connections", Json{{"args", {{"rootPath", lib.root().string()}, {"paperId", b}}}});
  ASSERT_EQ((*out)["outgoing"].size(), 2u);
  int outside = 0;
  // An edge to a paper of the library has dstPaperId, and one to an external work lacks the key.
  // Of b's two edges, the one to a adds 0 and the DOI adds 1.
  for (const auto& e : (*out)["outgoing"]) outside += e.contains("dstPaperId") ? 0 : 1;
  EXPECT_EQ(outside, 1);

  auto rebuilt = call("pipeline_rebuild_connections", Json{{"args", {{"rootPath", lib.root().string()}}}});
  ASSERT_TRUE(rebuilt.has_value());
  // Comparing the whole dump pins the key names and the absence of other keys. The figures equal
  // those of the batch, so a rebuild from the folders neither loses nor doubles rows.
  EXPECT_EQ(rebuilt->dump(), R"({"externalsTracked":1,"rows":2})");

  // One unknown id fails the whole call, and the error text lists it.
  auto missing = call("pipeline_reprocess_batch",
                      Json{{"args", {{"rootPath", lib.root().string()}, {"paperIds", {"nope"}}, {"options", Json::object()}}}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(testing::error_text(missing).starts_with("Paper(s) not found on disk or in the SQLite index: nope."));
}

// The import bar's road: a paper folder that the index has not seen yet is
// processed by its id with the steps the front end names, and the list that
// the Library page reads then holds it with its authors and registry tag.
TEST(PipelineCommands, ANewPaperProcessedByIdIsListed) {
  TempLibrary lib;
  // The open library's index exists before the paper folder appears, as it
  // does when the import bar writes one.
  ASSERT_TRUE(call("papers_list", Json{{"args", {{"rootPath", lib.root().string()}}}}).has_value());
  const std::string id = "3822efe5-e411-4def-89a0-e5d1dda85823";
  write_file(lib.paper_dir(id) / "metadata.yaml",
             "title: \"Quokka Graphs for Citation Retrieval\"\nauthors: [Ada Lovelace, Alan Turing]\n"
             "abstract: \"We study quokka graphs.\"\n");
  // The registry offers two tags, but only quokka-graphs fits the title and abstract. The row
  // checked below must therefore carry that tag and not zebra.
  write_file(lib.root() / ".paperloom" / "tag-registry.json", R"({"tags":["quokka-graphs","zebra"]})");
  const std::string root = lib.root().string();
  // Listing does not pick up the new folder by itself; the paper shows only after the batch has
  // indexed it.
  auto before = call("papers_list", Json{{"args", {{"rootPath", root}}}});
  ASSERT_TRUE(before.has_value()) << testing::error_text(before);
  EXPECT_TRUE(before->empty());

  // The steps that need no outside service; those that do are covered by the e2e's fake servers.
  Json options = {{"text", false},          {"figures", false},  {"references", false}, {"crossref", false},
                  {"openalex", false},      {"autoTag", true},   {"downloadSource", false}, {"compress", false}};
  auto sink = paperloom_testing::recording_sink();
  auto r = call("pipeline_reprocess_batch",
                Json{{"args", {{"rootPath", root}, {"paperIds", {id}}, {"options", options}, {"concurrency", 4}}}}, sink);
  ASSERT_TRUE(r.has_value()) << testing::error_text(r);
  EXPECT_EQ((*r)["processed"], 1);
  const auto progress = sink->payloads("pipeline:progress");
  // back() on an empty vector is undefined, so the test stops here if no event came.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["phase"], "done");
  // The last event must report all steps as completed, so that a progress bar ends full.
  EXPECT_EQ(progress.back()["completed"], progress.back()["total"]);

  auto listed = call("papers_list", Json{{"args", {{"rootPath", root}}}});
  ASSERT_TRUE(listed.has_value()) << testing::error_text(listed);
  ASSERT_EQ(listed->size(), 1u) << listed->dump();
  const Json& row = (*listed)[0];
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["title"], "Quokka Graphs for Citation Retrieval");
  EXPECT_EQ(row["authors"], Json::array({"Ada Lovelace", "Alan Turing"}));
  EXPECT_EQ(row["tags"], Json::array({"quokka-graphs"}));
  // Filtering by the tag shows that it can be queried, not just displayed in the row.
  auto tagged = call("papers_list", Json{{"args", {{"rootPath", root}, {"filter", {{"tag", "quokka-graphs"}}}}}});
  ASSERT_TRUE(tagged.has_value());
  EXPECT_EQ(tagged->size(), 1u);
  // "Qu" is only the start of "Quokka", so a hit proves prefix matching. A null tag is accepted
  // and leaves the search unfiltered.
  auto prefix = call("papers_search_fts", Json{{"args", {{"rootPath", root}, {"query", "Qu"}, {"tag", nullptr}}}});
  ASSERT_TRUE(prefix.has_value()) << testing::error_text(prefix);
  ASSERT_EQ(prefix->size(), 1u);
  EXPECT_EQ((*prefix)[0]["id"], id);
}

}  // namespace
}  // namespace paperloom_lib::commands
