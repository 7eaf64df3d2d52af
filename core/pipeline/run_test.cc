/*
 * Drives the reprocess command over a temporary library, with local HTTP servers standing in for
 * arXiv, Crossref, the DOI resolver and OpenAlex, and checks the files, index rows, counts and
 * events that come out. A typical test writes paper folders, sets the answers the stages will get
 * and goes through the fixture's run helper into the command; the two runner tests call the batch
 * directly with a scripted paper run instead, so that retries and thread counts can be controlled.
 * Events reach a recording sink, whose progress payloads show which stages ran for which paper and
 * in what order. The endpoint overrides and the arXiv retry unit are set up before a test body and
 * undone after it.
 */
#include "core/pipeline/run.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <mutex>
#include <set>
#include <thread>

#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/db/sqlite.h"
#include "core/db/test_util.h"
#include "core/net/endpoints.h"
#include "core/pipeline/arxiv_source.h"
#include "core/pipeline/redownload.h"
#include "core/pipeline/references.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"
#include "testing/pdf_fixtures.h"
#include "testing/zip_fixtures.h"

using paperloom_testing::IsOk;

namespace paperloom_core::pipeline {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using db::testing::count;
using db::testing::exec;
using db::testing::must_open;
using paperloom_testing::FakeHttpServer;
using paperloom_testing::LogCapture;
using paperloom_testing::read_file;
using paperloom_testing::RecordingSink;
using paperloom_testing::TempLibrary;
using paperloom_testing::write_file;

std::string testdata(const std::string& rel) {
  return read_file(paperloom_testing::source_dir() / "core/pipeline/testdata" / rel);
}

// Both ids are already UUIDs, so a run leaves their folders in place and tests can go on using
// paths built from them. A paper with an id such as 2401.00003 is moved to a new folder during the
// run.
const char* kIdA = "0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a2b";
const char* kIdB = "1c6be107-4d2f-4d4f-8b68-9e6f1d7a2b3c";

// A sink that also cancels the batch's task when a chosen progress phase
// arrives for the first time, the way the front end's cancel button would.
class CancellingSink final : public events::EventSink {
 public:
  explicit CancellingSink(std::string phase) : phase_(std::move(phase)) {}
  void emit_json(std::string name, Json payload) override {
    // The task id is learned from the first task:update that passes through, so the task has to be
    // announced before the chosen phase arrives; otherwise the cancel would go out with an empty
    // id.
    if (name == "task:update" && task_id_.empty()) task_id_ = payload["id"].get<std::string>();
    if (name == std::string(kProgressEvent) && payload["phase"] == phase_ && !cancelled_) {
      // Set before the call, so that an event arriving while the cancel is being handled cannot
      // ask for a second one.
      cancelled_ = true;
      tasks::cancel(task_id_);
    }
    // Passed on last because name and payload are moved from here. The recording therefore still
    // holds the very event that set off the cancel.
    inner->emit_json(std::move(name), std::move(payload));
  }
  std::shared_ptr<RecordingSink> inner = paperloom_testing::recording_sink();

 private:
  std::string phase_;
  // No lock guards this state, so the sink goes with a batch of concurrency 1, as in the test that
  // uses it.
  std::string task_id_;
  bool cancelled_ = false;
};

// Lists the phases in the order the events were recorded. "*" takes every event, "-" takes those
// with a null paperId, which belong to the batch as a whole, and another value takes the events of
// the paper with that id.
std::vector<std::string> phases(const std::vector<Json>& events, const std::string& paper = "*") {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (paper == "*" || (e["paperId"].is_string() && e["paperId"] == paper) || (paper == "-" && e["paperId"].is_null()))
      out.push_back(e["phase"].get<std::string>());
  }
  return out;
}

// Gives each test a fresh library, its own servers and a recording sink. Papers made here exist on
// disk alone at first; the index learns of them from a run or from rows a test inserts.
class PipelineRun : public ::testing::Test {
 protected:
  // The servers are declared before the overrides because members are built in order and destroyed
  // in reverse: each base URL needs its server to exist, and each override is gone before the
  // server it points to.
  FakeHttpServer arxiv, crossref, resolver, openalex;
  net::ScopedBase arxiv_base{net::endpoints::kArxivSite, arxiv.base_url()};
  net::ScopedBase crossref_base{net::endpoints::kCrossrefApi, crossref.base_url()};
  net::ScopedBase resolver_base{net::endpoints::kDoiResolver, resolver.base_url()};
  net::ScopedBase openalex_base{net::endpoints::kOpenAlexApi, openalex.base_url()};
  TempLibrary lib;
  std::shared_ptr<RecordingSink> sink = paperloom_testing::recording_sink();
  // No pause before a failed paper's second run, and an empty run function, which means the real
  // stages are used.
  BatchTuning fast{std::chrono::milliseconds(0), {}};

