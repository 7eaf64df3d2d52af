/*
 * Checks the records the reprocess pipeline shares: how failures are capped and summed, the exact
 * JSON they are written as, and how options are read. It also covers batch numbers, the
 * pending-rebuild registry, and the jobs built from folders on disk. The registry and the batch
 * counter live as long as the process, so those tests use a fresh folder or compare two numbers
 * instead of expecting fixed values.
 */
#include "core/pipeline/jobs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/pipeline/run.h"
#include "testing/fixtures.h"

namespace paperloom_core::pipeline {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

TEST(ReprocessCounts, FailuresPastTheCapAreCountedNotDetailed) {
  ReprocessCounts c;
  // Gives p0 to p24; the list keeps the first 20 in order of arrival, so its last entry is p19.
  for (int i = 0; i < 25; ++i) c.fail("p" + std::to_string(i), "auto-tag failed", Error::msg("boom"));
  EXPECT_EQ(c.failures, 25u);
  ASSERT_EQ(c.failure_details.size(), 20u);
  EXPECT_EQ(c.failure_details[19].paper_id, "p19");

  ReprocessCounts batch;
  batch.externals_tracked = 3;
  ReprocessCounts paper;
  paper.texts_extracted = 2;
  paper.externals_tracked = 9;  // never taken from a paper
  paper.fail("x", "reindex failed", Error::msg("e"));
  // This fills the batch's list to its cap, so the next paper's failure raises the count from 25
  // to 26 but adds no detail.
  batch.add_paper(c);
  batch.add_paper(paper);
  EXPECT_EQ(batch.failures, 26u);
  EXPECT_EQ(batch.failure_details.size(), 20u);
  EXPECT_EQ(batch.texts_extracted, 2u);
  EXPECT_EQ(batch.externals_tracked, 3u);
}

TEST(ReprocessCounts, JsonKeysInTheirOrderAndANullBatchPaper) {
  ReprocessCounts c;
  c.fail(std::nullopt, "connections rebuild failed", Error::msg("disk"));
  json::Json j = json::write(c);
  // The keys come out in the order of the field tuple in the record's JSON description, so moving
  // or renaming a field there breaks this list.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "textsExtracted", "figuresExtracted", "referencesParsed", "crossrefFetched", "openalexFetched",
                      "metadataBackfilled", "autoTagsUpdated", "externalsTracked", "sqliteIndexed",
                      "sqliteFulltextChars", "arxivHtmlUsed", "sourceArchivesDownloaded", "sourceFiguresUsed",
                      "bibEntriesParsed", "bibEntriesLinked", "bibEntriesUnmatched", "bibEntriesSkipped",
                      "openalexRefsMerged", "failures", "failureDetails", "papersMigratedToUuid", "pdfsRedownloaded",
                      "pdfsCompressed", "pdfBytesSaved"}));
  // A failure that belongs to no paper keeps its "paperId" key, with null as the value.
  EXPECT_EQ(j["failureDetails"].dump(), R"([{"paperId":null,"step":"connections rebuild failed","error":"disk"}])");

  json::Json outcome = json::write(ReprocessOutcome{4, 2, c});
  EXPECT_EQ(outcome.dump(), R"({"batchId":4,"processed":2,"counts":)" + j.dump() + "}");

  // The phase is written "openAlex", although the option and the counters spell it "openalex".
  ProgressEvent e{7, Phase::OpenAlex, std::string("p"), 1, 3};
  EXPECT_EQ(json::write(e).dump(), R"({"batchId":7,"phase":"openAlex","paperId":"p","completed":1,"total":3})");
  e.phase = Phase::Done;
  e.paper_id.reset();
  EXPECT_EQ(json::write(e).dump(), R"({"batchId":7,"phase":"done","paperId":null,"completed":1,"total":3})");
}

TEST(ReprocessOptions, AbsentFlagsAndTheHtmlDefault) {
  // An empty object is valid because every option may be absent; each then keeps the struct's
  // default, which is true only for the HTML switch.
  auto o = json::read<ReprocessOptions>(json::Json::object());
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->text);
  EXPECT_TRUE(o->prefer_arxiv_html);
  // With this setting a repeated key refuses the whole input, so neither value wins.
  auto dup = json::read_text<ReprocessOptions>(R"({"text":true,"text":false})",
                                                json::ParseOptions{json::Duplicates::FieldsRefused});
  EXPECT_FALSE(dup.has_value());
  // A number is not taken for a flag, not even 1.
  EXPECT_FALSE(json::read<ReprocessOptions>(json::Json{{"compress", 1}}).has_value());
}

