/*
 * Checks the co-citation recommendations from the inside out: the ranking of outside works, the
 * readers that pull titles and identifiers out of an OpenAlex record, the index query, and the
 * command that joins them. The fixture fills a temporary library's index through its own
 * connection and, where needed, puts openalex.json sidecars in the paper folders. The command is
 * then given only the library's root path and the seed ids, so index rows and sidecars must be in
 * place before it is called.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/commands/command_test_util.h"
#include "app/commands/recommendations/rows.h"
#include "core/db/connections.h"
#include "core/db/sqlite.h"
#include "core/db/test_util.h"
#include "core/json/read.h"
#include "testing/fixtures.h"

namespace paperloom_lib::commands::recommendations {
namespace {

namespace dbt = paperloom_core::db::testing;
namespace cx = paperloom_core::db::connections;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The citing papers become a set, so a repeated id counts once towards a work's strength.
AggRow agg(std::string canon, std::vector<std::string> citing, std::optional<std::int32_t> year = std::nullopt) {
  AggRow r;
  r.canon = std::move(canon);
  r.kind = "doi";
  r.year = year;
  r.citing = {citing.begin(), citing.end()};
  return r;
}

std::vector<std::string> canons(const std::vector<AggRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.canon);
  return out;
}

// Takes the result without checking it, so the text has to be valid JSON.
Json parse(std::string_view t) { return *paperloom_core::json::parse_value(t); }

TEST(MmrOrder, DiversifiesTiesAndLimits) {
  // The works a and b have the same citing papers and tie, and the canon decides, although b was
  // passed first. Being a copy of a does not put b behind c, which has a single citing paper.
  auto order = mmr_order({agg("doi:b", {"p1", "p2"}), agg("doi:a", {"p1", "p2"}), agg("doi:c", {"p3"})}, 10);
  EXPECT_THAT(canons(order), ElementsAre("doi:a", "doi:b", "doi:c"));
  EXPECT_EQ(mmr_order({agg("doi:b", {"p1"}), agg("doi:a", {"p2"}), agg("doi:c", {"p3"})}, 2).size(), 2u);
  EXPECT_TRUE(mmr_order({agg("doi:a", {"p1"})}, 0).empty());
  EXPECT_TRUE(mmr_order({}, 5).empty());
  // Diversity: a work cited by other seeds beats a near-copy of the first pick.
  auto diverse = mmr_order({agg("doi:x", {"s1", "s2", "s3"}), agg("doi:y", {"s1", "s2", "s3"}), agg("doi:z", {"s4", "s5"})}, 3);
  // Once x is taken, y repeats all three of its citing papers, so z goes first with only two.
  EXPECT_THAT(canons(diverse), ElementsAre("doi:x", "doi:z", "doi:y"));
  // Newer works get the recency share.
  auto recent = mmr_order({agg("doi:old", {"s1"}, 2001), agg("doi:new", {"s2"}, 2021)}, 2);
  EXPECT_EQ(recent[0].canon, "doi:new");
}

TEST(WorkReaders, TitlesValuesAndCanons) {
  // A title that is present but null counts as no title; display_name is used only where the title
  // key is absent.
  EXPECT_FALSE(work_title(parse(R"({"title":null,"display_name":"X"})")));
  EXPECT_EQ(work_title(parse(R"({"display_name":"X"})")), "X");
  EXPECT_FALSE(work_title(parse(R"({"title":5})")));
  struct Case {
    const char* in;
    const char* out;
  } values[] = {{"doi:10.1000/ABC", "10.1000/ABC"}, {"openalex:W1", "W1"}, {"arxiv:2301.01234", "2301.01234"},
                {"DOI:10.1234/x", "DOI:10.1234/x"},       {"title:x", "title:x"}};
  // Only the exact lower-case prefixes of known kinds are cut off, so "DOI:" and "title:" values
  // come back whole.
  for (const auto& c : values) EXPECT_EQ(canonical_value(c.in), c.out);
  EXPECT_TRUE(work_canons(parse("{}")).empty());
  auto keys = work_canons(parse(R"({"doi":"https://doi.org/10.1234/ABC","locations":[
    {"landing_page_url":"https://arxiv.org/abs/2301.01234v2","pdf_url":"https://arxiv.org/pdf/2301.01234"},
    {"landing_page_url":"https://example.org/2301.99999"}]})"));
  // The abstract link with its v2 and the PDF link give the same arXiv key, which is listed once.
  // A number of the same form on another host gives none.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], cx::canonical_doi("10.1234/ABC"));
  EXPECT_EQ(keys[1], cx::canonical_arxiv("2301.01234"));
}

struct Cocitation : ::testing::Test {
  paperloom_testing::TempLibrary lib;
  // Declared after lib, because opening the index needs the library's root.
  paperloom_core::db::IndexConnection conn = dbt::must_open(lib.root());

  // The folder lies inside the library, which the command requires before it reads a sidecar from
  // it.
  void seed(const std::string& id) {
    auto p = dbt::paper(id);
    p.folder_path = lib.paper_dir(id).string();
    dbt::must_upsert(conn, p);
  }
  // Takes the edges by value because it fills in the source id that out leaves empty.
  void cites(const std::string& src, std::vector<cx::ConnectionEdge> edges) {
    for (auto& e : edges) e.src_paper_id = src;
    auto r = conn.call([&](paperloom_core::db::Db& db) { return cx::replace_for_paper_sync(db, src, cx::kSourceRefs, edges); });
    ASSERT_TRUE(r) << r.error().display();
  }
  // The empty third field means that the cited work is not a paper of the library; an edge that
  // names a paper there is left out of the recommendations.
  static cx::ConnectionEdge out(std::string canon, std::optional<std::string> label = std::nullopt,
                                std::optional<std::int32_t> year = std::nullopt) {
    return {"", std::move(canon), std::nullopt, std::string(cx::kSourceRefs), "doi", std::move(label), year};
  }
  Result<Json> call(const std::string& seeds_json, int limit = 20) {
    // Dumping the root as JSON quotes and escapes it. The doubled braces are fmt's way of writing
    // literal ones.
    return commands::testing::call("recommend_by_cocitation",
                                   parse(fmt::format(R"({{"args":{{"rootPath":{},"seedIds":{},"limit":{}}}}})",
                                                     Json(lib.root().string()).dump(), seeds_json, limit)));
  }
};

// The 899 unknown ids and s1 fill the first chunk of 900, so s2 falls in the second and the two
// rows for x have to be joined across chunks. The edge from s1 has no label or year, so both come
// from s2.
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
      EXPECT_EQ(r.label, "X label");
      EXPECT_EQ(r.year, 2019);
      EXPECT_THAT(r.citing, UnorderedElementsAre("s1", "s2"));
    } else {
      EXPECT_EQ(r.canon, "doi:10.1234/y");
    }
  }
  EXPECT_TRUE(paperloom_core::db::papers::cocited_outside_works(conn, {})->empty());
}

// Seeds are trimmed and blank ones dropped, but a repeat stays in the counts: five entries give 4.
// The strength of x is still 2, because it counts distinct citing papers.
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
  // An unreadable sidecar must not fail the command; its works just stay without title and
  // authors.
  paperloom_testing::write_file(lib.paper_dir("s3") / "openalex.json", "not json");
  auto r = call(R"(["s1", " s2 ", "s3", "s1", "  "])");
  ASSERT_TRUE(r) << commands::testing::error_text(r);
  EXPECT_EQ((*r)["seedCount"], 4);
  EXPECT_EQ((*r)["seedsWithData"], 4);
  const auto& rows = (*r)["rows"];
  ASSERT_EQ(rows.size(), 3u);
  // The sidecar writes this DOI with a capital X, so the match to the index is made on the
  // canonical form.
  EXPECT_EQ(rows[0]["canonicalId"], "doi:10.1234/x");
  EXPECT_EQ(rows[0]["strength"], 2);
  EXPECT_EQ(rows[0]["title"], "X from OpenAlex");
  EXPECT_EQ(rows[0]["year"], 2021);
  EXPECT_EQ(rows[0]["abstract_"], "Hello world");
  EXPECT_THAT(rows[0]["authors"], ElementsAre("Ada"));
  // The index's label wins over the work's title; the authors still come from the work.
  const auto& y = rows[1]["canonicalId"] == "doi:10.1234/y" ? rows[1] : rows[2];
  EXPECT_EQ(y["title"], "Y from the index");
  EXPECT_THAT(y["authors"], ElementsAre("Bo"));
  const auto& z = rows[1]["canonicalId"] == "doi:10.1234/z" ? rows[1] : rows[2];
  EXPECT_FALSE(z.contains("title"));
  EXPECT_TRUE(z["authors"].empty());

  auto one = call(R"(["s1"])", 0);
  ASSERT_TRUE(one);
  // s1 cites two works, so one row shows that a limit of 0 is raised to 1.
  EXPECT_EQ((*one)["rows"].size(), 1u);
}

TEST_F(Cocitation, BlankSeedsAnswerAtOnceAndAFolderOutsideTheLibraryIsNotRead) {
  auto none = commands::testing::call("recommend_by_cocitation", parse(R"({"args":{"rootPath":"/no/such","seedIds":[" ",""]}})"));
  // The root does not exist, so success shows that blank seeds are answered before the library is
  // opened.
  ASSERT_TRUE(none) << commands::testing::error_text(none);
  EXPECT_EQ((*none)["seedCount"], 0);
  EXPECT_TRUE((*none)["rows"].empty());

  paperloom_testing::TempDir elsewhere;
  paperloom_testing::write_file(elsewhere.path() / "openalex.json",
                                R"({"referenced_works_resolved":[{"doi":"https://doi.org/10.1234/x","title":"Leaked"}]})");
  auto p = dbt::paper("s1");
  p.folder_path = elsewhere.path().string();
  dbt::must_upsert(conn, p);
  cites("s1", {out("doi:10.1234/x")});
  auto r = call(R"(["s1"])");
  ASSERT_TRUE(r);
  // The work is still recommended from the index, but the title in the outside folder's sidecar
  // must not appear.
  EXPECT_FALSE((*r)["rows"][0].contains("title"));
}

}  // namespace
}  // namespace paperloom_lib::commands::recommendations