  void SetUp() override {
    // Makes the waits between arXiv attempts zero; without it a test answering 503 would spend
    // real time on them. The setting outlives the fixture object, so TearDown has to put the 1000
    // ms back.
    arxiv_source::set_retry_unit(std::chrono::milliseconds(0));
    // Nothing is found unless a test says otherwise.
    for (auto* s : {&arxiv, &crossref, &resolver}) s->respond("GET", "/*", {404, "not found", "text/plain"});
    // OpenAlex gets its own default because a list query that matches nothing is a successful
    // answer with empty results, while a lookup of a single work answers 404.
    openalex.on("GET", "/works*", [](const FakeHttpServer::Request& r) {
      if (r.path == "/works") return FakeHttpServer::json(R"({"results":[]})");
      return FakeHttpServer::Response{404, R"({"error":"not found"})", "application/json"};
    });
  }
  void TearDown() override { arxiv_source::set_retry_unit(std::chrono::milliseconds(1000)); }

  // Writes metadata.yaml and, on request, a one-page PDF named after the id, the file name the
  // pipeline also gives a migrated paper's PDF. Each entry of pdf_lines goes to the page as a line
  // of its own, which matters for the hyphen test.
  fs::path paper(const std::string& id, const std::string& yaml, bool with_pdf = false,
                 const std::vector<std::string>& pdf_lines = {"Plain body text."}) {
    fs::path dir = lib.paper_dir(id);
    write_file(dir / "metadata.yaml", yaml);
    if (with_pdf) {
      paperloom_testing::pdf::Layout layout;
      layout.pages.push_back(paperloom_testing::pdf::text_page(pdf_lines));
      paperloom_testing::pdf::write_pdf(dir / (id + ".pdf"), layout);
    }
    return dir;
  }

  // Calls the whole command with the fast tuning. Leaving out ids means every paper, and leaving
  // out the sink means the fixture's recording one. The rebuild flag is on by default and counts
  // as work by itself, so a test that wants no closing rebuild has to pass false.
  Result<ReprocessOutcome> run(ReprocessOptions o, std::optional<std::vector<std::string>> ids = std::nullopt,
                               bool rebuild = true, std::uint64_t concurrency = 4,
                               events::SinkPtr to = nullptr) {
    ReprocessRequest req;
    req.root = lib.root();
    req.paper_ids = std::move(ids);
    req.options = o;
    req.rebuild_externals = rebuild;
    req.concurrency = concurrency;
    return reprocess_batch(to ? to : sink, req, fast);
  }
};

