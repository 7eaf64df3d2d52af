/*
 * Checks how papers are written to and removed from the index, on a real database opened in a
 * temporary library. The tests write through upsert, upsert_many, set_paper_authors and delete_,
 * then read the tables back with plain SQL, so they also depend on the table layout. To make a
 * write fail partway, they create a trigger named boom that aborts one kind of statement, and then
 * look at what is left. Batch writes are held to the same results as single ones, down to the
 * rowids of the search table.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/db/index.h"
#include "core/db/papers.h"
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

class UpsertTest : public ::testing::Test {
 protected:
  TempLibrary lib;
  // Opened on the root of lib, so it must be declared after it: members are built in this order
  // and destroyed in the reverse one, which drops the connection before the library.
  IndexConnection conn = must_open(lib.root());

  // Everything the index holds about one paper, to compare before and after.
  Rows snapshot(const std::string& id) {
    Rows out;
    // The last query has no placeholder and takes in every author profile, so a profile left over
    // from a failed write shows up too.
    for (const char* q : {"SELECT * FROM papers WHERE id = '%'", "SELECT * FROM authors WHERE paper_id = '%' ORDER BY position",
                          "SELECT * FROM tags WHERE paper_id = '%' ORDER BY tag",
                          "SELECT * FROM categories WHERE paper_id = '%' ORDER BY category",
                          "SELECT * FROM links WHERE paper_id = '%' ORDER BY link",
                          "SELECT * FROM fulltext WHERE paper_id = '%'", "SELECT * FROM papers_fts WHERE id = '%'",
                          "SELECT id, identity_tier FROM author_profiles ORDER BY id"}) {
      std::string sql = q;
      // The id goes into the SQL text as it is, so a test must use ids without a quote.
      if (auto at = sql.find('%'); at != std::string::npos) sql.replace(at, 1, id);
      for (auto& r : rows(conn, sql)) out.push_back(r);
      // The marker ends each query's rows, so a row missing from one table can't be made up for by
      // one in the next.
      out.push_back({"--"});
    }
    return out;
  }
};

TEST_F(UpsertTest, NewThenRewrittenPaperKeepsOnlyImportedAt) {
  auto p = paper("p", "First", {"Ada Lovelace"});
  p.added_at = 1234;
  p.doi = "10.1/abc";
  must_upsert(conn, p);
  auto first = rows(conn, "SELECT imported_at, updated_at, added_at FROM papers WHERE id = 'p'");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0], first[0][1]);
  EXPECT_EQ(first[0][2], "1234");
  // updated_at must come out strictly greater below, so the clock has to move on between the two
  // writes.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto q = paper("p", "Second");
  must_upsert(conn, q);
  auto second = rows(conn, "SELECT imported_at, updated_at, added_at, doi, title FROM papers WHERE id = 'p'");
  EXPECT_EQ(second[0][0], first[0][0]);
  EXPECT_GT(std::stoll(second[0][1]), std::stoll(first[0][1]));
  // The second record gave no added_at and no doi, and both stored values are gone: an upsert
  // replaces the row and doesn't merge. A NULL column comes back from rows as the text NULL.
  EXPECT_EQ(second[0][2], "NULL");
  EXPECT_EQ(second[0][3], "NULL");
  EXPECT_EQ(second[0][4], "Second");
}

TEST_F(UpsertTest, AuthorsTagsCategoriesLinksAndTheSearchRow) {
  // The blank name is skipped and doesn't use up a position, so Grace Hopper gets 1, not 2.
  // Repeated values are stored once: the tags a, b, a make two rows. The tables' primary keys
  // would refuse a plain second insert.
  auto p = paper("p", "T", {"Ada Lovelace", "   ", "Grace Hopper"});
  p.tags = {"a", "b", "a"};
  p.categories = {"x", "x"};
  p.links = {"q", "q", "r"};
  must_upsert(conn, p);
  EXPECT_EQ(rows(conn, "SELECT position, name, source FROM authors WHERE paper_id = 'p' ORDER BY position"),
            (Rows{{"0", "Ada Lovelace", "arxiv"}, {"1", "Grace Hopper", "arxiv"}}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM tags WHERE paper_id = 'p'"), 2);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM categories WHERE paper_id = 'p'"), 1);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links WHERE paper_id = 'p'"), 2);
  EXPECT_EQ(rows(conn, "SELECT authors FROM papers_fts WHERE id = 'p'"), (Rows{{"Ada Lovelace, Grace Hopper"}}));

  // Detailed inputs win over the plain names.
  p.author_inputs = {{"Alan Turing", std::nullopt, std::nullopt, authors::AuthorSource::Openalex}};
  must_upsert(conn, p);
  EXPECT_EQ(rows(conn, "SELECT position, name, source FROM authors WHERE paper_id = 'p'"),
            (Rows{{"0", "Alan Turing", "openalex"}}));
  // The name-only profiles the old rows used are gone with them.
  EXPECT_EQ(rows(conn, "SELECT display_name FROM author_profiles"), (Rows{{"Alan Turing"}}));

  // With both author lists empty the paper loses its author rows and the last profile goes, but
  // its search row stays, with an empty authors text instead of NULL.
  p.author_inputs.clear();
  p.authors.clear();
  must_upsert(conn, p);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM authors"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM author_profiles"), 0);
  EXPECT_EQ(rows(conn, "SELECT authors FROM papers_fts WHERE id = 'p'"), (Rows{{""}}));
}

TEST_F(UpsertTest, AFailingLaterStepLeavesEverythingAsBefore) {
  auto p = paper("p", "Before", {"Ada Lovelace"});
  p.tags = {"t"};
  p.fulltext = "old body";
  must_upsert(conn, p);
  auto before = snapshot("p");
  // ABORT undoes only the statement that raised it and leaves a surrounding transaction open, so
  // the equal snapshot below shows that upsert itself takes back what it had already written.
  testing::exec(conn, "CREATE TRIGGER boom BEFORE INSERT ON links BEGIN SELECT RAISE(ABORT, 'no links today'); END");
  auto q = paper("p", "After", {"Someone Else"});
  q.tags = {"u"};
  q.links = {"x"};
  q.fulltext = "new body";
  auto r = upsert(conn, q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::SqliteAsync);
  EXPECT_EQ(r.error().display(), "Sqlite(\"no links today\")");
  EXPECT_EQ(snapshot("p"), before);
  // The search rows still line up after the rollback.
  testing::exec(conn, "DROP TRIGGER boom");
  must_upsert(conn, q);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts WHERE id = 'p'"), 1);
  auto hits = search_fts(conn, "after", std::nullopt, 5);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 1u);
}

TEST_F(UpsertTest, EnrichmentFromOpenAlexAuthorshipsNeverFailsThePaper) {
  auto p = paper("p", "T");
  p.year = 2021;
  p.author_inputs = {{"Ada Lovelace", std::nullopt, "https://openalex.org/A123", authors::AuthorSource::Openalex}};
  // Only the first entry describes an author of this paper. The others have a numeric id, an id
  // starting with W, an id no author here carries, and a string in place of an object: none causes
  // an error or adds a profile.
  p.openalex_authorships = {
      nlohmann::ordered_json::parse(R"({"author":{"id":"https://openalex.org/A123","orcid":null},
        "institutions":[{"display_name":"Analytical Engines Ltd","country_code":"GB"}]})"),
      nlohmann::ordered_json::parse(R"({"author":{"id":42}})"),
      nlohmann::ordered_json::parse(R"({"author":{"id":"W999"}})"),
      nlohmann::ordered_json::parse(R"({"author":{"id":"A777"}})"),
      nlohmann::ordered_json::parse(R"("not an object")"),
  };
  must_upsert(conn, p);
  // The year 2021 comes from the paper, since the authorship has none, and fills both ends of the
  // affiliation's span as well as last_known_year. The id is stored without its URL part.
  EXPECT_EQ(rows(conn, "SELECT openalex_id, affiliations_json, last_known_year FROM author_profiles"),
            (Rows{{"A123", R"([{"name":"Analytical Engines Ltd","country":"GB","yearFirst":2021,"yearLast":2021}])",
                   "2021"}}));
}

TEST_F(UpsertTest, ManyInOneJobWithAFailingPaperRolledBackAlone) {
  testing::exec(conn, "CREATE TRIGGER boom BEFORE INSERT ON tags WHEN NEW.tag = 'bad' BEGIN SELECT RAISE(ABORT, 'bad tag'); END");
  std::vector<PaperUpsert> batch;
  for (int i = 0; i < 5; ++i) {
    auto p = paper("p" + std::to_string(i), "Batch paper", {"Shared Author"});
    if (i == 2) p.tags = {"bad"};
    batch.push_back(std::move(p));
  }
  // The outer result tells whether the batch ran at all, and the inner ones tell how each paper
  // went, in the order given. One refused paper therefore leaves the outer result a success.
  auto r = upsert_many(conn, std::move(batch));
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*r)[i].has_value(), i != 2) << i;
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers"), 4);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts"), 4);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM author_profiles"), 1);
}

// The batch writes the search rows after the papers' other rows: what it leaves
// is what the same papers upserted one by one leave, a paper given twice and a
// record without full text (which keeps the stored body) included.
TEST(UpsertMany, LeavesWhatOneByOneUpsertsLeave) {
  std::vector<PaperUpsert> papers;
  for (int i = 0; i < 4; ++i) {
    auto p = paper("p" + std::to_string(i), "Title " + std::to_string(i), {"Shared Author", "Only " + std::to_string(i)});
    p.abstract = "abstract words " + std::to_string(i);
    p.fulltext = "body text of paper " + std::to_string(i);
    p.tags = {i == 2 ? "bad" : "fine"};
    papers.push_back(std::move(p));
  }
  auto again = paper("p1", "Title one again", {"Other Author"});  // no full text: the stored body stays
  papers.push_back(again);
  // The same id as the first entry, so p0 is written twice in one batch and the second body must
  // win.
  auto twice = papers[0];
  twice.fulltext = "a second body for paper zero";
  papers.push_back(twice);

  // Times are left out because the two libraries are written at different moments. The rowid of
  // each search row is included, so the batch must also hand out the same rowids as single writes
  // do.
  auto dump = [](const IndexConnection& c) {
    Rows out;
    for (const char* q : {"SELECT id, title, abstract FROM papers ORDER BY id",
                          "SELECT paper_id, position, name FROM authors ORDER BY paper_id, position",
                          "SELECT display_name FROM author_profiles ORDER BY display_name",
                          "SELECT paper_id, tag FROM tags ORDER BY paper_id", "SELECT paper_id, text FROM fulltext ORDER BY paper_id",
                          "SELECT rowid, * FROM papers_fts ORDER BY rowid"}) {
      for (auto& r : rows(c, q)) out.push_back(r);
      out.push_back({"--"});
    }
    return out;
  };
  const char* boom = "CREATE TRIGGER boom BEFORE INSERT ON tags WHEN NEW.tag = 'bad' BEGIN SELECT RAISE(ABORT, 'bad tag'); END";
  TempLibrary one_lib, many_lib;
  auto one = must_open(one_lib.root());
  auto many = must_open(many_lib.root());
  testing::exec(one, boom);
  testing::exec(many, boom);
  std::vector<bool> one_ok;
  for (const auto& p : papers) one_ok.push_back(upsert(one, p).has_value());
  auto r = upsert_many(many, papers);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->size(), papers.size());
  for (std::size_t i = 0; i < papers.size(); ++i) EXPECT_EQ((*r)[i].has_value(), one_ok[i]) << i;
  EXPECT_FALSE(one_ok[2]);
  EXPECT_EQ(dump(many), dump(one));
  // Only the bodies contain the word: p0 has its second body, p1 the one stored before its record
  // without full text, p3 its own, and p2 was refused. Finding p1 shows that the kept body reached
  // its new search row.
  EXPECT_EQ(rows(many, "SELECT id FROM papers_fts WHERE papers_fts MATCH 'paper' ORDER BY id"),
            (Rows{{"p0"}, {"p1"}, {"p3"}}));
  // A later write on the batch's connection finds the rows it made.
  must_upsert(many, papers[3]);
  must_upsert(one, papers[3]);
  EXPECT_EQ(dump(many), dump(one));
}

// A paper written again keeps its search row as it stands when none of the
// row's texts changed (a copied library read again), and gets a new one when
// any did; one by one and in a batch alike.
TEST_F(UpsertTest, ASearchRowIsWrittenAgainOnlyWhenOneOfItsTextsChanged) {
  struct Case {
    const char* name;
    void (*change)(PaperUpsert&);
    bool rewritten;
  };
  // The position in this list becomes part of the paper ids, and the last check of the test names
  // those ids, so a case inserted before the title one shifts them.
  const Case cases[] = {
      {"nothing", [](PaperUpsert&) {}, false},
      {"tags only", [](PaperUpsert& p) { p.tags = {"other"}; }, false},
      {"no full text given, the stored one kept", [](PaperUpsert& p) { p.fulltext.reset(); }, false},
      {"title", [](PaperUpsert& p) { p.title = "Another title"; }, true},
      {"abstract", [](PaperUpsert& p) { p.abstract = "another abstract"; }, true},
      {"full text", [](PaperUpsert& p) { p.fulltext = "another body"; }, true},
      {"authors", [](PaperUpsert& p) { p.authors = {"Ada Lovelace", "Grace Hopper"}; }, true},
  };
  auto base = [](const std::string& id) {
    auto p = paper(id, "A title", {"Ada Lovelace"});
    p.abstract = "an abstract";
    p.fulltext = "a body";
    p.tags = {"one"};
    return p;
  };
  for (bool batch : {false, true}) {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::string id = std::string(batch ? "b" : "s") + std::to_string(i);
      must_upsert(conn, base(id));
      must_upsert(conn, paper(id + "-later", "Written after"));  // a row written again takes a rowid after this one's
      const auto before = rows(conn, "SELECT rowid FROM papers_fts WHERE id = '" + id + "'");
      auto p = base(id);
      cases[i].change(p);
      auto expected = p;
      // Leaving out the full text means keeping what is stored, so the expected row still has the
      // body from base.
      if (!expected.fulltext) expected.fulltext = "a body";
      if (batch) {
        auto r = upsert_many(conn, {p});
        ASSERT_THAT(r, IsOk());
        ASSERT_THAT((*r)[0], IsOk());
      } else {
        must_upsert(conn, p);
      }
      const auto after = rows(conn, "SELECT rowid, title, abstract, fulltext, authors FROM papers_fts WHERE id = '" + id + "'");
      ASSERT_EQ(after.size(), 1u) << cases[i].name;
      // The rowid tells a kept row from one deleted and inserted again. The texts alone couldn't,
      // since they would be equal if an unchanged row were rewritten.
      EXPECT_EQ(after[0][0] != before[0][0], cases[i].rewritten) << cases[i].name << (batch ? " (batch)" : "");
      std::string names;
      for (const auto& a : expected.authors) names += (names.empty() ? "" : ", ") + a;
      // The row's own rowid is put in the expected value, so this compares just the four texts.
      EXPECT_EQ(after[0], (std::vector<std::string>{after[0][0], *expected.title, *expected.abstract, *expected.fulltext,
                                                    names}))
          << cases[i].name;
    }
  }
  // Cases 3, 4 and 5 put the word in the title, abstract and body. Searching for it shows that the
  // rewritten rows are indexed too, and that no other case matches.
  EXPECT_EQ(rows(conn, "SELECT id FROM papers_fts WHERE papers_fts MATCH 'another' ORDER BY id"),
            (Rows{{"b3"}, {"b4"}, {"b5"}, {"s3"}, {"s4"}, {"s5"}}));
}

TEST_F(UpsertTest, SetPaperAuthorsReplacesOnlyTheAuthors) {
  must_upsert(conn, paper("p", "T", {"Ada Lovelace"}));
  auto fts = rows(conn, "SELECT * FROM papers_fts");
  ASSERT_TRUE(authors::set_paper_authors(conn, "p", {"Grace Hopper", " ", "Alan Turing"}));
  EXPECT_EQ(rows(conn, "SELECT position, name FROM authors ORDER BY position"),
            (Rows{{"0", "Grace Hopper"}, {"1", "Alan Turing"}}));
  // This call leaves papers_fts alone, so the search row still carries Ada Lovelace after she has
  // left the authors table.
  EXPECT_EQ(rows(conn, "SELECT * FROM papers_fts"), fts);
  ASSERT_TRUE(authors::set_paper_authors(conn, "p", {}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM authors"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM author_profiles"), 0);
}

TEST_F(UpsertTest, DeletePreviewAndDelete) {
  must_upsert(conn, paper("a", "Cites b", {"Ada Lovelace"}));
  must_upsert(conn, paper("b", "", {"Grace Hopper"}));
  auto c = paper("c", "Links to b");
  c.links = {"b"};
  must_upsert(conn, c);
  auto a2 = paper("a2");
  a2.links = {"b"};
  must_upsert(conn, a2);
  // b is cited by a and, through a manual entry, by c. It cites a, which is in the library, and a
  // work outside it, whose dst_paper_id is NULL.
  testing::exec(conn,
                "INSERT INTO connections VALUES ('a', 'arxiv:b', 'b', 'refs', 'arxiv', 'B', 2020),"
                "('b', 'doi:10.1/x', NULL, 'refs', 'doi', NULL, NULL), ('b', 'arxiv:a', 'a', 'refs', 'arxiv', NULL, NULL),"
                "('c', 'doi:b', 'b', 'manual', 'doi', NULL, NULL)");
  // With an ORCID this profile outlives its last paper below, while Ada Lovelace's, known by name
  // alone, goes when a is deleted.
  testing::exec(conn, "UPDATE author_profiles SET identity_tier = 'orcid', orcid = '0000-0000-0000-0001' "
                      "WHERE display_name = 'Grace Hopper'");
  auto preview = delete_preview(conn, "b");
  ASSERT_THAT(preview, IsOk());
  // The incoming citations are those from a and c, so the manual one counts; the outgoing one is b
  // to a, since the outside work doesn't. The manual links come from the links table, which is why
  // a2 appears and a doesn't.
  EXPECT_EQ(to_json(*preview).dump(),
            R"({"folderPath":"/lib/b","title":null,"incomingCitations":2,"outgoingCitations":1,"inboundManualLinks":["a2","c"]})");
  // An unknown id gives an empty preview, not an error.
  auto ghost = delete_preview(conn, "ghost");
  ASSERT_TRUE(ghost);
  EXPECT_EQ(to_json(*ghost).dump(),
            R"({"folderPath":null,"title":null,"incomingCitations":0,"outgoingCitations":0,"inboundManualLinks":[]})");
  auto inbound = inbound_link_folders(conn, "b");
  ASSERT_THAT(inbound, IsOk());
  EXPECT_EQ(*inbound, (std::vector<std::pair<std::string, std::string>>{{"a2", "/lib/a2"}, {"c", "/lib/c"}}));

  ASSERT_TRUE(delete_(conn, "b"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers WHERE id = 'b'"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM authors WHERE paper_id = 'b'"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM connections WHERE src_paper_id = 'b'"), 0);
  // Citations of b keep their canonical id and label but lose dst_paper_id, so they now count as
  // outside works. Those that b made are gone.
  EXPECT_EQ(rows(conn, "SELECT src_paper_id, dst_canon, dst_paper_id, dst_label FROM connections ORDER BY src_paper_id"),
            (Rows{{"a", "arxiv:b", "NULL", "B"}, {"c", "doi:b", "NULL", "NULL"}}));
  // Links of other papers stay; the ORCID profile stays without papers.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM links WHERE link = 'b'"), 2);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM author_profiles WHERE display_name = 'Grace Hopper'"), 1);

  ASSERT_TRUE(delete_(conn, "a"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM author_profiles WHERE display_name = 'Ada Lovelace'"), 0);
  EXPECT_TRUE(delete_(conn, "never-there"));
}

TEST_F(UpsertTest, AFailingDeleteChangesNothing) {
  must_upsert(conn, paper("p", "Tunnels", {"Ada Lovelace"}));
  auto before = snapshot("p");
  // The delete is stopped at the papers row, so whatever was removed before it has to be put back.
  testing::exec(conn, "CREATE TRIGGER boom BEFORE DELETE ON papers BEGIN SELECT RAISE(ABORT, 'keep it'); END");
  auto r = delete_(conn, "p");
  ASSERT_FALSE(r);
  EXPECT_EQ(snapshot("p"), before);
  // The search row went back with the rest: the paper is still found.
  auto hits = search_fts(conn, "tunnels", std::nullopt, 5);
  ASSERT_TRUE(hits) << hits.error().display();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "p");
  testing::exec(conn, "DROP TRIGGER boom");
  ASSERT_TRUE(delete_(conn, "p"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts"), 0);
}

}  // namespace
}  // namespace paperloom_core::db::papers