TEST(BatchNumbers, ConcurrencyClampAndIncreasingIds) {
  // The result stays within 1 to 32; the largest 64-bit value shows that nothing wraps on the way.
  EXPECT_EQ(effective_concurrency(0), 1u);
  EXPECT_EQ(effective_concurrency(4), 4u);
  EXPECT_EQ(effective_concurrency(100), 32u);
  EXPECT_EQ(effective_concurrency(UINT64_MAX), 32u);
  // Holds only while nothing else in the process takes a number between the two calls.
  auto a = next_batch_id();
  auto b = next_batch_id();
  EXPECT_EQ(b, a + 1);
}

TEST(PendingConnectionRebuild, OverlappingBatchesKeepTheMarkUntilTheLastEnds) {
  TempDir root;
  EXPECT_FALSE(connections_rebuild_pending(root.path()));
  {
    // The count for this root goes to 1 here, to 2 with the inner batch, and back to 1 at the
    // inner brace.
    auto first = PendingConnectionRebuild::register_root(root.path());
    {
      auto second = PendingConnectionRebuild::register_root(root.path());
      EXPECT_TRUE(connections_rebuild_pending(root.path()));
    }
    EXPECT_TRUE(connections_rebuild_pending(root.path()));
    // Moving leaves the count at 1. At the closing brace `moved` lowers it to 0, and `first`,
    // whose key is now empty, does nothing.
    auto moved = std::move(first);
    EXPECT_TRUE(connections_rebuild_pending(root.path()));
  }
  EXPECT_FALSE(connections_rebuild_pending(root.path()));
}

TEST(FirstPdf, ExtensionRules) {
  TempDir d;
  EXPECT_EQ(first_pdf_in_folder(d / "missing"), std::nullopt);
  // Three near misses: an upper-case extension, a name that is only a leading dot and "pdf", and
  // another file type. They are checked before a matching file exists.
  write_file(d / "upper.PDF", "x");
  write_file(d / ".pdf", "x");
  write_file(d / "notes.txt", "x");
  EXPECT_EQ(first_pdf_in_folder(d.path()), std::nullopt);
  write_file(d / "a.b.pdf", "x");
  EXPECT_EQ(first_pdf_in_folder(d.path()), (d / "a.b.pdf").string());
}

TEST(JobFromDisk, IdentifiersFromTheMetadataFile) {
  struct Case {
    const char* folder;
    std::optional<std::string> yaml;  // none: no metadata.yaml
    std::optional<std::string> arxiv;
    std::optional<std::string> openreview;
    bool job = true;
  };
  // Must outlive the table, whose last row keeps a pointer to these characters.
  const std::string uuid = "0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a2b";
  // A null, a number and YAML that does not parse all end at the folder's name. In row "b" the
  // name is no arXiv identifier, so the result has to come from `id`.
  const Case cases[] = {
      {"no-meta", std::nullopt, std::nullopt, std::nullopt, false},
      {"a", "arxiv_id: \"2401.00001\"\nopenreview_id: \"abcDEF123\"\n", "2401.00001", "abcDEF123"},
      {"b", "id: \"2401.00002\"\n", "2401.00002", std::nullopt},
      {"2401.00003", "arxiv_id: null\n", "2401.00003", std::nullopt},
      {"2401.00004", "arxiv_id: 2401.5\n", "2401.00004", std::nullopt},
      {"2401.00005", "title: [unclosed\n", "2401.00005", std::nullopt},
      // A folder read from disk whose id is a UUID never takes that id for an arXiv id.
      {uuid.c_str(), "id: \"" + uuid + "\"\ntitle: \"T\"\n", std::nullopt, std::nullopt},
  };
  TempLibrary lib;
  for (const auto& c : cases) {
    auto dir = lib.paper_dir(c.folder);
    if (c.yaml) write_file(dir / "metadata.yaml", *c.yaml);
    // Written even where metadata.yaml is absent, which shows that a PDF alone does not make a
    // job.
    write_file(dir / "paper.pdf", "%PDF-1.4");
    auto job = job_from_disk(lib.root(), c.folder);
    ASSERT_EQ(job.has_value(), c.job) << c.folder;
    // Only the row without metadata gets here with no job, and it has no fields to compare.
    if (!job) continue;
    EXPECT_EQ(job->id, c.folder);
    EXPECT_EQ(job->folder_path, (lib.root() / c.folder).string());
    EXPECT_EQ(job->pdf_path, (dir / "paper.pdf").string());
    EXPECT_EQ(job->arxiv_id, c.arxiv) << c.folder;
    EXPECT_EQ(job->openreview_id, c.openreview) << c.folder;
  }
}

}  // namespace
}  // namespace paperloom_core::pipeline