TEST_F(PipelineRun, AnArxivPaperThroughEveryStage) {
  paper(kIdA,
        "arxiv_id: \"2401.00001\"\ndoi: \"10.1000/paper\"\ntitle: \"Sparse Widgets\"\nauthors: [\"J. Doe\"]\n"
        "abstract: \"We study sparse widgets and gadgets.\"\n",
        true);
  // Two tags are registered, but "quantum" does not occur in the title or abstract, so
  // auto-tagging should write just "widgets".
  write_file(lib.hidden() / "tag-registry.json", R"({"tags":["widgets","quantum"]})");
  arxiv.respond("GET", "/html/2401.00001", {200, testdata("arxiv_html/paper.html"), "text/html"});
  std::string tex = "\\documentclass{article}\\begin{document}\\cite{doe2020things}\\bibliography{refs}\\end{document}";
  arxiv.respond("GET", "/src/2401.00001",
                {200, paperloom_testing::make_archive({{"main.tex", tex}, {"refs.bib", testdata("bbl/refs.bib")}}, false),
                 "application/gzip"});
  crossref.respond("GET", "/works/*",
                   FakeHttpServer::json(R"({"message":{"DOI":"10.1000/paper","title":["Sparse Widgets"]}})"));
  // The paper's own record names its reference by the OpenAlex id W2 alone. The list query at
  // /works then supplies W2's DOI and title, and that is the one reference expected to be merged.
  openalex.on("GET", "/works*", [](const FakeHttpServer::Request& r) {
    if (r.path == "/works/doi:10.1000/paper")
      return FakeHttpServer::json(
          R"({"id":"https://openalex.org/W1","title":"Sparse Widgets","referenced_works":["https://openalex.org/W2"]})");
    if (r.path == "/works")
      return FakeHttpServer::json(
          R"({"results":[{"id":"https://openalex.org/W2","doi":"https://doi.org/10.9999/cited","title":"A Cited Work"}]})");
    return FakeHttpServer::Response{404, "{}", "application/json"};
  });

  ReprocessOptions o;
  o.text = o.references = o.download_source = o.crossref = o.openalex = o.auto_tag = true;
  // The empty list selects every paper, which here is the single one written above.
  auto r = run(o, std::vector<std::string>{});
  ASSERT_THAT(r, IsOk());
  const auto& c = r->counts;
  EXPECT_EQ(r->processed, 1u);
  EXPECT_EQ(c.failures, 0u) << json::write(c).dump();
  EXPECT_EQ(c.source_archives_downloaded, 1u);
  EXPECT_EQ(c.arxiv_html_used, 1u);
  EXPECT_EQ(c.texts_extracted, 1u);
  EXPECT_EQ(c.references_parsed, 1u);
  EXPECT_GE(c.bib_entries_parsed, 1u);
  EXPECT_EQ(c.crossref_fetched, 1u);
  EXPECT_EQ(c.openalex_fetched, 1u);
  EXPECT_EQ(c.openalex_refs_merged, 1u);
  EXPECT_EQ(c.auto_tags_updated, 1u);
  EXPECT_EQ(c.sqlite_indexed, 1u);
  EXPECT_GT(c.sqlite_fulltext_chars, 0u);

  auto events = sink->payloads(kProgressEvent);
  // The HTML text was written, so the text stage emits nothing.
  EXPECT_EQ(phases(events, kIdA), (std::vector<std::string>{"arxivSource", "arxivHtml", "references", "crossref",
                                                             "openAlex", "autoTag", "reindex"}));
  // Events of the batch itself carry no paper id; the rebuild of the connections comes after the
  // papers and before the final event.
  EXPECT_EQ(phases(events, "-"), (std::vector<std::string>{"externals", "done"}));
  EXPECT_EQ(events.back()["completed"], 1);
  EXPECT_EQ(events.back()["batchId"], r->batch_id);

  fs::path dir = lib.root() / kIdA;
  EXPECT_TRUE(read_file(dir / "fulltext.txt").starts_with("We study sparse widgets."));
  auto refs = parse_refs_file(read_file(dir / "references.json"));
  ASSERT_TRUE(refs.has_value());
  // OpenAlex references are added behind the extracted ones, so the merged entry is the last in
  // the list.
  EXPECT_EQ(refs->back().source, "openalex");
  EXPECT_EQ(read_file(dir / "tags.yaml"), "tags:\n  - \"widgets\"\n");
  EXPECT_TRUE(fs::exists(dir / "source" / "refs.bib"));
  auto conn = must_open(lib.root());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM tags WHERE paper_id = '" + std::string(kIdA) + "'"), 1);
  EXPECT_GT(count(conn, "SELECT COUNT(*) FROM connections WHERE src_paper_id = '" + std::string(kIdA) + "'"), 0);
  auto hits = db::papers::search_fts(conn, "gadgets", std::nullopt, 10);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 1u);
  // The task went through to done.
  auto tasks_seen = sink->payloads("task:update");
  ASSERT_FALSE(tasks_seen.empty());
  EXPECT_EQ(tasks_seen.back()["status"], "done");
  EXPECT_EQ(tasks_seen.back()["kind"], "pipeline.reprocess");
  EXPECT_EQ(tasks_seen.back()["label"], "Reprocessing 1 paper");
  EXPECT_EQ(tasks_seen.back()["meta"]["batchId"], r->batch_id);
}

TEST_F(PipelineRun, PdfTextJoinsLineEndHyphensAndReachesTheSearch) {
  // The first line ends inside a word: "multibibliog-" and "raphy" have to become
  // "multibibliography", without the hyphen, in the text file and in the search index alike.
  paper(kIdA, "title: \"T\"\n", true, {"A paper about multibibliog-", "raphy support in typesetting."});
  ReprocessOptions o;
  o.text = true;
  auto r = run(o, std::vector<std::string>{kIdA}, false);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->counts.texts_extracted, 1u) << json::write(r->counts).dump();
  EXPECT_NE(read_file(lib.root() / kIdA / "fulltext.txt").find("multibibliography"), std::string::npos);
  auto hits = db::papers::search_fts(must_open(lib.root()), "multibibliography", std::nullopt, 10);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), 1u);
  // Only the text option is on, yet the re-index still follows it; that is how the new text
  // becomes searchable.
  EXPECT_EQ(phases(sink->payloads(kProgressEvent), kIdA), (std::vector<std::string>{"text", "reindex"}));
}

TEST_F(PipelineRun, AFailedExtractionKeepsTheStoredReferences) {
  fs::path dir = paper(kIdA, "arxiv_id: \"2401.00002\"\ntitle: \"T\"\n");
  RichReference kept;
  // This arXiv id is what turns the stored reference into a connection; the counts of 1 below
  // depend on it.
  kept.raw = "Kept";
  kept.arxiv_id = "1706.03762";
  ASSERT_TRUE(write_refs_file(dir, {kept}).has_value());
  std::string before = read_file(dir / "references.json");
  // A 503 says nothing about whether the paper has references, so the run must not take it for an
  // empty list. The stored file has to stay the same byte for byte, and its connection has to
  // survive the rebuild.
  arxiv.respond("GET", "/html/2401.00002", {503, "busy", "text/plain"});
  ReprocessOptions o;
  o.references = true;
  auto r = run(o, std::vector<std::string>{kIdA});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_file(dir / "references.json"), before);
  EXPECT_EQ(count(must_open(lib.root()), "SELECT COUNT(*) FROM connections WHERE src_paper_id = '" + std::string(kIdA) + "'"), 1);

  // A source folder without any bibliography gives nothing to extract either.
  write_file(dir / "source" / "main.tex", "\\documentclass{article}\\begin{document}Text.\\end{document}\n");
  auto with_source = run(o, std::vector<std::string>{kIdA});
  ASSERT_TRUE(with_source.has_value());
  EXPECT_EQ(read_file(dir / "references.json"), before);
  EXPECT_EQ(count(must_open(lib.root()), "SELECT COUNT(*) FROM connections WHERE src_paper_id = '" + std::string(kIdA) + "'"), 1);
  // With the source folder gone, the arXiv page is again what the next run has to extract from.
  fs::remove_all(dir / "source");

  // A page that was read and holds no bibliography is a successful extraction: the list is emptied.
  arxiv.respond("GET", "/html/2401.00002",
                {200, "<html><body><div class=\"ltx_abstract\"><p class=\"ltx_p\">Only text.</p></div></body></html>",
                 "text/html"});
  auto again = run(o, std::vector<std::string>{kIdA});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(parse_refs_file(read_file(dir / "references.json"))->size(), 0u);
  // Emptying the list also has to remove the connection that came from it, so the count falls from
  // 1 to 0.
  EXPECT_EQ(count(must_open(lib.root()), "SELECT COUNT(*) FROM connections WHERE src_paper_id = '" + std::string(kIdA) + "'"), 0);
}

