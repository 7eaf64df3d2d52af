/*
 * Exercises the paper queries against an index opened on a temporary library, new for each test
 * that needs one. Papers go in through the ordinary upsert, and raw SQL then sets the columns or
 * texts a test must control exactly. Listing is checked in two forms, as rows and as JSON text,
 * which must agree. The last test needs no index and covers how a filter is read from JSON, with
 * the exact error messages.
 */
#include "core/db/papers.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "core/db/index.h"
#include "core/db/papers_json.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::db::papers {
namespace {

using paperloom_testing::TempLibrary;
using testing::count;
using testing::must_open;
using testing::must_upsert;
using testing::paper;
using testing::rows;
using Rows = std::vector<std::vector<std::string>>;

class PapersTest : public ::testing::Test {
 protected:
  TempLibrary lib;
  // Declared after lib on purpose: members are built in this order and destroyed in reverse, so
  // the connection is gone before the folder under it.
  IndexConnection conn = must_open(lib.root());

  // Papers p0..p(n-1); p(i) first indexed at time i, so p(n-1) is the newest.
  void seed(int n) {
    for (int i = 0; i < n; ++i) {
      auto p = paper("p" + std::to_string(i), "Paper number " + std::to_string(i), {"Ada Lovelace", "G. Hopper"});
      // Years cycle through 2000, 2001 and 2002, while tags alternate between even and odd. p5
      // therefore gets 2002 and odd, and p4 gets 2001 and even.
      p.year = 2000 + (i % 3);
      p.tags = {i % 2 ? "odd" : "even", "all"};
      must_upsert(conn, std::move(p));
      // The upsert stamps imported_at with the current time, and papers written within one
      // millisecond would tie. Overwriting it makes the order of the list predictable.
      testing::exec(conn, "UPDATE papers SET imported_at = " + std::to_string(i) + " WHERE id = 'p" +
                              std::to_string(i) + "'");
    }
  }
  std::vector<std::string> ids(const Result<std::vector<PaperRow>>& r) {
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failed list yields no ids but is still recorded, so a test expecting an empty list does not
    // pass on an error.
    EXPECT_THAT(r, IsOk());
    std::vector<std::string> out;
    if (r) {
      for (const auto& p : *r) out.push_back(p.id);
    }
    return out;
  }
};

TEST_F(PapersTest, ListPagesNewestFirstWithClampedSizes) {
  seed(45);
  // A page size of 0 is raised to 1, which leaves the newest paper alone.
  EXPECT_EQ(ids(list(conn, {}, 0, 0)), (std::vector<std::string>{"p44"}));
  EXPECT_EQ(ids(list(conn, {}, 0, 10000)).size(), 45u);
  // Pages count from 0: page 2 of size 20 skips the 40 newest, p44 to p5, and the five left make a
  // short page. Page 9 would start at 180, past the end, and is empty rather than an error.
  auto page2 = ids(list(conn, {}, 2, 20));
  EXPECT_EQ(page2, (std::vector<std::string>{"p4", "p3", "p2", "p1", "p0"}));
  EXPECT_TRUE(ids(list(conn, {}, 9, 20)).empty());
}

TEST_F(PapersTest, ListPageSizeAbove500IsCapped) {
  for (int i = 0; i < 510; ++i) must_upsert(conn, paper("q" + std::to_string(i)));
  // Only the number is compared: these papers keep their real index times, which may tie.
  EXPECT_EQ(ids(list(conn, {}, 0, 10000)).size(), 500u);
}

TEST_F(PapersTest, FiltersAreExactAndCombine) {
  seed(6);
  struct Case {
    PaperFilter filter;
    std::vector<std::string> want;
  };
  // Set fields must all match. Tag odd gives p1, p3 and p5, and year 2002 leaves only p5 of them.
  // Matching is on the whole text and its case, so ODD and the bare surname find nothing.
  std::vector<Case> cases = {
      {{"odd", std::nullopt, std::nullopt}, {"p5", "p3", "p1"}},
      {{"odd", std::nullopt, 2002}, {"p5"}},
      {{"ODD", std::nullopt, std::nullopt}, {}},
      {{"", std::nullopt, std::nullopt}, {}},
      {{std::nullopt, "Ada Lovelace", 2000}, {"p3", "p0"}},
      {{std::nullopt, "Lovelace", std::nullopt}, {}},
      {{std::nullopt, std::nullopt, 2001}, {"p4", "p1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(list(conn, c.filter, 0, 50)), c.want);
}

TEST_F(PapersTest, ListRowsCarryAuthorsInOrderAndTags) {
  seed(1);
  must_upsert(conn, paper("bare"));
  // With imported_at cleared and no added_at given, the row has no date to fall back on, which is
  // what makes addedAt null below.
  testing::exec(conn, "UPDATE papers SET imported_at = NULL WHERE id = 'bare'");
  auto r = list(conn, {}, 0, 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].authors, (std::vector<std::string>{"Ada Lovelace", "G. Hopper"}));
  auto tags = (*r)[0].tags;
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"all", "even"}));
  // No imported_at sorts last; empty lists are arrays, absent values null.
  EXPECT_EQ((*r)[1].id, "bare");
  // Compared as text, not as parsed JSON, so that key order and the presence of every null are
  // checked too.
  EXPECT_EQ(to_json((*r)[1]).dump(),
            R"({"id":"bare","folderPath":"/lib/bare","pdfPath":null,"arxivId":null,"openreviewId":null,"doi":null,)"
            R"("title":null,"year":null,"published":null,"primaryCategory":null,"venue":null,"venueId":null,)"
            R"("authors":[],"tags":[],"mainAttachmentKind":null,"addedAt":null})");
}

