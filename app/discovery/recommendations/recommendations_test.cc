/*
 * Exercises the recommendation commands from the bottom up. The first tests feed hand-made
 * candidates and JSON works to the ranking and row-building functions. The two fixtures then run
 * whole commands through the JSON call path on a temporary library with a real index, the second
 * with a fake HTTP server in OpenAlex's place. Tests on the fixtures first store papers, edges or
 * sidecars, then call a command and check the JSON it answers. Because seeds, sidecars and server
 * replies are set up separately, a test can break one of them and watch what survives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/commands/command_test_util.h"
#include "app/discovery/recommendations/rows.h"
#include "core/db/connections.h"
#include "core/db/sqlite.h"
#include "core/db/test_util.h"
#include "core/json/read.h"
#include "core/net/endpoints.h"
#include "testing/fake_http.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_lib::commands::recommendations {
namespace {

namespace dbt = paperloom_core::db::testing;
namespace cx = paperloom_core::db::connections;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// The kind is "doi" even for "openalex:" canons, so a row that reports another kind must have
// worked it out from the work or the id.
AggRow agg(std::string canon, std::vector<std::string> citing, std::optional<std::int32_t> year = std::nullopt) {
  AggRow r;
  r.canon = std::move(canon);
  r.kind = "doi";
  r.year = year;
  r.citing = {citing.begin(), citing.end()};
  return r;
}

// Reduces rows to their canonical ids, so a test can compare the order alone.
std::vector<std::string> canons(const std::vector<AggRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.canon);
  return out;
}

// For well-formed text only: the parse result is dereferenced without a check.
Json parse(std::string_view t) { return *paperloom_core::json::parse_value(t); }

// The ranking weighs strength against overlap with the rows already picked, and two cases here fix
// the balance between them. In the first, doi:b repeats the seeds of doi:a yet stays ahead of
// doi:c, which has 1 seed against 2. In the diversity case doi:z has 2 seeds against 3 and does
// overtake the repeat.
TEST(MmrOrder, DiversifiesTiesAndLimits) {
  auto order = mmr_order({agg("doi:b", {"p1", "p2"}), agg("doi:a", {"p1", "p2"}), agg("doi:c", {"p3"})}, 10);
  EXPECT_THAT(canons(order), ElementsAre("doi:a", "doi:b", "doi:c"));
  EXPECT_EQ(mmr_order({agg("doi:b", {"p1"}), agg("doi:a", {"p2"}), agg("doi:c", {"p3"})}, 2).size(), 2u);
  // mmr_order takes a limit of 0 literally; raising it to 1 is the commands' doing.
  EXPECT_TRUE(mmr_order({agg("doi:a", {"p1"})}, 0).empty());
  EXPECT_TRUE(mmr_order({}, 5).empty());
  // Diversity: a work cited by other seeds beats a near-copy of the first pick.
  auto diverse = mmr_order({agg("doi:x", {"s1", "s2", "s3"}), agg("doi:y", {"s1", "s2", "s3"}), agg("doi:z", {"s4", "s5"})}, 3);
  EXPECT_THAT(canons(diverse), ElementsAre("doi:x", "doi:z", "doi:y"));
  // Newer works get the recency share.
  auto recent = mmr_order({agg("doi:old", {"s1"}, 2001), agg("doi:new", {"s2"}, 2021)}, 2);
  EXPECT_EQ(recent[0].canon, "doi:new");
}

TEST(WorkReaders, TitlesValuesAndCanons) {
  // A "title" key that is present decides, even when it is null or not a string; "display_name" is
  // consulted only when the key is absent.
  EXPECT_FALSE(work_title(parse(R"({"title":null,"display_name":"X"})")));
  EXPECT_EQ(work_title(parse(R"({"display_name":"X"})")), "X");
  EXPECT_FALSE(work_title(parse(R"({"title":5})")));
  struct Case {
    const char* in;
    const char* out;
  } values[] = {{"doi:10.1000/ABC", "10.1000/ABC"}, {"openalex:W1", "W1"}, {"arxiv:2301.01234", "2301.01234"},
                {"DOI:10.1234/x", "DOI:10.1234/x"},       {"title:x", "title:x"}};
  // Known prefixes are matched in lower case and cut off; "DOI:" and "title:" are not among them,
  // so those texts come back whole.
  for (const auto& c : values) EXPECT_EQ(canonical_value(c.in), c.out);
  EXPECT_TRUE(work_canons(parse("{}")).empty());
  // Four links shrink to two keys: the DOI comes first, then the arXiv id that the landing page
  // and the PDF both name once "v2" is gone. The last location looks like an arXiv id but sits on
  // another host and gives no key.
  auto keys = work_canons(parse(R"({"doi":"https://doi.org/10.1234/ABC","locations":[
    {"landing_page_url":"https://arxiv.org/abs/2301.01234v2","pdf_url":"https://arxiv.org/pdf/2301.01234"},
    {"landing_page_url":"https://example.org/2301.99999"}]})"));
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], cx::canonical_doi("10.1234/ABC"));
  EXPECT_EQ(keys[1], cx::canonical_arxiv("2301.01234"));
}

// OpenAlex rows carry the identity a library import can use: the work's arXiv id
// (ids.arxiv), else its DOI, else only then the OpenAlex id.
TEST(WorkToRecommendationRow, IdentifiesByArxivThenDoiThenOpenAlex) {
  // `value` keeps the work's spelling while `canonical` is lower case, as 10.1000/ABC shows. For
  // arXiv links the query and ".pdf" go, and so does a lower-case "v" followed by digits; "V2" and
  // "version" stay in the value. A DOI that is nothing but its prefix counts as none.
  struct Case {
    const char* work;
    const char* kind;
    const char* value;
    const char* canonical;
  } cases[] = {
      {R"({"ids":{"arxiv":"https://arxiv.org/abs/2301.01234v3"},"doi":"https://doi.org/10.1/x"})", "arxiv", "2301.01234",
       "arxiv:2301.01234"},
      {R"({"ids":{"arxiv":"https://arxiv.org/pdf/2301.01234v1.pdf"}})", "arxiv", "2301.01234", "arxiv:2301.01234"},
      {R"({"ids":{"arxiv":"https://arxiv.org/abs/2301.01234V2?x"}})", "arxiv", "2301.01234V2", "arxiv:2301.01234v2"},
      {R"({"ids":{"arxiv":"https://arxiv.org/abs/2301.01234version"}})", "arxiv", "2301.01234version",
       "arxiv:2301.01234version"},
      // A link without /abs/ or /pdf/ names no id, and the DOI is then not consulted.
      {R"({"ids":{"arxiv":"2301.01234"},"doi":"https://doi.org/10.1/x"})", "openalex", "W7", "openalex:W7"},
      {R"({"ids":{"arxiv":"https://arxiv.org/abs/"}})", "openalex", "W7", "openalex:W7"},
      {R"({"doi":"https://doi.org/10.1000/ABC"})", "doi", "10.1000/ABC", "doi:10.1000/abc"},
      {R"({"doi":"https://doi.org/https://doi.org/10.1000/ABC"})", "doi", "10.1000/ABC", "doi:10.1000/abc"},
      {R"({"doi":"https://doi.org/"})", "openalex", "W7", "openalex:W7"},
      {R"({"doi":null,"ids":{"arxiv":5}})", "openalex", "W7", "openalex:W7"},
  };
  for (const auto& c : cases) {
    const Json work = parse(c.work);
    // The fallback id W7 is the same throughout, so a row that shows it proves that the work
    // offered no usable identity.
    auto row = work_to_recommendation_row("W7", agg("openalex:W7", {"s1"}), &work, 2);
    EXPECT_EQ(row.kind, c.kind) << c.work;
    EXPECT_EQ(row.value, c.value) << c.work;
    EXPECT_EQ(row.canonical_id, c.canonical) << c.work;
  }
}

// Values from the work and the candidate differ on purpose, so each expectation shows which side
// won: year 2019 from the work beats 2024 from the candidate, and "title" beats "display_name".
TEST(WorkToRecommendationRow, TakesTheWorksFieldsAndItsYearOverTheCandidates) {
  const Json work = parse(R"({"title":"T","display_name":"D","publication_year":2019,
    "authorships":[{"author":{"display_name":"Ada"}},{"author":{}},{"author":{"display_name":"Bo"}}],
    "abstract_inverted_index":{"Hello":[0],"world":[1]}})");
  auto row = work_to_recommendation_row("W7", agg("openalex:W7", {"s1", "s2"}, 2024), &work, 3);
  EXPECT_EQ(row.title, "T");
  // The second authorship has no name and is skipped, without leaving an empty entry.
  EXPECT_THAT(row.authors, ElementsAre("Ada", "Bo"));
  EXPECT_EQ(row.year, 2019);
  EXPECT_EQ(row.abstract_, "Hello world");
  // Strength is the number of citing seeds, here 2, while the seed count of 3 is passed through as
  // given.
  EXPECT_EQ(row.strength, 2u);
  EXPECT_EQ(row.seed_count, 3u);
  EXPECT_THAT(row.citing_paper_ids, UnorderedElementsAre("s1", "s2"));
  // A fractional year is no year: the candidate's stands.
  const Json fractional = parse(R"({"publication_year":2021.0})");
  EXPECT_EQ(work_to_recommendation_row("W7", agg("openalex:W7", {"s1"}, 2024), &fractional, 1).year, 2024);
  // Without a work the row still stands on the candidate: id and year are there, title, abstract
  // and authors are empty.
  auto bare = work_to_recommendation_row("W7", agg("openalex:W7", {"s1"}, 2024), nullptr, 1);
  EXPECT_EQ(bare.canonical_id, "openalex:W7");
  EXPECT_EQ(bare.value, "W7");
  EXPECT_FALSE(bare.title);
  EXPECT_FALSE(bare.abstract_);
  EXPECT_TRUE(bare.authors.empty());
  EXPECT_EQ(bare.year, 2024);
}

// The map knows W2 alone. W1 must still get its row, identified by its OpenAlex id, and the rows
// must follow the candidates given, not the map.
TEST(RowsFromWorks, LooksWorksUpByOpenAlexIdInCandidateOrder) {
  std::unordered_map<std::string, Json> works{{"W2", parse(R"({"doi":"https://doi.org/10.5/Y","title":"Two"})")}};
  auto rows = rows_from_works({agg("openalex:W2", {"s1"}), agg("openalex:W1", {"s1"})}, works, 1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].canonical_id, "doi:10.5/y");
  EXPECT_EQ(rows[0].title, "Two");
  EXPECT_EQ(rows[1].canonical_id, "openalex:W1");
}

// A temporary library with an open index, for the command that reads citations from the index.
// `lib` has to stay declared before `conn`, whose initializer uses its root.
struct Cocitation : ::testing::Test {
  paperloom_testing::TempLibrary lib;
  paperloom_core::db::IndexConnection conn = dbt::must_open(lib.root());

  // The folder lies inside the library, which the sidecar reading depends on; a test below stores
  // a folder elsewhere to show the difference.
  void seed(const std::string& id) {
    auto p = dbt::paper(id);
    p.folder_path = lib.paper_dir(id).string();
    dbt::must_upsert(conn, p);
  }
  // Stamps the source paper on every edge, so out() can leave it empty. A failed assertion here
  // ends the helper, not the test that called it.
  void cites(const std::string& src, std::vector<cx::ConnectionEdge> edges) {
    for (auto& e : edges) e.src_paper_id = src;
    auto r = conn.call([&](paperloom_core::db::Db& db) { return cx::replace_for_paper_sync(db, src, cx::kSourceRefs, edges); });
    ASSERT_TRUE(r) << r.error().display();
  }
  // An edge to a work outside the library: the target paper id stays unset. An edge that names a
  // library paper there is not to be recommended.
  static cx::ConnectionEdge out(std::string canon, std::optional<std::string> label = std::nullopt,
                                std::optional<std::int32_t> year = std::nullopt) {
    return {"", std::move(canon), std::nullopt, std::string(cx::kSourceRefs), "doi", std::move(label), year};
  }
  // Goes through the command's JSON interface. The root path is dumped as JSON so that its quotes
  // and backslashes are escaped, and `seeds_json` must already be a JSON array.
  Result<Json> call(const std::string& seeds_json, int limit = 20) {
    return commands::testing::call("recommend_by_cocitation",
                                   parse(fmt::format(R"({{"args":{{"rootPath":{},"seedIds":{},"limit":{}}}}})",
                                                     Json(lib.root().string()).dump(), seeds_json, limit)));
  }
};

// The 899 unknown ids and s1 fill the first chunk of 900, so s2 is the 901st id and the repeated
// s1 the 902nd. The row for doi:10.1234/x thus has to be merged from two queries.
TEST_F(Cocitation, QueryFoldsRowsPerWorkAcrossChunksAndSkipsLibraryTargets) {
  seed("s1");
  seed("s2");
  cites("s1", {out("doi:10.1234/x"), out("doi:10.1234/y", "Y label", 2020)});
  cites("s2", {out("doi:10.1234/x", "X label", 2019),
               {"", "doi:10.1234/in", std::string("s1"), std::string(cx::kSourceRefs), "doi", std::nullopt, std::nullopt}});
  std::vector<std::string> ids;
  for (int i = 0; i < 899; ++i) ids.push_back(fmt::format("none{}", i));
  ids.push_back("s1");
  ids.push_back("s2");  // in the second chunk of 900
  ids.push_back("s1");
  auto rows = paperloom_core::db::papers::cocited_outside_works(conn, ids);
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    if (r.canon == "doi:10.1234/x") {
      // The edge from s1 has neither label nor year, so both must be filled from the edge of s2,
      // found a chunk later.
      EXPECT_EQ(r.label, "X label");
      EXPECT_EQ(r.year, 2019);
      EXPECT_THAT(r.citing, UnorderedElementsAre("s1", "s2"));
    } else {
      EXPECT_EQ(r.canon, "doi:10.1234/y");
    }
  }
  EXPECT_TRUE(paperloom_core::db::papers::cocited_outside_works(conn, {})->empty());
}

// Covers the path from index rows to finished rows, with sidecars that differ: s1 describes two
// works, s2 has none and the one of s3 does not parse.
TEST_F(Cocitation, CommandRanksAndCompletesFromSidecars) {
  seed("s1");
  seed("s2");
  seed("s3");
  cites("s1", {out("doi:10.1234/x"), out("doi:10.1234/y", "Y from the index")});
  cites("s2", {out("doi:10.1234/x")});
  cites("s3", {out("doi:10.1234/z")});
  paperloom_testing::write_file(lib.paper_dir("s1") / "openalex.json", R"({"referenced_works_resolved":[
    {"doi":"https://doi.org/10.1234/X","title":"X from OpenAlex","publication_year":2021,
     "authorships":[{"author":{"display_name":"Ada"}}],"abstract_inverted_index":{"Hello":[0],"world":[1]}},
    {"doi":"https://doi.org/10.1234/y","title":"Y from OpenAlex","authorships":[{"author":{"display_name":"Bo"}}]}]})");
  paperloom_testing::write_file(lib.paper_dir("s3") / "openalex.json", "not json");
  // Trimming leaves s1, s2, s3 and s1 again: the blank is dropped and the repeat kept, hence a
  // seed count of 4. The strength of the first row is still 2, so the repeated seed is not counted
  // twice.
  auto r = call(R"(["s1", " s2 ", "s3", "s1", "  "])");
  ASSERT_TRUE(r) << commands::testing::error_text(r);
  EXPECT_EQ((*r)["seedCount"], 4);
  EXPECT_EQ((*r)["seedsWithData"], 4);
  const auto& rows = (*r)["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["canonicalId"], "doi:10.1234/x");
  EXPECT_EQ(rows[0]["strength"], 2);
  // The sidecar spells the DOI with a capital X and the index with a small one, so the title is
  // found only if both are compared in canonical form.
  EXPECT_EQ(rows[0]["title"], "X from OpenAlex");
  EXPECT_EQ(rows[0]["year"], 2021);
  EXPECT_EQ(rows[0]["abstract_"], "Hello world");
  EXPECT_THAT(rows[0]["authors"], ElementsAre("Ada"));
  // The index's label wins over the work's title; the authors still come from the work.
  const auto& y = rows[1]["canonicalId"] == "doi:10.1234/y" ? rows[1] : rows[2];
  EXPECT_EQ(y["title"], "Y from the index");
  EXPECT_THAT(y["authors"], ElementsAre("Bo"));
  const auto& z = rows[1]["canonicalId"] == "doi:10.1234/z" ? rows[1] : rows[2];
  // The broken sidecar of s3 costs its row the details, not the row itself, and does not fail the
  // command.
  EXPECT_FALSE(z.contains("title"));
  EXPECT_TRUE(z["authors"].empty());

  // s1 cites two outside works, so a single row shows that the command raised the limit from 0 to
  // 1.
  auto one = call(R"(["s1"])", 0);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["rows"].size(), 1u);
}

// With blank seeds even a root that does not exist gives a plain empty answer, because the command
// returns before it would need the index.
TEST_F(Cocitation, BlankSeedsAnswerAtOnceAndAFolderOutsideTheLibraryIsNotRead) {
  auto none = commands::testing::call("recommend_by_cocitation", parse(R"({"args":{"rootPath":"/no/such","seedIds":[" ",""]}})"));
  ASSERT_TRUE(none) << commands::testing::error_text(none);
  EXPECT_EQ((*none)["seedCount"], 0);
  EXPECT_TRUE((*none)["rows"].empty());

  paperloom_testing::TempDir elsewhere;
  // The DOI matches the edge stored below, so the title would appear if this folder were read.
  paperloom_testing::write_file(elsewhere.path() / "openalex.json",
                                R"({"referenced_works_resolved":[{"doi":"https://doi.org/10.1234/x","title":"Leaked"}]})");
  auto p = dbt::paper("s1");
  p.folder_path = elsewhere.path().string();
  dbt::must_upsert(conn, p);
  cites("s1", {out("doi:10.1234/x")});
  auto r = call(R"(["s1"])");
  ASSERT_TRUE(r);
  // The row itself comes from the index and stays; only the details from the outside folder are
  // missing.
  EXPECT_FALSE((*r)["rows"][0].contains("title"));
}

// The failing inputs cover the separate ways to have no id: a trailing slash leaves an empty
// segment, "W" has nothing after the letter, and the letter must be a capital W.
TEST(OpenAlexShortId, TakesTheLastSegmentOfAWorkId) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {{" https://openalex.org/W123 ", "W123"}, {"W9", "W9"},           {"https://openalex.org/W1/", std::nullopt},
               {"W", std::nullopt},                      {"T123", std::nullopt}, {"w123", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(openalex_short_id(c.in), c.out) << c.in;
}

// The OpenAlex recommendations against a fake OpenAlex, on a real library whose
// seeds carry openalex.json sidecars.
struct FromOpenAlex : ::testing::Test {
  paperloom_testing::FakeHttpServer server;
  paperloom_core::net::ScopedBase oa{paperloom_core::net::endpoints::kOpenAlexApi, server.base_url()};
  paperloom_testing::TempLibrary lib;
  paperloom_core::db::IndexConnection conn = dbt::must_open(lib.root());

  // The settings hold a recognisable key and mail address, so tests can check that both reach the
  // request and that the key stays out of the log.
  void SetUp() override {
    paperloom_testing::write_file(lib.hidden() / "settings.json",
                                  R"({"openalex":{"api_key":"SECRETKEY","polite_mailto":"me@example.org"}})");
  }
  void seed(const std::string& id, std::optional<std::string> sidecar) {
    auto p = dbt::paper(id);
    p.folder_path = lib.paper_dir(id).string();
    dbt::must_upsert(conn, p);
    if (sidecar) paperloom_testing::write_file(lib.paper_dir(id) / "openalex.json", *sidecar);
  }
  // Gives the id as a full URL, so the commands have to shorten it before they use it in a filter
  // or compare it.
  static std::string matched(const std::string& w) { return R"({"matched_id":"https://openalex.org/)" + w + R"("})"; }
  // Citing works answered per seed work, by the filter's "cites:" value.
  void citing(std::map<std::string, std::vector<paperloom_testing::FakeHttpServer::Response>> by_seed) {
    auto pages = std::make_shared<std::map<std::string, std::pair<std::size_t, std::vector<paperloom_testing::FakeHttpServer::Response>>>>();
    for (auto& [k, v] : by_seed) (*pages)[k] = {0, std::move(v)};
    server.on("GET", "/works", [pages](const paperloom_testing::FakeHttpServer::Request& req) {
      // Drops the six characters of "cites:", which leaves the short work id used as the key.
      auto it = pages->find(req.param("filter").substr(6));
      if (it == pages->end()) return paperloom_testing::FakeHttpServer::json(R"({"results":[]})");
      auto& [next, list] = it->second;
      return list[std::min(next++, list.size() - 1)];
    });
  }
  // `extra` is the inside of the args object without braces and must hold at least one field, as a
  // comma precedes it.
  Result<Json> call(const std::string& command, const std::string& extra) {
    return commands::testing::call(
        command, parse(fmt::format(R"({{"args":{{"rootPath":{},{}}}}})", Json(lib.root().string()).dump(), extra)));
  }
};

using paperloom_testing::FakeHttpServer;

// The five entries returned for W1 shrink to two candidates: W2 is the work of s2, "not a work"
// has no id and 5 is no object. W10 also comes back for W2, which gives it strength 2 and the
// first place.
TEST_F(FromOpenAlex, CitationChasingRanksWorksCitingSeveralSeedsAndNeverASeed) {
  seed("s1", matched("W1"));
  seed("s2", matched("W2"));
  seed("s3", R"({"matched_id":"https://openalex.org/"})");  // no usable work: no request
  seed("s4", "{}");
  citing({{"W1", {FakeHttpServer::json(R"({"results":[
             {"id":"https://openalex.org/W10","display_name":"Cites both","publication_year":2022,
              "ids":{"arxiv":"https://arxiv.org/abs/2201.00001v2"},"authorships":[{"author":{"display_name":"Ada"}}]},
             {"id":"https://openalex.org/W2","display_name":"A seed itself"},
             {"id":"https://openalex.org/W11","display_name":"Only one","doi":"https://doi.org/10.1234/Only"},
             {"id":"not a work"}, 5]})")}},
          {"W2", {FakeHttpServer::json(R"({"results":[{"id":"https://openalex.org/W10","display_name":"Cites both",
             "ids":{"arxiv":"https://arxiv.org/abs/2201.00001v2"}}]})")}}});
  auto r = call("recommend_by_citation_chasing", R"("seedIds":["s1","s2","s3","s4","missing"])");
  ASSERT_TRUE(r) << commands::testing::error_text(r);
  // All five requested seeds count, even the one the index does not know; the two with a usable
  // matched id count as having data.
  EXPECT_EQ((*r)["seedCount"], 5);
  EXPECT_EQ((*r)["seedsWithData"], 2);
  const auto& rows = (*r)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["canonicalId"], "arxiv:2201.00001");
  EXPECT_EQ(rows[0]["kind"], "arxiv");
  EXPECT_EQ(rows[0]["value"], "2201.00001");
  EXPECT_EQ(rows[0]["strength"], 2);
  EXPECT_EQ(rows[0]["seedCount"], 5);
  EXPECT_EQ(rows[0]["title"], "Cites both");
  EXPECT_EQ(rows[0]["year"], 2022);
  EXPECT_THAT(rows[0]["authors"], ElementsAre("Ada"));
  // These are the library's paper ids, not the OpenAlex ids of the seeds' works.
  EXPECT_THAT(rows[0]["citingPaperIds"], UnorderedElementsAre("s1", "s2"));
  EXPECT_EQ(rows[1]["canonicalId"], "doi:10.1234/only");
  EXPECT_EQ(rows[1]["kind"], "doi");
  EXPECT_EQ(rows[1]["value"], "10.1234/Only");
  // One request each for W1 and W2; the other three seeds cause none.
  ASSERT_EQ(server.count("GET", "/works"), 2u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.param("filter"), "cites:W1");
  // No perSeed is passed, so 50 is the command's default.
  EXPECT_EQ(req.param("per-page"), "50");
  EXPECT_EQ(req.param("cursor"), "*");
  EXPECT_EQ(req.param("api_key"), "SECRETKEY");
  EXPECT_EQ(req.param("mailto"), "me@example.org");
}

// With perSeed 2, W1 gives 1 work and then 2 more; the loop stops at 3 and the cut keeps W10 and
// W11. W20 arrives on a good page but is lost with its seed.
TEST_F(FromOpenAlex, CitationChasingPagesAndDropsASeedWhosePageFails) {
  seed("s1", matched("W1"));
  seed("s2", matched("W2"));
  seed("s3", matched("W3"));
  citing({// Two pages, then enough.
          {"W1", {FakeHttpServer::json(R"({"results":[{"id":"W10"}],"meta":{"next_cursor":"c2"}})"),
                  FakeHttpServer::json(R"({"results":[{"id":"W11"},{"id":"W12"}],"meta":{"next_cursor":"c3"}})")}},
          // The second page fails: the first page's work is lost too.
          {"W2", {FakeHttpServer::json(R"({"results":[{"id":"W20"}],"meta":{"next_cursor":"c2"}})"), {503, "", "text/plain"}}},
          // Malformed JSON is a failed request as well.
          {"W3", {FakeHttpServer::json("{not json")}}});
  paperloom_testing::LogCapture logs;
  auto r = call("recommend_by_citation_chasing", R"("seedIds":["s1","s2","s3"],"perSeed":2,"limit":500)");
  ASSERT_TRUE(r) << commands::testing::error_text(r);
  // All three seeds count although two of them fail, because counting comes before the requests.
  EXPECT_EQ((*r)["seedsWithData"], 3);
  std::vector<std::string> ids;
  for (const auto& row : (*r)["rows"]) ids.push_back(row["value"]);
  EXPECT_THAT(ids, UnorderedElementsAre("W10", "W11"));
  std::vector<std::string> cursors;
  for (const auto& q : server.requests()) {
    if (q.param("filter") == "cites:W1") cursors.push_back(q.param("cursor"));
  }
  // Exactly two cursors: "c3" was offered but not needed once enough works were there.
  EXPECT_THAT(cursors, ElementsAre("*", "c2"));
  // Checks the structured fields as well as the message, since an error text carrying the URL
  // would show up in a field.
  for (const auto& rec : logs.records()) {
    EXPECT_THAT(rec.message, Not(HasSubstr("SECRETKEY")));
    for (const auto& [k, v] : rec.fields) EXPECT_THAT(v, Not(HasSubstr("SECRETKEY"))) << k;
  }
  // One warning each for W2 and W3.
  EXPECT_GE(logs.count(paperloom_core::log::Level::Warn, "citing works request failed"), 2u);
}

// The root does not exist, so success with blank seeds shows that neither command opens the index
// or calls the server for them. With a real seed and no root the command has to fail.
TEST_F(FromOpenAlex, BlankSeedsAndIndexErrors) {
  auto none = commands::testing::call("recommend_by_citation_chasing",
                                      parse(R"({"args":{"rootPath":"/no/such","seedIds":[" "]}})"));
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["seedCount"], 0);
  auto related = commands::testing::call("recommend_by_related_works", parse(R"({"args":{"rootPath":"/no/such","seedIds":[""]}})"));
  ASSERT_TRUE(related);
  EXPECT_TRUE((*related)["rows"].empty());
  EXPECT_EQ(server.requests().size(), 0u);
  auto missing = commands::testing::call("recommend_by_citation_chasing", parse(R"({"args":{"seedIds":["s1"]}})"));
  EXPECT_FALSE(missing);
}

// s1 lists W50, W2, a number and W51, s2 lists W50 and W52. W2 turns out to be the work of s2 only
// after the list of s1 was read, so it has to be removed at the end, which leaves three
// candidates.
TEST_F(FromOpenAlex, RelatedWorksCountsParsedSidecarsDropsSeedsAndEnriches) {
  seed("s1", R"({"matched_id":"W1","work":{"related_works":["https://openalex.org/W50","https://openalex.org/W2",7,"W51"]},
                 "referenced_works_resolved":[{"id":"https://openalex.org/W50","title":"Known related","publication_year":2020}]})");
  seed("s2", R"({"matched_id":"W2","work":{"related_works":["W50","W52"]}})");
  seed("s3", "[]");          // parses: counts, holds nothing
  seed("s4", "not json");    // does not count
  server.respond("GET", "/works/W51", FakeHttpServer::json(R"({"id":"https://openalex.org/W51","title":"Fetched"})"));
  server.respond("GET", "/works/W52", {500, "", "text/plain"});
  auto plain = call("recommend_by_related_works", R"("seedIds":["s1","s2","s3","s4"])");
  ASSERT_TRUE(plain) << commands::testing::error_text(plain);
  // s1, s2 and the empty array of s3 count; s4 does not parse.
  EXPECT_EQ((*plain)["seedsWithData"], 3);
  const auto& rows = (*plain)["rows"];
  ASSERT_EQ(rows.size(), 3u);  // W2 is a seed's own work
  EXPECT_EQ(rows[0]["value"], "W50");
  EXPECT_EQ(rows[0]["strength"], 2);
  // W50 has its title from the resolved references of s1, without a request.
  EXPECT_EQ(rows[0]["title"], "Known related");
  EXPECT_EQ(rows[0]["year"], 2020);
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_FALSE(rows[i].contains("title"));
  // Without `enrich` nothing is fetched, even though W51 and W52 have no title and the server is
  // ready to answer.
  EXPECT_EQ(server.requests().size(), 0u);

  auto enriched = call("recommend_by_related_works", R"("seedIds":["s1","s2"],"enrich":true)");
  ASSERT_TRUE(enriched) << commands::testing::error_text(enriched);
  // Collected by id because W51 and W52 are equally strong and their order is not the point here.
  std::map<std::string, Json> by_id;
  for (const auto& row : (*enriched)["rows"]) by_id[row["value"]] = row;
  EXPECT_EQ(by_id["W51"]["title"], "Fetched");
  EXPECT_FALSE(by_id["W52"].contains("title"));  // its lookup failed: the row stays
  EXPECT_EQ(server.count("GET", "/works/W51"), 1u);
  // W50 was already described by a sidecar, so enriching must not ask for it again.
  EXPECT_EQ(server.count("GET", "/works/W50"), 0u);
}

}  // namespace
}  // namespace paperloom_lib::commands::recommendations