// A references file that cannot be replaced is the paper's failure, and the
// Crossref step beside it still lands its file; nothing temporary is left.
TEST_F(PipelineRun, AFailedReferencesWriteIsReportedAndCrossrefStillLands) {
  fs::path dir = paper(kIdA, "arxiv_id: \"2401.00003\"\ndoi: \"10.1000/w\"\ntitle: \"T\"\n", true);
  arxiv.respond("GET", "/html/2401.00003",
                {200, "<html><body><div class=\"ltx_abstract\"><p class=\"ltx_p\">Only text.</p></div></body></html>",
                 "text/html"});
  crossref.respond("GET", "/works/*", FakeHttpServer::json(R"({"message":{"DOI":"10.1000/w","title":["T"]}})"));
  ReprocessOptions o;
  o.references = o.crossref = true;

  // A first run with nothing in the way shows that this setup succeeds, and that a page without a
  // bibliography yields an empty list rather than a failure. The failure further down then comes
  // from the blocked file alone.
  auto ok = run(o, std::vector<std::string>{kIdA}, false);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->counts.failures, 0u) << json::write(ok->counts).dump();
  EXPECT_EQ(ok->counts.crossref_fetched, 1u);
  EXPECT_EQ(parse_refs_file(read_file(dir / "references.json"))->size(), 0u);
  EXPECT_TRUE(fs::exists(dir / "crossref.json"));

  // A folder in the file's place makes the replacement fail.
  fs::remove(dir / "references.json");
  // The inner folder keeps the obstacle from being empty. An empty folder could be deleted by a
  // plain remove, and the write might then go through.
  fs::create_directories(dir / "references.json" / "in-the-way");
  auto failed = run(o, std::vector<std::string>{kIdA}, false);
  ASSERT_THAT(failed, IsOk());
  const auto& c = failed->counts;
  // Exactly one failure is expected even though the paper is run a second time: the counts of one
  // run are kept, not the sum of both.
  ASSERT_EQ(c.failure_details.size(), 1u) << json::write(c).dump();
  EXPECT_EQ(c.failure_details[0].step, "references.json write failed");
  EXPECT_EQ(c.crossref_fetched, 1u);
  // Extraction itself worked, but references count as parsed only when their file has been
  // written.
  EXPECT_EQ(c.references_parsed, 0u);
  EXPECT_TRUE(fs::is_directory(dir / "references.json"));
  // Looks for leftovers of the failed write: a temporary file whose replacement step failed has to
  // be removed again.
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
}

TEST_F(PipelineRun, CancelMidBatchStopsLaterPapersButFinishesTheCurrentOne) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // The prefix lacks the last digit of a UUID, and the loop number supplies it, so these papers
    // are not migrated and keep the ids the checks use.
    std::string id = "0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a2" + std::to_string(i);
    paper(id, "title: \"T\"\nabstract: \"about widgets\"\n", true);
    ids.push_back(id);
  }
  write_file(lib.hidden() / "tag-registry.json", R"({"tags":["widgets"]})");
  // Builds the connections beforehand so that they start out as built. Without this, the check for
  // a stale state at the end would pass even if the cancelled batch had marked nothing.
  ASSERT_TRUE(db::connections::rebuild_from_disk(lib.root()).has_value());
  auto cancelling = std::make_shared<CancellingSink>("autoTag");
  ReprocessOptions o;
  o.auto_tag = true;
  o.compress = true;
  // One paper at a time, so that the cancel during the first paper's auto-tagging arrives before
  // any other has started.
  auto r = run(o, ids, true, 1, cancelling);
  ASSERT_THAT(r, IsOk());
  // Counts the jobs handed to the batch, not those that ran: 5 here, while only 1 paper was
  // indexed.
  EXPECT_EQ(r->processed, 5u);
  auto events = cancelling->inner->payloads(kProgressEvent);
  // The first paper was under way: auto-tagging and the re-index still ran, the compression did not.
  EXPECT_EQ(phases(events, ids[0]), (std::vector<std::string>{"autoTag", "reindex"}));
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_TRUE(phases(events, ids[i]).empty()) << ids[i];
  // The rebuild was asked for, but a cancelled batch skips it, so there is no "externals" event;
  // the final event is sent all the same.
  EXPECT_EQ(phases(events, "-"), (std::vector<std::string>{"done"}));
  EXPECT_EQ(events.back()["completed"], 5);
  EXPECT_EQ(r->counts.sqlite_indexed, 1u);
  EXPECT_EQ(r->counts.auto_tags_updated, 1u);
  // The skipped rebuild leaves the connections marked stale, so that they are not taken for
  // current.
  EXPECT_FALSE(*db::connections::is_built(lib.root()));
  auto snaps = cancelling->inner->payloads("task:update");
  EXPECT_EQ(snaps.back()["status"], "cancelled");
  // The final progress event reports all 5 papers, whereas the task's own progress stays below 5
  // after a cancel.
  EXPECT_LT(snaps.back()["progress"]["completed"].get<int>(), 5);
}