// The list command's text is the list itself: every page, filter and value the
// general path writes, parsed back equal, with the awkward texts included.
TEST_F(PapersTest, ListJsonIsTheListAsText) {
  seed(7);
  auto odd = paper("odd", "Quote \" back\\slash \x01 tab\t new\nline \xF0\x9F\x93\x84 \xE2\x80\xA8",
                   {"Jan Knull", "Zoë \"Z\" Ng"});
  odd.tags = {"a/b", "ünï"};
  odd.year = -12;
  must_upsert(conn, std::move(odd));
  must_upsert(conn, paper("bare"));
  // Gives the two dates different roles: the missing imported_at decides the place in the list,
  // while added_at is the value shown.
  testing::exec(conn, "UPDATE papers SET imported_at = NULL, added_at = 1700000000123 WHERE id = 'bare'");
  struct Case {
    PaperFilter filter;
    std::uint32_t page, size;
    std::optional<std::string> after;
  };
  // No expected ids are needed, as list itself supplies the answer. The tag odd selects p1, p3 and
  // p5 but not the paper whose id is odd, which has other tags. Page 9 starts far beyond the nine
  // papers and covers the empty list.
  const Case cases[] = {
      {{}, 0, 50, std::nullopt},           {{}, 1, 3, std::nullopt},         {{}, 0, 3, "p3"},
      {{"odd", std::nullopt, std::nullopt}, 0, 50, std::nullopt},          {{}, 0, 0, std::nullopt},
      {{std::nullopt, "Ada Lovelace", 2001}, 0, 50, std::nullopt},         {{}, 9, 50, std::nullopt},
  };
  for (const auto& c : cases) {
    auto rows = list(conn, c.filter, c.page, c.size, c.after);
    auto text = list_json(conn, c.filter, c.page, c.size, c.after);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(text) << text.error().display();
    // Starts as an array so that an empty page is compared with [] and not with null.
    Json want = Json::array();
    for (const auto& r : *rows) want.push_back(to_json(r));
    EXPECT_EQ(Json::parse(*text), want) << *text;
  }
  // An id the index no longer holds fails the same way.
  auto gone = list_json(conn, {}, 0, 3, std::string("nope"));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().display().find(kListMoved), std::string::npos) << gone.error().display();

  // Text that is not UTF-8 takes the general path, with its replacement characters.
  testing::exec(conn, "UPDATE papers SET title = CAST(X'41FF42' AS TEXT) WHERE id = 'p0'");
  auto text = list_json(conn, {}, 0, 50, std::nullopt);
  ASSERT_TRUE(text);
  const Json parsed = Json::parse(*text);
  auto p0 = std::find_if(parsed.begin(), parsed.end(), [](const Json& r) { return r["id"] == "p0"; });
  ASSERT_NE(p0, parsed.end());
  // The literal is split because a hex escape takes every hex digit after it, and the B would be
  // read as part of \xBD. The single byte FF becomes one replacement character.
  EXPECT_EQ((*p0)["title"], "A\xEF\xBF\xBD" "B");
}

