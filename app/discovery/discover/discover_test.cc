/*
 * Checks paper discovery from the merge rules up to whole runs. The fusion tests feed hand-made
 * lists to fuse_hits and compare keys, scores, order and filled gaps; the library tests write
 * papers to a temporary index and ask which hits it knows. The run tests call discover with a
 * scripted search function in place of the real ones, record what was asked, and read the task
 * registry for status and progress. The last test leaves that function out, so the real searches
 * run against a fake HTTP server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/alphaxiv/search_papers.h"
#include "app/discovery/discover/fusion.h"
#include "app/discovery/discover/library_index.h"
#include "app/discovery/discover/run.h"
#include "core/db/test_util.h"
#include "core/json/read.h"
#include "core/net/endpoints.h"
#include "core/tasks.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::discover {
namespace {

using paperloom_core::Error;
using paperloom_core::search::PatentInfo;
using ::testing::ElementsAre;

// The default source and value reach the fusion key only when a hit has no patent, DOI, arXiv id
// or title words, so most tests can leave them out.
SearchHit hit(std::string title, std::optional<std::string> doi = std::nullopt,
              std::optional<std::string> arxiv = std::nullopt, std::string source = "s", std::string value = "v") {
  SearchHit h;
  h.title = std::move(title);
  h.doi = std::move(doi);
  h.arxiv_id = std::move(arxiv);
  h.source = std::move(source);
  h.value = std::move(value);
  return h;
}

// Builds the outcome of a search that succeeded: the error stays empty, since fuse_hits skips a
// list that has one.
TaggedList list(std::string query, DiscoverSource source, std::vector<SearchHit> hits) {
  return TaggedList{std::move(query), std::move(hits), std::nullopt, source};
}

// ---- fusion ----

TEST(FusionKey, DecidesByPatentDoiArxivTitleThenSourceAndValue) {
  // This hit has a DOI and a publication number as well, so the expected key shows that the family
  // id outranks both.
  SearchHit fam = hit("x", "10.1/X");
  fam.patent = PatentInfo{"EP1A1", "123", {}, {}, {}};
  SearchHit num = hit("x");
  // The family id is present but empty, which must count as missing; otherwise unrelated patents
  // would share the key "patent:family:".
  num.patent = PatentInfo{"EP1A1", std::string(), {}, {}, {}};
  struct Case {
    SearchHit h;
    std::string key;
  } cases[] = {
      {fam, "patent:family:123"},
      {num, "patent:ep1a1"},
      {hit("T", "10.1/ABC", "2401.1V2"), "doi:10.1/abc"},
      {hit("T", "", "2401.1V2"), "arxiv:2401.1v2"},
      // arXiv's own DOI is the arXiv id: a preprint keys alike whichever catalogue found it.
      {hit("T", "10.48550/arXiv.2401.01234", "2401.01234"), "arxiv:2401.01234"},
      {hit("T", "10.48550/ARXIV.2401.01234"), "arxiv:2401.01234"},
      {hit("T", "10.48550/arxiv."), "doi:10.48550/arxiv."},
      {hit("  Deep   LEARNING\tNow ", "", ""), "title:deep learning now"},
      {hit("   ", std::nullopt, std::nullopt, "crossref", "10.9/q"), "crossref:10.9/q"},
  };
  for (const auto& c : cases) EXPECT_EQ(fusion_key(c.h), c.key) << c.h.title;
}

TEST(FuseHits, ReciprocalRanksMergeAndOrder) {
  const auto A = DiscoverSource::Arxiv;
  const auto C = DiscoverSource::Crossref;
  // One list of three distinct works.
  auto one = fuse_hits({list("q", A, {hit("a b"), hit("c d"), hit("e f")})});
  ASSERT_EQ(one.size(), 3u);
  // Positions count from zero, so the first hit scores 1/60 and the third 1/62.
  EXPECT_DOUBLE_EQ(one[0].score, 1.0 / 60);
  EXPECT_DOUBLE_EQ(one[2].score, 1.0 / 62);

  // A work second in two lists (2/61) beats one first in one list (1/60).
  auto two = fuse_hits({list("q", A, {hit("solo"), hit("both", "10.1/B")}),
                        list("q", C, {hit("other"), hit("both again", "10.1/b")})});
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].key, "doi:10.1/b");
  EXPECT_DOUBLE_EQ(two[0].score, 2.0 / 61);
  EXPECT_THAT(two[0].sources, ElementsAre(A, C));
  EXPECT_EQ(two[0].hit.title, "both");  // the first copy stays

  // The same work twice in one list counts twice but lists its source and query once.
  auto twice = fuse_hits({list("q", A, {hit("w x"), hit("y1"), hit("y2"), hit("y3"), hit("W  X")})});
  // "W  X" has the same title key as "w x" once case and spacing are folded. It stands at position
  // 4, which adds 1/64 to the 1/60 of the first copy.
  EXPECT_DOUBLE_EQ(twice[0].score, 1.0 / 60 + 1.0 / 64);
  EXPECT_EQ(twice[0].sources.size(), 1u);
  EXPECT_THAT(twice[0].matched_queries, ElementsAre("q"));

  // Repeated query texts count in the score, listed once.
  auto queries = fuse_hits({list("a", A, {hit("w x")}), list("a", C, {hit("w x")}), list("b", C, {hit("w x")})});
  EXPECT_THAT(queries[0].matched_queries, ElementsAre("a", "b"));
  // The work is first in all three lists, so the repeated query "a" still contributes its own
  // 1/60.
  EXPECT_DOUBLE_EQ(queries[0].score, 3.0 / 60);
}

TEST(FuseHits, DoiAndArxivCopiesDoNotMergeAndGapsAreFilled) {
  SearchHit with_doi = hit("Title one", "10.1/x", "2401.00001");
  SearchHit arxiv_only = hit("Title one", std::nullopt, "2401.00001");
  // Both hits hold the same arXiv id, but the DOI decides the key of the first. The keys
  // "doi:10.1/x" and "arxiv:2401.00001" differ, so two works remain.
  auto r = fuse_hits({list("q", DiscoverSource::Crossref, {with_doi}), list("q", DiscoverSource::Arxiv, {arxiv_only})});
  EXPECT_EQ(r.size(), 2u);

  SearchHit bare = hit("Same work", "10.2/y", std::nullopt, "crossref", "first");
  SearchHit rich = hit("Same work other title", "10.2/Y", "2402.2", "openalex", "second");
  rich.abstract_ = "abstract";
  rich.year = 2020;
  rich.authors = {"A. Author"};
  bare.year = 2019;
  // The order of the lists matters: the Crossref copy comes first and is kept, and the OpenAlex
  // copy can supply only what it lacks.
  auto m = fuse_hits({list("q", DiscoverSource::Crossref, {bare}), list("q", DiscoverSource::OpenAlex, {rich})});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].hit.abstract_, "abstract");
  EXPECT_EQ(m[0].hit.arxiv_id, "2402.2");
  EXPECT_EQ(m[0].hit.year, 2019);  // present already: kept
  EXPECT_THAT(m[0].hit.authors, ElementsAre("A. Author"));
  EXPECT_EQ(m[0].hit.title, "Same work");
  EXPECT_EQ(m[0].hit.value, "first");
  EXPECT_EQ(m[0].hit.source, "crossref");
}

TEST(FuseHits, APreprintFromArxivAndFromOpenAlexIsOneWork) {
  SearchHit from_arxiv = hit("Sparse Attention at Scale", std::nullopt, "2401.01234", "arxiv", "2401.01234");
  SearchHit from_openalex = hit("Sparse attention at scale", "10.48550/arXiv.2401.01234", "2401.01234", "openalex", "2401.01234");
  from_openalex.abstract_ = "We study attention.";
  auto r = fuse_hits({list("q", DiscoverSource::Arxiv, {from_arxiv}), list("q", DiscoverSource::OpenAlex, {from_openalex})});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].key, "arxiv:2401.01234");
  EXPECT_THAT(r[0].sources, ElementsAre(DiscoverSource::Arxiv, DiscoverSource::OpenAlex));
  EXPECT_EQ(r[0].hit.title, "Sparse Attention at Scale");
  // The DOI comes from the second copy, because the first had none; the title above stays that of
  // the first.
  EXPECT_EQ(r[0].hit.doi, "10.48550/arXiv.2401.01234");
  EXPECT_EQ(r[0].hit.abstract_, "We study attention.");
  EXPECT_DOUBLE_EQ(r[0].score, 2.0 / 60);
}

TEST(FuseHits, TiesGoToMoreSourcesThenNewerYearAndErrorsAddNothing) {
  SearchHit y2019 = hit("nineteen", "10.1/19");
  y2019.year = 2019;
  SearchHit y2021 = hit("twentyone", "10.1/21");
  y2021.year = 2021;
  SearchHit none = hit("no year", "10.1/00");
  TaggedList failed{"q", {}, "crossref search HTTP 500", DiscoverSource::Crossref};
  // Each hit is first in its own list, so all three tie at 1/60 with one source each and the year
  // decides. The input runs from no year to newest, so the expected order can't come from the
  // stable sort alone. A missing year counts as 0 and goes last.
  auto r = fuse_hits({list("q", DiscoverSource::Arxiv, {none}), list("r", DiscoverSource::Arxiv, {y2019}),
                      list("s", DiscoverSource::Arxiv, {y2021}), failed});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].hit.title, "twentyone");
  EXPECT_EQ(r[1].hit.title, "nineteen");
  EXPECT_EQ(r[2].hit.title, "no year");
  EXPECT_TRUE(fuse_hits({failed}).empty());
}

// ---- library match ----

TEST(NormalizeArxivId, Table) {
  // A version is cut only when digits alone follow the last "v". That keeps "solv-int/9901001"
  // whole, and "V7" becomes empty. In "2301.01234v2." the final point is removed after the version
  // check, so the "v2" stays.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  arXiv:2301.01234v3 ", "2301.01234"}, {"ARXIV:hep-th/9901001v2", "hep-th/9901001"},
      {"/2301.01234/", "2301.01234"},          {"2301.01234v", "2301.01234v"},
      {"2301.01234v2.", "2301.01234v2"},       {"V7", ""},
      {"solv-int/9901001", "solv-int/9901001"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_arxiv_id(c.in), c.out) << c.in;
}

TEST(LibraryIndexTest, MatchesByIdsDoisAndLongTitlesOnARealIndex) {
  paperloom_testing::TempLibrary lib;
  namespace dbt = paperloom_core::db::testing;
  auto conn = dbt::must_open(lib.root());
  // The id column holds an underscore where the arXiv id has a slash. No arxiv_id is set here, so
  // the match below depends on the id being turned back into "hep-th/9901001".
  auto old_style = dbt::paper("arxiv:hep-th_9901001");
  dbt::must_upsert(conn, old_style);
  auto doi = dbt::paper("p-doi");
  // The trailing ".)." is stripped and the case folded, which leaves "10.5555/abc" as the stored
  // key.
  doi.doi = "10.5555/ABC.).";
  dbt::must_upsert(conn, doi);
  dbt::must_upsert(conn, dbt::paper("doi:10.7/Z"));
  dbt::must_upsert(conn, dbt::paper("p-title", "Attention Is All You Need, Really!"));
  dbt::must_upsert(conn, dbt::paper("p-short", "Transformers"));
  auto ax = dbt::paper("p-ax");
  ax.arxiv_id = "2401.00001v2";
  dbt::must_upsert(conn, ax);

  const auto index = load_library_index(lib.root());
  // Its title is that of a held paper, so the expected false shows that a patent is not matched by
  // title.
  SearchHit patent = hit("attention is all you need really");
  patent.patent = PatentInfo{"EP1", std::nullopt, {}, {}, {}};
  struct Case {
    SearchHit h;
    bool known;
  } cases[] = {
      {hit("x", std::nullopt, "hep-th/9901001v1"), true},
      {hit("x", "10.5555/abc"), true},
      {hit("x", "10.7/z."), true},
      {hit("x", std::nullopt, "arXiv:2401.00001"), true},
      {hit("attention is ALL you need... really", "10.0/other", "9999.9"), true},  // falls through to the title
      {patent, false},
      {hit("TRANSFORMERS"), false},  // one word: never matched by title
      {hit("x", "10.5555/abd"), false},
  };
  // The DOI is in the failure message because several cases share the title "x".
  for (const auto& c : cases) EXPECT_EQ(index.is_known(c.h), c.known) << c.h.title << " " << c.h.doi.value_or("");
}

TEST(LibraryIndexTest, NoLibraryKnowsNothingAndMakesNoDataFolder) {
  paperloom_testing::TempDir dir;
  // The folder check comes after the load, since it is the load that must not create anything.
  EXPECT_TRUE(load_library_index(dir.path()).empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".paperloom"));
}

// ---- the run ----

struct DiscoverRun : ::testing::Test {
  std::shared_ptr<paperloom_testing::RecordingSink> sink = std::make_shared<paperloom_testing::RecordingSink>();
  // Guards calls, because searches of one run can be on several threads at once.
  std::mutex mu;
  std::vector<std::string> calls;  // "source:query:limit:root"

  // Wraps a scripted answer in the signature discover expects and notes each call first. The
  // returned function holds this fixture by pointer, so it must not outlive the test.
  SearchFn recording(std::function<Result<std::vector<SearchHit>>(DiscoverSource, const std::string&)> answer) {
    return [this, answer](DiscoverSource s, const std::string& q, const std::optional<std::string>& root,
                          std::uint32_t limit) {
      {
        // The lock covers the note alone and is released before the answer runs. Were it held
        // longer, a slow answer would block the others and the concurrency test could never see
        // three at once.
        std::lock_guard lock(mu);
        calls.push_back(fmt::format("{}:{}:{}:{}", source_name(s), q, limit, root.value_or("-")));
      }
      return answer(s, q);
    };
  }
  // Gives the first task of this kind in the order snapshots() lists them, or nothing when there
  // is none.
  static std::optional<paperloom_core::tasks::TaskSnapshot> last_discover_task() {
    for (const auto& t : paperloom_core::tasks::snapshots()) {
      if (t.kind == "discover") return t;
    }
    return std::nullopt;
  }
};

TEST_F(DiscoverRun, BlankQueriesAnswerAtOnceWithoutATask) {
  // Tasks of earlier tests in the same process may still be listed, so the count is compared with
  // this one and not with zero.
  const auto before = paperloom_core::tasks::snapshots().size();
  DiscoverArgs args{{"  ", ""}, {DiscoverSource::Arxiv}, 25, std::nullopt, std::nullopt};
  auto r = discover(args, sink, recording([](auto, auto&) { return std::vector<SearchHit>{}; }));
  EXPECT_TRUE(r.queries.empty());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(paperloom_core::tasks::snapshots().size(), before);
}

TEST_F(DiscoverRun, PairsLimitsRepeatsAndTheTask) {
  struct Case {
    // The limit is clamped to 1 through 50 before a search sees it: 0 becomes 1, 500 becomes 50
    // and 25 passes unchanged.
    std::uint32_t limit, asked;
  } limits[] = {{0, 1}, {500, 50}, {25, 25}};
  for (auto c : limits) {
    calls.clear();
    // The padded " a " must arrive trimmed, and the second Arxiv must be dropped. Two queries
    // times two distinct sources give four jobs, the number the task's progress shows below.
    DiscoverArgs args{{" a ", "b"}, {DiscoverSource::Arxiv, DiscoverSource::Arxiv, DiscoverSource::Crossref},
                      c.limit, std::string(), 1u};
    auto r = discover(args, sink, recording([](auto, auto&) { return std::vector<SearchHit>{}; }));
    EXPECT_THAT(r.queries, ElementsAre("a", "b"));
    // Query-major, one at a time in job order with a concurrency of 1; an empty root is none.
    EXPECT_THAT(calls, ElementsAre(fmt::format("arxiv:a:{}:-", c.asked), fmt::format("crossref:a:{}:-", c.asked),
                                   fmt::format("arxiv:b:{}:-", c.asked), fmt::format("crossref:b:{}:-", c.asked)));
  }
  auto task = last_discover_task();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->label, "Discovering papers (2 queries, 2 sources)");
  EXPECT_EQ(task->status, paperloom_core::tasks::TaskStatus::Done);
  ASSERT_TRUE(task->meta);
  EXPECT_EQ(task->meta->source_count, 2u);
  // The root was an empty string, which the task must treat as having no root.
  EXPECT_FALSE(task->root_path);
  EXPECT_EQ(task->progress->completed, 4u);
  EXPECT_EQ(task_label(1, 1), "Discovering papers (1 query, 1 source)");
}

TEST_F(DiscoverRun, FailuresAndThrowsAreReportedPerSourceAndKnownPapersGoLast) {
  paperloom_testing::TempLibrary lib;
  namespace dbt = paperloom_core::db::testing;
  auto conn = dbt::must_open(lib.root());
  auto held = dbt::paper("p1");
  held.doi = "10.1/held";
  dbt::must_upsert(conn, held);

  DiscoverArgs args{{"q1", "q2"},
                    {DiscoverSource::Arxiv, DiscoverSource::Crossref, DiscoverSource::Epo},
                    10, lib.root().string(), std::nullopt};
  // The three sources cover the three ways a search can end: with hits, with an error value, and
  // with an exception.
  auto r = discover(args, sink, recording([](DiscoverSource s, const std::string& q) -> Result<std::vector<SearchHit>> {
    if (s == DiscoverSource::Crossref) return std::unexpected(Error::msg("crossref failed for " + q));
    if (s == DiscoverSource::Epo) throw std::runtime_error("boom");
    // The held work is first for both queries and scores 2/60, while each new work scores 1/61. By
    // score alone the held work would lead, so its last place below comes from being in the
    // library.
    return std::vector<SearchHit>{hit("held work", "10.1/HELD"), hit("new work " + q, "10.1/" + q)};
  }));
  ASSERT_EQ(r.papers.size(), 3u);
  EXPECT_EQ(r.known_count, 1u);
  EXPECT_TRUE(r.papers.back().in_library);
  EXPECT_EQ(r.papers.back().key, "doi:10.1/held");
  EXPECT_FALSE(r.papers[0].in_library);
  EXPECT_THAT(r.sources, ElementsAre(DiscoverSource::Arxiv));
  ASSERT_EQ(r.source_errors.size(), 2u);
  EXPECT_EQ(r.source_errors[0].source, DiscoverSource::Crossref);
  // Crossref failed for q1 and for q2, yet it is reported once, with the message of the first
  // query.
  EXPECT_EQ(r.source_errors[0].message, "crossref failed for q1");
  // A search that ended abnormally is that source's failure, not silence.
  EXPECT_EQ(r.source_errors[1].source, DiscoverSource::Epo);
  EXPECT_THAT(r.source_errors[1].message, ::testing::HasSubstr("epo search stopped unexpectedly"));
  EXPECT_THAT(r.source_errors[1].message, ::testing::HasSubstr("boom"));

  // The JSON uses the names of the variants table and camel-case fields, not the C++ names.
  auto j = paperloom_core::json::write(r);
  EXPECT_EQ(j["sourceErrors"][0]["source"], "crossref");
  EXPECT_EQ(j["papers"][0]["sources"][0], "arxiv");
  EXPECT_TRUE(j["papers"][0].contains("matchedQueries"));
}

TEST_F(DiscoverRun, SearchesRunTogetherUpToTheConcurrency) {
  std::atomic<int> running{0}, peak{0};
  auto slow = [&](auto, auto&) -> Result<std::vector<SearchHit>> {
    const int now = ++running;
    int p = peak.load();
    // Raises peak to now unless another thread has already stored more. A failed exchange reloads
    // p, so the loop ends as soon as the stored peak is high enough.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Each search holds its permit until three have run at once (or two seconds
    // passed), so the peak does not depend on how soon a loaded machine starts the
    // pool's threads.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (peak.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --running;
    return std::vector<SearchHit>{};
  };
  // Three queries times two sources make six jobs, twice the permitted three, so some must wait.
  DiscoverArgs args{{"a", "b", "c"}, {DiscoverSource::Arxiv, DiscoverSource::Alphaxiv}, 5, std::nullopt, 3u};
  discover(args, sink, recording(slow));
  EXPECT_EQ(calls.size(), 6u);
  // Equality checks both sides: fewer than three means the searches did not overlap, more means
  // the limit was not kept.
  EXPECT_EQ(peak.load(), 3);
}

TEST_F(DiscoverRun, CancelWhileJobsWaitEndsCancelledAndWaitingJobsNeverSearch) {
  std::mutex gate_mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Reports that a search has begun, then blocks until the test releases it. The wait gives up
  // gate_mu while it sleeps, which lets the test thread read entered and later set release.
  auto holding = [&](auto, const std::string& q) -> Result<std::vector<SearchHit>> {
    std::unique_lock lock(gate_mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::vector<SearchHit>{hit("found by " + q, "10.1/" + q)};
  };
  // With a concurrency of 1, the search for "a" holds the only permit while "b" and "c" wait.
  DiscoverArgs args{{"a", "b", "c"}, {DiscoverSource::Arxiv}, 5, std::nullopt, 1u};
  std::optional<DiscoverResponse> answer;
  // discover returns when the run is over, so it needs its own thread while this one cancels.
  std::thread run([&] { answer = discover(args, sink, recording(holding)); });
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  auto task = last_discover_task();
  ASSERT_TRUE(task);
  // The cancel must come before the release. In the other order "a" could finish and "b" could
  // start before the task was cancelled.
  ASSERT_TRUE(paperloom_core::tasks::cancel(task->id));
  {
    // Set under the mutex, so the change can't fall between the waiter's check and its sleep and
    // be missed.
    std::lock_guard lock(gate_mu);
    release = true;
  }
  cv.notify_all();
  run.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(calls.size(), 1u);
  // The search already under way when the cancel came still has its hit in the answer.
  ASSERT_EQ(answer->papers.size(), 1u);
  EXPECT_EQ(answer->papers[0].hit.title, "found by a");
  auto after = paperloom_core::tasks::get(task->id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, paperloom_core::tasks::TaskStatus::Cancelled);
  // One job of three finished; the two that never searched are not counted as completed.
  EXPECT_EQ(after->progress->completed, 1u);
}

// The real searches against fake catalogues: root-bound sources give nothing
// without a root, alphaXiv answers as a disconnected account until connected.
TEST_F(DiscoverRun, RealSearchesAgainstFakes) {
  paperloom_testing::FakeHttpServer server;
  namespace ep = paperloom_core::net::endpoints;
  // Both catalogues are pointed at the same fake server, which tells them apart by path. The
  // overrides are scoped objects, so they must live as long as the searches run.
  paperloom_core::net::ScopedBase arxiv{ep::kArxivApi, server.base_url()};
  paperloom_core::net::ScopedBase crossref{ep::kCrossrefApi, server.base_url()};
  server.respond("GET", "/api/query",
                 {200, R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><id>http://arxiv.org/abs/2401.00001v1</id>
                  <title>Shared Work Title Here</title><arxiv:doi xmlns:arxiv="http://arxiv.org/schemas/atom">10.1/shared</arxiv:doi></entry></feed>)",
                  "application/atom+xml"});
  server.respond("GET", "/works", paperloom_testing::FakeHttpServer::json(
                                      R"({"message":{"items":[{"DOI":"10.1/SHARED","title":["Shared Work Title Here"]},
                                      {"DOI":"10.1/other","title":["Other"]}]}})"));
  paperloom_testing::TempLibrary lib;
  DiscoverArgs args{{"shared"}, {DiscoverSource::Arxiv, DiscoverSource::Crossref, DiscoverSource::Alphaxiv},
                    5, std::nullopt, std::nullopt};
  // No search function is passed, so the real ones are used.
  auto no_root = discover(args, sink);
  // Without a root, Crossref is not asked at all, and it is not an error either: the one error
  // below is alphaXiv's.
  EXPECT_EQ(server.count("GET", "/works"), 0u);
  EXPECT_THAT(no_root.sources, ElementsAre(DiscoverSource::Arxiv));
  ASSERT_EQ(no_root.source_errors.size(), 1u);
  EXPECT_EQ(no_root.source_errors[0].message, alphaxiv::kNotConnected);

  args.root_path = lib.root().string();
  auto with_root = discover(args, sink);
  EXPECT_EQ(server.count("GET", "/works"), 1u);
  // The DOIs differ only in case, so the arXiv hit and the first Crossref item merge and score
  // 2/60. The other Crossref item stays alone with 1/61.
  ASSERT_EQ(with_root.papers.size(), 2u);
  EXPECT_EQ(with_root.papers[0].key, "doi:10.1/shared");
  EXPECT_THAT(with_root.papers[0].sources, ElementsAre(DiscoverSource::Arxiv, DiscoverSource::Crossref));
}

}  // namespace
}  // namespace paperloom_lib::commands::discover