TEST_F(PipelineRun, ResolutionOfExplicitIdsAndOfTheWholeLibrary) {
  paper(kIdA, "title: \"Indexed\"\n");
  paper(kIdB, "title: \"Disk only\"\n");
  fs::create_directories(lib.root() / ".hidden");
  write_file(lib.root() / ".hidden" / "metadata.yaml", "title: \"x\"\n");
  fs::create_directories(lib.root() / "no-metadata");
  // This paper lies two levels down, where the listing of the root's folders does not reach it. It
  // is found through the index row inserted for it below.
  fs::path nested = lib.root() / "topic" / "nested-paper";
  fs::create_directories(nested);
  write_file(nested / "metadata.yaml", "title: \"Nested\"\n");
  // A paper folder that is a link to elsewhere is not one of the library's.
  paperloom_testing::TempDir elsewhere;
  write_file(elsewhere / "metadata.yaml", "title: \"Elsewhere\"\n");
  fs::create_symlink(elsewhere.path(), lib.root() / "linked-paper");
  auto conn = must_open(lib.root());
  // Only this one of the two plain papers gets an index row. The arXiv id stands in the row and
  // not in its metadata.yaml, so finding it in the job shows that the job was built from the
  // index.
  exec(conn, "INSERT INTO papers(id, folder_path, arxiv_id) VALUES ('" + std::string(kIdA) + "', '" +
                 (lib.root() / kIdA).string() + "', '2401.00009')");
  exec(conn, "INSERT INTO papers(id, folder_path) VALUES ('nested-paper', '" + nested.string() + "')");

  // Asked for in the opposite order, to show that the result puts index rows ahead of papers found
  // only on disk.
  auto explicit_jobs = resolve_papers(lib.root(), {kIdB, kIdA});
  ASSERT_TRUE(explicit_jobs.has_value());
  ASSERT_EQ(explicit_jobs->size(), 2u);
  EXPECT_EQ((*explicit_jobs)[0].id, kIdA);  // index rows first
  EXPECT_EQ((*explicit_jobs)[0].arxiv_id, "2401.00009");
  EXPECT_EQ((*explicit_jobs)[1].id, kIdB);

  std::uint64_t before = peek_batch_id();
  auto missing = run(ReprocessOptions{}, std::vector<std::string>{"gone-1", kIdA, "gone-2"});
  ASSERT_FALSE(missing.has_value());
  // The message names both missing ids in the order they were asked for and leaves out the one
  // that was found. One missing id is enough to refuse the whole request.
  EXPECT_EQ(missing.error().display(),
            "Paper(s) not found on disk or in the SQLite index: gone-1, gone-2. Check that the paper folder exists "
            "under the workspace root.");
  // Papers are resolved before the batch id is drawn, so a refused request uses up no number.
  EXPECT_EQ(peek_batch_id(), before);

  auto all = resolve_all_papers(lib.root());
  ASSERT_TRUE(all.has_value());
  std::set<std::string> got;
  for (const auto& j : *all) got.insert(j.id);
  // The hidden folder, the folder without metadata and the linked one are all left out. Comparing
  // as a set leaves the order open.
  EXPECT_EQ(got, (std::set<std::string>{kIdA, kIdB, "nested-paper"}));
}

TEST_F(PipelineRun, NoWorkAnswersAtOnceWithoutTaskOrEvents) {
  paper(kIdA, "title: \"T\"\n");
  ReprocessOptions o;
  // With this option alone and no rebuild there is nothing to run. The command then answers with
  // zero counts, yet still reports the paper as processed.
  o.figures = true;
  auto first = run(o, std::nullopt, false);
  auto second = run(o, std::vector<std::string>{}, false);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Even a batch without work draws an id, so two calls in a row get consecutive numbers.
  EXPECT_EQ(second->batch_id, first->batch_id + 1);
  EXPECT_EQ(first->processed, 1u);
  EXPECT_EQ(first->counts, ReprocessCounts{});
  EXPECT_EQ(sink->events().size(), 0u);

  // rebuildExternals alone is work: every paper is re-indexed, then the connections are rebuilt.
  auto rebuild = run(ReprocessOptions{}, std::nullopt, true);
  ASSERT_TRUE(rebuild.has_value());
  EXPECT_EQ(phases(sink->payloads(kProgressEvent)), (std::vector<std::string>{"reindex", "externals", "done"}));
  EXPECT_TRUE(*db::connections::is_built(lib.root()));
}