TEST_F(PapersTest, GetGivesTheFullPaperOrNothing) {
  auto p = paper("x1", "Full", {"B", "Ann Author", "Zed Zulu"});
  p.abstract = "Short abstract";
  p.categories = {"cs.LG", "cs.LG", "stat.ML"};
  p.links = {"other"};
  p.venue = "Venue";
  must_upsert(conn, std::move(p));
  auto got = get(conn, "x1");
  ASSERT_THAT(got, IsOk());
  ASSERT_TRUE(got->has_value());
  const PaperFull& f = **got;
  EXPECT_EQ(f.authors, (std::vector<std::string>{"Ann Author", "Zed Zulu"}));  // "B" is too short to be a name
  // The repeated cs.LG is stored once, as the insert ignores a row that is already there.
  EXPECT_EQ(f.categories.size(), 2u);
  auto j = to_json(f);
  EXPECT_EQ(j["abstract_"], "Short abstract");
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ((--j.end()).key(), "links");
  // A missing paper is a successful result holding no value, so success and emptiness are checked
  // separately.
  auto none = get(conn, "missing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(PapersTest, LightListsForMatching) {
  must_upsert(conn, paper("a", "Has a title"));
  must_upsert(conn, paper("b"));
  auto b = paper("c", "");
  b.doi = "10.1/x";
  must_upsert(conn, std::move(b));
  testing::exec(conn, "UPDATE papers SET title = '' WHERE id = 'c'");
  auto titles = list_id_title(conn);
  ASSERT_TRUE(titles);
  EXPECT_EQ(*titles, (std::vector<std::pair<std::string, std::string>>{{"a", "Has a title"}}));
  auto keys = list_match_keys(conn);
  ASSERT_TRUE(keys);
  // Match keys cover all three papers, including the two that list_id_title leaves out.
  EXPECT_EQ(keys->size(), 3u);
}

// A paper known by its DOI only has no attachment list and so no synced
// arrival date: the list answers the time it first entered the index instead.
TEST_F(PapersTest, ListedArrivalIsTheFirstIndexingWithoutAnAttachmentDate) {
  must_upsert(conn, paper("doi-only"));
  auto dated = paper("dated");
  dated.added_at = 1700000000123;
  must_upsert(conn, std::move(dated));
  auto unreadable = paper("unreadable");
  unreadable.added_at = 0;
  must_upsert(conn, std::move(unreadable));
  // The index time comes from the clock during the upsert, so the test reads it back instead of
  // predicting it.
  const auto indexed = rows(conn, "SELECT imported_at FROM papers WHERE id = 'doi-only'");
  ASSERT_EQ(indexed.size(), 1u);
  // An added_at of 0 counts as a date and is answered as 0; only an absent one falls back to the
  // index time.
  const std::map<std::string, std::optional<std::int64_t>> want = {
      {"doi-only", std::stoll(indexed[0][0])}, {"dated", 1700000000123}, {"unreadable", 0}};
  auto listed = list(conn, {}, 0, 10);
  ASSERT_TRUE(listed);
  auto text = list_json(conn, {}, 0, 10, std::nullopt);
  ASSERT_TRUE(text);
  // Keyed by id because the three papers may share an index time, which leaves their order open.
  std::map<std::string, std::optional<std::int64_t>> got, got_text;
  for (const auto& r : *listed) got[r.id] = r.added_at;
  for (const auto& r : Json::parse(*text)) got_text[r["id"].get<std::string>()] = r["addedAt"].get<std::int64_t>();
  EXPECT_EQ(got, want);
  EXPECT_EQ(got_text, want);
}

TEST_F(PapersTest, AddedAtHelpers) {
  must_upsert(conn, paper("a"));
  auto b = paper("b");
  b.added_at = 99;
  must_upsert(conn, std::move(b));
  auto missing = ids_missing_added_at(conn);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (std::vector<std::string>{"a"}));
  // b already had 99 and ends with 6: setting a date overwrites, it does not only fill gaps.
  ASSERT_TRUE(set_added_at(conn, {{"a", 5}, {"b", 6}}));
  EXPECT_EQ(rows(conn, "SELECT id, added_at FROM papers ORDER BY id"), (Rows{{"a", "5"}, {"b", "6"}}));
}

TEST(PaperFilterJson, ReadsObjectsAndSequences) {
  using nlohmann::ordered_json;
  auto obj = read_filter(ordered_json::parse(R"({"tag":"t","year":2023,"other":1})"));
  ASSERT_THAT(obj, IsOk());
  // An array is read by position, with null leaving the author unset. In the object form above,
  // the unknown key other is ignored.
  auto seq = read_filter(ordered_json::parse(R"(["t",null,2023])"));
  ASSERT_THAT(seq, IsOk());
  EXPECT_EQ(seq->tag, obj->tag);
  EXPECT_EQ(seq->year, obj->year);
  EXPECT_FALSE(seq->author);
  struct Bad {
    const char* text;
    const char* message;
  };
  // Three fields allow at most three elements, and 3000000000 is a whole number but above the i32
  // maximum of 2147483647. Numbers are not rounded, and text is not converted to a number.
  for (const Bad& b : std::vector<Bad>{
           {R"(["t",null,2023,1])", "invalid length 4, expected fewer elements in array"},
           {R"({"year":2023.5})", "invalid type: floating point `2023.5`, expected i32"},
           {R"({"year":"2023"})", "invalid type: string \"2023\", expected i32"},
           {R"({"year":3000000000})", "invalid value: integer `3000000000`, expected i32"},
           {R"({"tag":5})", "invalid type: integer `5`, expected a string"},
       }) {
    auto r = read_filter(ordered_json::parse(b.text));
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().display(), b.message) << b.text;
  }
  // Read from raw text because parsing into a JSON value first would merge the two tag keys,
  // leaving no duplicate to report.
  auto dup = json::read_text<PaperFilter>(R"({"tag":"a","tag":"b"})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().message.starts_with("duplicate field `tag`"));
}

}  // namespace
}  // namespace paperloom_core::db::papers