TEST_F(PipelineRun, APaperWithAnOldIdMovesToAUuidFolder) {
  paper("2401.00003", "title: \"Old\"\n", true);
  auto r = run(ReprocessOptions{}, std::vector<std::string>{"2401.00003"}, true);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->counts.papers_migrated_to_uuid, 1u);
  EXPECT_EQ(r->counts.sqlite_indexed, 1u) << json::write(r->counts).dump();
  EXPECT_FALSE(fs::exists(lib.root() / "2401.00003"));
  auto ev = sink->payloads(kProgressEvent);
  // The new id is generated during the run, so it is read from the first progress event. That
  // event already carries it, which shows that the move happens before the paper's first reported
  // stage.
  std::string new_id = ev.front()["paperId"].get<std::string>();
  EXPECT_NE(new_id, "2401.00003");
  // The PDF has to be renamed along with the folder, since its name is made from the id.
  EXPECT_TRUE(fs::exists(lib.root() / new_id / (new_id + ".pdf")));
  EXPECT_EQ(count(must_open(lib.root()), "SELECT COUNT(*) FROM papers WHERE id = '" + new_id + "'"), 1);
}

// Checks, at every event the batch sends, that as many papers as it reports
// done are already committed: read through a connection of its own, which sees
// committed transactions only.
class CommitCheckingSink final : public events::EventSink {
 public:
  explicit CommitCheckingSink(fs::path index) : index_(std::move(index)) {}
  void emit_json(std::string name, Json payload) override {
    std::optional<std::int64_t> done;
    // The final event is left out because it reports the whole batch as completed even when papers
    // were never indexed, as after a cancel. Its number says nothing about commits.
    if (name == std::string(kProgressEvent) && payload["phase"] != "done" && payload["phase"] != "externals") {
      done = payload["completed"].get<std::int64_t>();
    } else if (name == "task:update" && payload.contains("progress") && payload["progress"].is_object()) {
      done = payload["progress"]["completed"].get<std::int64_t>();
    }
    // With nothing reported done yet there is nothing to compare, and such an event does not count
    // as checked.
    if (done && *done > 0) {
      auto d = db::Db::open(index_);
      // If the index cannot be opened, the default result holds no number and is read as 0 below.
      // Since at least one paper was reported done, that counts as early, and so does a failed
      // query: trouble with reading cannot let the test pass.
      auto n = d ? d->query_value<std::int64_t>("SELECT COUNT(*) FROM papers") : Result<std::optional<std::int64_t>>{};
      std::lock_guard lock(m_);
      ++checked;
      if (!n || n->value_or(0) < *done) ++early;
    }
    inner->emit_json(std::move(name), std::move(payload));
  }
  std::shared_ptr<RecordingSink> inner = paperloom_testing::recording_sink();
  std::atomic<int> checked{0}, early{0};

 private:
  fs::path index_;
  std::mutex m_;
};

TEST_F(PipelineRun, APaperIsReportedDoneOnlyOnceItsIndexWriteHasCommitted) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    std::string id = "0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a3" + std::to_string(i);
    paper(id, "title: \"Paper " + std::to_string(i) + "\"\nabstract: \"about widgets\"\n");
    ids.push_back(id);
  }
  (void)must_open(lib.root());
  // The index was opened just above, so its file and tables exist before the sink's first query.
  auto checking = std::make_shared<CommitCheckingSink>(db::index_path(lib.root()));
  // Eight papers on four threads, so that the reports of some papers can overlap the index writes
  // of others.
  auto r = run(ReprocessOptions{}, ids, true, 4, checking);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->counts.sqlite_indexed, 8u) << json::write(r->counts).dump();
  EXPECT_EQ(r->counts.failures, 0u);
  // Shows that comparisons took place; without it, zero early reports could also mean that no
  // event was looked at.
  EXPECT_GT(checking->checked.load(), 0);
  EXPECT_EQ(checking->early.load(), 0);
  for (const auto& id : ids) {
    EXPECT_EQ(phases(checking->inner->payloads(kProgressEvent), id), (std::vector<std::string>{"reindex"})) << id;
  }
  EXPECT_EQ(count(must_open(lib.root()), "SELECT COUNT(*) FROM papers"), 8);
}

// A commit refused by a deferred constraint (whenever the paper titled
// "Refused" is in it) fails every paper written with it: each paper the batch
// counts as indexed is in the index, and each it reports failed to re-index is not.
TEST_F(PipelineRun, AFailedIndexCommitFailsItsPapersAndNoneCountsAsIndexed) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    std::string id = "0b5ad0f6-3c1e-4c3e-9a57-8d5e0c6f1a4" + std::to_string(i);
    paper(id, i == 2 ? "title: \"Refused\"\n" : "title: \"Paper " + std::to_string(i) + "\"\n");
    ids.push_back(id);
  }
  // SQLite shows temporary tables and triggers only to the connection that made them, so the test
  // depends on the batch writing the index through this same connection.
  auto conn = must_open(lib.root());
  // SQLite enforces foreign keys per connection and only when this is switched on; without it the
  // commit would go through.
  exec(conn, "PRAGMA foreign_keys = ON");
  exec(conn, "CREATE TEMP TABLE gate_parent(id INTEGER PRIMARY KEY)");
  // Being deferred, the constraint is checked at commit and not at the insert. The parent table
  // stays empty, so the value 1 inserted by the trigger never finds its row: the paper's own
  // statements succeed and the commit fails.
  exec(conn, "CREATE TEMP TABLE gate(p INTEGER REFERENCES gate_parent(id) DEFERRABLE INITIALLY DEFERRED)");
  exec(conn, "CREATE TEMP TRIGGER gate_refused AFTER INSERT ON main.papers WHEN NEW.title = 'Refused' "
             "BEGIN INSERT INTO gate VALUES (1); END");
  auto r = run(ReprocessOptions{}, ids, true, 3);
  ASSERT_THAT(r, IsOk());
  const auto& c = r->counts;
  std::set<std::string> failed;
  for (const auto& f : c.failure_details) {
    EXPECT_EQ(f.step, "reindex failed");
    EXPECT_NE(f.error.find("FOREIGN KEY constraint failed"), std::string::npos) << f.error;
    if (f.paper_id) failed.insert(*f.paper_id);
  }
  // Only the refused paper is certain to fail. Which others share its commit depends on timing, so
  // the checks that follow hold for any grouping.
  EXPECT_TRUE(failed.contains(ids[2]));
  // If the refused paper shared its commit with one other, for example, 4 papers would count as
  // indexed and 2 as failed, which again makes 6.
  EXPECT_EQ(c.sqlite_indexed + failed.size(), ids.size()) << json::write(c).dump();
  for (const auto& id : ids) {
    auto in_index = count(conn, "SELECT COUNT(*) FROM papers WHERE id = '" + id + "'");
    EXPECT_EQ(in_index, failed.contains(id) ? 0 : 1) << id;
  }
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers"), static_cast<std::int64_t>(c.sqlite_indexed));
}

// The per-paper task: the retry rule, throwing papers and the permit pool, with scripted runs.
TEST(BatchRunner, RetryKeepsTheRunWithFewerFailures) {
  struct Case {
    std::vector<int> failures_per_run;
    std::uint64_t runs;
    std::uint64_t kept_failures;
    std::uint64_t kept_texts;
  };
  // The script sets the text count to the number of the run, so kept_texts tells which run's
  // counts survived. Failures of 2 then 1 keep the second run, 2 then 2 keep the first because a
  // tie is no improvement, and 0 leads to no second run at all.
  const Case cases[] = {
      {{2, 1}, 2, 1, 2},
      {{2, 2}, 2, 2, 1},
      {{0}, 1, 0, 1},
  };
  for (const auto& c : cases) {
    TempLibrary lib;
    std::atomic<int> runs{0};
    BatchTuning t{std::chrono::milliseconds(0), [&](BatchContext&, PaperJob& job, ReprocessCounts& counts) {
                    int n = runs.fetch_add(1);
                    counts.texts_extracted = static_cast<std::uint64_t>(n + 1);
                    for (int f = 0; f < c.failures_per_run[static_cast<std::size_t>(n)]; ++f)
                      counts.fail(job.id, "auto-tag failed", Error::msg("run " + std::to_string(n)));
                  }};
    // The folder "f" does not exist and need not, because the scripted run replaces the stages and
    // never touches it.
    auto counts = run_batch(events::null_sink(), {PaperJob{"p", "f", {}, {}, {}}}, ReprocessOptions{}, 1, false,
                            lib.root(), 1, std::nullopt, t);
    EXPECT_EQ(static_cast<std::uint64_t>(runs.load()), c.runs);
    EXPECT_EQ(counts.failures, c.kept_failures);
    EXPECT_EQ(counts.texts_extracted, c.kept_texts);
  }
}

TEST(BatchRunner, AThrowingPaperIsAFailureAndThePoolIsBounded) {
  TempLibrary lib;
  std::atomic<int> running{0}, peak{0}, want{3};
  BatchTuning t{std::chrono::milliseconds(0), [&](BatchContext&, PaperJob& job, ReprocessCounts&) {
                  int now = running.fetch_add(1) + 1;
                  int p = peak.load();
                  // A failed exchange loads the current peak into p, so the loop ends as soon as
                  // another thread has stored a value at least as high. With now at 2 and a peak
                  // just raised to 3, nothing is written.
                  while (now > p && !peak.compare_exchange_weak(p, now)) {
                  }
                  // Held until the pool has had its full width at once (a fixed
                  // pause left the workers apart on a loaded machine), 5 s at most.
                  for (int i = 0; i < 5000 && peak.load() < want.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  // Keeps the place occupied a little longer once the full width is reached, so
                  // that a run started beyond the limit would overlap and push the peak above 3.
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  // Counted down before the throw, since the line would otherwise be skipped for
                  // "boom" and the running number would stay too high for the papers after it.
                  running.fetch_sub(1);
                  if (job.id == "boom") throw std::runtime_error("stage blew up");
                }};
  std::vector<PaperJob> jobs;
  for (int i = 0; i < 12; ++i) jobs.push_back(PaperJob{i == 3 ? "boom" : "p" + std::to_string(i), "f", {}, {}, {}});
  auto sink = paperloom_testing::recording_sink();
  auto counts = run_batch(sink, jobs, ReprocessOptions{}, 3, false, lib.root(), 9, std::nullopt, t);
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(counts.failures, 1u);  // the retry failed as badly, so the first run counts
  ASSERT_EQ(counts.failure_details.size(), 1u);
  EXPECT_EQ(counts.failure_details[0].paper_id, "boom");
  EXPECT_EQ(counts.failure_details[0].step, "paper run failed");
  EXPECT_NE(counts.failure_details[0].error.find("stage blew up"), std::string::npos);
  auto done = sink->payloads(kProgressEvent);
  // The scripted runs emit nothing and no rebuild was asked for, which leaves the final event
  // alone. Its 12 includes the paper that failed.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["completed"], 12);

  peak = 0;
  // The run function holds these by reference, so the new values apply to the same tuning. With
  // want left at 3, a single worker would sit out the full 5 s in every run.
  want = 1;
  // A requested width of 0 has to run the jobs one at a time rather than start no worker.
  run_batch(events::null_sink(), jobs, ReprocessOptions{}, 0, false, lib.root(), 10, std::nullopt, t);
  EXPECT_EQ(peak.load(), 1);
}

}  // namespace
}  // namespace paperloom_core::pipeline

namespace paperloom_core::pipeline {
namespace {

TEST_F(PipelineRun, RedownloadRepairsABrokenPdfAndRestoresItOnFailure) {
  fs::path dir = paper(kIdA, "arxiv_id: \"2401.00004\"\ntitle: \"T\"\n");
  fs::path target = dir / (std::string(kIdA) + ".pdf");
  // The header looks like a PDF but the body is cut off, so the file has to be judged by whether
  // it can be read, not by its first bytes.
  write_file(target, "%PDF-1.4 truncated");
  paperloom_testing::pdf::Layout layout;
  layout.pages.push_back(paperloom_testing::pdf::text_page({"Fresh"}));
  // Written to the library root and not to the paper's folder, so it is neither taken for the
  // paper's PDF nor seen when the backups are counted.
  fs::path fresh = paperloom_testing::pdf::write_pdf(lib.root() / "fresh.pdf", layout);

  arxiv.respond("GET", "/pdf/2401.00004.pdf", {404, "gone", "text/plain"});
  auto failed = redownload::maybe_redownload(kIdA, dir, target.string(), std::string("2401.00004"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with("PDF missing or unreadable; re-downloading it from "));
  EXPECT_EQ(read_file(target), "%PDF-1.4 truncated");  // put back

  arxiv.respond("GET", "/pdf/2401.00004.pdf", {200, read_file(fresh), "application/pdf"});
  auto ok = redownload::maybe_redownload(kIdA, dir, target.string(), std::string("2401.00004"));
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(*ok, target);
  EXPECT_EQ(read_file(target), read_file(fresh));
  // One backup is left, not two: the failed attempt moved its copy back into place, and the
  // successful one keeps the broken file beside the new PDF.
  std::size_t backups = 0;
  for (auto& e : fs::directory_iterator(dir)) backups += e.path().filename().string().find(".corrupt-") != std::string::npos;
  EXPECT_EQ(backups, 1u);
  // A paper without an arXiv id is never touched.
  EXPECT_FALSE(*redownload::maybe_redownload(kIdB, dir, std::nullopt, std::nullopt));
}

TEST_F(PipelineRun, ASymlinkedSourceFolderIsNeitherReadNorFollowed) {
  fs::path dir = paper(kIdA, "title: \"T\"\n");
  fs::path elsewhere = lib.root() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link leads to a bibliography that would yield entries if it were read, so a count of 0
  // shows that the link was not followed.
  write_file(elsewhere / "refs.bib", testdata("bbl/refs.bib"));
  fs::create_directory_symlink(elsewhere, dir / "source");
  ReprocessOptions o;
  o.references = true;
  auto r = run(o, std::vector<std::string>{kIdA}, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->counts.bib_entries_parsed, 0u);
  // The folder behind the link must also come through untouched; removing or replacing the source
  // folder must not reach through to it.
  EXPECT_TRUE(fs::exists(elsewhere / "refs.bib"));
}

}  // namespace
}  // namespace paperloom_core::pipeline
