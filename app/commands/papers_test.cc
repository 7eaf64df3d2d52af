/*
 * Calls the list and search commands, and the routine the assistant uses, on a temporary library
 * and checks their answers. Papers are stored through the index's own upsert, and some import
 * times are then changed by SQL so that the expected order is known. The list tests cover page
 * limits, continuing after a paper and filters; the search tests cover word matching, counts past
 * the hit limit and an index still being rebuilt. The last two follow the rule for searches that
 * share a key, first through the command and then on the tickets alone.
 */
#include "app/papers/search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "app/commands/library_test_util.h"

namespace paperloom_lib::commands::papers {
namespace {

namespace db = paperloom_core::db;
using db::testing::exec;
using db::testing::must_upsert;
using testing::call;
using testing::error_text;

struct PapersCommands : testing::LibraryCommands {
  Json list(Json args) {
    args["rootPath"] = root();
    return ok("papers_list", {{"args", args}});
  }
  std::vector<std::string> ids(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"]);
    return out;
  }
};

TEST_F(PapersCommands, ListPagesAreClampedAndNewestFirst) {
  std::vector<db::papers::PaperUpsert> many;
  // These 501 papers and one more below make 502 rows, enough for the largest page of 500 to leave
  // some out.
  for (int i = 0; i < 501; ++i) many.push_back(paper(fmt::format("p{:03}", i)));
  auto r = db::papers::upsert_many(conn, many);
  ASSERT_TRUE(r);
  // p000 is the newest; "late" has no import time and comes last.
  exec(conn, "UPDATE papers SET imported_at = 10000 - CAST(substr(id, 2) AS INTEGER)");
  must_upsert(conn, paper("late"));
  exec(conn, "UPDATE papers SET imported_at = NULL WHERE id = 'late'");

  EXPECT_EQ(ids(list({{"pageSize", 0}})), std::vector<std::string>{"p000"});
  EXPECT_EQ(list({{"pageSize", 10000}}).size(), 500u);
  // Pages count from 0: page 2 of 20 skips 40 rows and begins with p040.
  const Json third = list({{"page", 2}, {"pageSize", 20}});
  ASSERT_EQ(third.size(), 20u);
  EXPECT_EQ(third[0]["id"], "p040");
  EXPECT_EQ(list({}).size(), 50u);
  // 100 pages of 5 skip 500 of the 502 rows, which leaves p500 and, without an import time, late.
  // Page 101 would begin 505 rows in and is empty, not an error.
  EXPECT_EQ(ids(list({{"page", 100}, {"pageSize", 5}})), (std::vector<std::string>{"p500", "late"}));
  EXPECT_TRUE(list({{"page", 101}, {"pageSize", 5}}).empty());
  // The array form of the record, with the trailing fields left out.
  EXPECT_EQ(ok("papers_list", {{"args", Json::array({root(), Json::object(), 0, 3})}}).size(), 3u);
}

TEST_F(PapersCommands, ListPagesContinueAfterAPaperAlongTheListsOrder) {
  std::vector<db::papers::PaperUpsert> many;
  for (int i = 0; i < 60; ++i) {
    auto p = paper(fmt::format("p{:02}", i));
    if (i % 2) p.tags = {"odd"};
    many.push_back(std::move(p));
  }
  ASSERT_TRUE(db::papers::upsert_many(conn, many));
  // Ties of the import time (and papers with none) are ordered by id, newest id first.
  exec(conn, "UPDATE papers SET imported_at = CASE WHEN CAST(substr(id, 2) AS INTEGER) < 10 THEN NULL"
             " ELSE 100 + CAST(substr(id, 2) AS INTEGER) / 7 END");
  // The times come from whole division: p49 to p55 all get 107 and p56 to p59 get 108. The first
  // page of 7 therefore ends at p53, in the middle of a tie, where continuing by time alone would
  // skip or repeat papers.
  const auto whole = ids(list({{"pageSize", 500}}));
  ASSERT_EQ(whole.size(), 60u);
  for (const Json& filter : {Json::object(), Json{{"tag", "odd"}}}) {
    std::vector<std::string> joined;
    Json extra = {{"pageSize", 7}, {"filter", filter}};
    for (;;) {
      auto page = ids(list(extra));
      joined.insert(joined.end(), page.begin(), page.end());
      // A short page is the last one: 60 papers end with a page of 4, the 30 odd ones with a page
      // of 2. Stopping here also keeps `back()` from being called on an empty page.
      if (page.size() < 7) break;
      extra["afterId"] = page.back();
      extra["page"] = 3;  // not used when continuing after a paper
    }
    auto offsets = ids(list({{"pageSize", 500}, {"filter", filter}}));
    EXPECT_EQ(joined, offsets) << filter.dump();
  }
  EXPECT_EQ(ids(list({{"pageSize", 500}}))[59], "p00");
  // Neither p01 nor p00 has an import time, so the id alone decides that p00 follows.
  EXPECT_EQ(ids(list({{"afterId", "p01"}})), std::vector<std::string>{"p00"});
  EXPECT_TRUE(list({{"afterId", "p00"}}).empty());
  // Continuing after a paper that is not in the index gives an error the caller can recognise, not
  // a first page in its place.
  EXPECT_NE(error_text(call(ctx, "papers_list", {{"args", {{"rootPath", root()}, {"afterId", "deleted"}}}}))
                .find(db::papers::kListMoved),
            std::string::npos);
  // A page seeks the list's index to where it continues: neither a sort nor a
  // scan from the top.
  auto plan = db::testing::rows(conn, "EXPLAIN QUERY PLAN SELECT p.id FROM papers p WHERE COALESCE(p.imported_at, 0) <= 5 "
                                      "AND (COALESCE(p.imported_at, 0) < 5 OR p.id < 'x') "
                                      "ORDER BY COALESCE(p.imported_at, 0) DESC, p.id DESC LIMIT 10");
  std::string text;
  for (const auto& r : plan) text += r.back() + "\n";
  // SEARCH means the index is entered at the place asked for, where SCAN would read it from the
  // start; a TEMP B-TREE would be a sort. The statement is spelled out in this test, so it has to
  // follow when the list's own query changes.
  EXPECT_NE(text.find("SEARCH p USING INDEX idx_papers_list_order"), std::string::npos) << text;
  EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
}

TEST_F(PapersCommands, ListFiltersMatchExactly) {
  auto a = paper("a", "A", {"Ada Lovelace", "Alan Turing"});
  a.tags = {"ml"};
  a.year = 2020;
  auto b = paper("b", "B", {"Lovelace, Ada"});
  b.tags = {"ml"};
  b.year = 2021;
  auto c = paper("c", "C");
  c.tags = {"ML"};
  c.year = 2020;
  for (auto* p : {&a, &b, &c}) must_upsert(conn, *p);

  // The tag alone gives a and b, the year alone a and c; both conditions together leave a.
  EXPECT_EQ(ids(list({{"filter", {{"tag", "ml"}, {"year", 2020}}}})), std::vector<std::string>{"a"});
  EXPECT_EQ(list({{"filter", {{"tag", "Ml"}}}}).size(), 0u);
  // Names are compared as stored: the same name written `Lovelace, Ada` belongs to another paper
  // and does not match.
  EXPECT_EQ(ids(list({{"filter", {{"author", "Ada Lovelace"}}}})), std::vector<std::string>{"a"});
  EXPECT_EQ(ids(list({{"filter", {{"author", "Lovelace, Ada"}}}})), std::vector<std::string>{"b"});
  const Json row = list({{"filter", {{"tag", "ml"}, {"year", 2020}}}})[0];
  EXPECT_EQ(row["authors"], Json::array({"Ada Lovelace", "Alan Turing"}));
  EXPECT_EQ(row["tags"], Json::array({"ml"}));
  EXPECT_EQ(row["folderPath"], (lib.root() / "a").string());
}

TEST_F(PapersCommands, ArgumentErrorsComeBeforeTheIndex) {
  // Each entry breaks one rule of the arguments: a missing record, null for an optional field, a
  // negative page, a missing id, query or root, a root that is a number.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"papers_list", Json::object()},
      {"papers_list", {{"args", {{"rootPath", root()}, {"filter", nullptr}}}}},
      {"papers_list", {{"args", {{"rootPath", root()}, {"page", -1}}}}},
      {"paper_get", {{"args", {{"rootPath", root()}}}}},
      {"papers_search_fts", {{"args", {{"rootPath", root()}}}}},
      {"paper_delete_preview", {{"args", {{"paperId", "x"}}}}},
      {"paper_delete", {{"args", {{"rootPath", 5}, {"paperId", "x"}}}}},
      {"ocr_document", {{"args", {{"rootPath", root()}}}}},
  };
  for (const auto& [name, args] : cases) {
    auto r = call(ctx, name, args);
    ASSERT_FALSE(r) << name << " " << args.dump();
    EXPECT_TRUE(r.error().display().starts_with("invalid args `args` for command `" + name + "`"))
        << r.error().display();
  }
}

TEST_F(PapersCommands, OcrIsRefusedWithOneText) {
  // A missing root and an unknown paper get the same text, so the refusal does not depend on what
  // the arguments name.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"ocr_backfill", {{"args", {{"rootPath", "/no/such/root"}}}}},
           {"ocr_document", {{"args", Json::array({root(), "unknown-paper"})}}}}) {
    EXPECT_EQ(error_text(call(ctx, name, args)), "OCR is only available on macOS and iOS");
  }
}

TEST_F(PapersCommands, SearchWordsPrefixesAndLimits) {
  auto g = paper("g", "Graph neural networks", {"Ada Lovelace"});
  g.abstract = "Message passing on graphs.";
  auto t = paper("t", "Transformers for translation");
  t.abstract = "Attention is what it needs.";
  auto both = paper("both", "Graph transformers");
  for (auto* p : {&g, &t, &both}) must_upsert(conn, *p);
  auto search = [&](const std::string& query, Json extra = Json::object()) {
    extra["rootPath"] = root();
    extra["query"] = query;
    std::vector<std::string> out;
    for (const auto& h : ok("papers_search_fts", {{"args", extra}})) out.push_back(h["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(search("grap"), (V{"both", "g"}));             // the last word is a prefix
  EXPECT_EQ(search("grap transformers"), V{});             // earlier words are not
  EXPECT_EQ(search("graph transformers"), V{"both"});
  // With any word enough, `graph` brings g and both, and `translation` brings t.
  EXPECT_EQ(search("graph translation", {{"anyWords", true}}), (V{"both", "g", "t"}));
  EXPECT_EQ(search("a ++ - !"), V{});
  EXPECT_EQ(search("c++ transf"), (V{"both", "t"}));       // "c" is too short to count
  EXPECT_EQ(search("lovelace"), V{"g"});                   // author names are searched
  EXPECT_EQ(search("graph", {{"limit", 0}}).size(), 1u);
  EXPECT_EQ(search("graph", {{"limit", 5000}}).size(), 2u);
  const Json hit = ok("papers_search_fts", {{"args", {{"rootPath", root()}, {"query", "passing"}}}})[0];
  EXPECT_EQ(hit["id"], "g");
  EXPECT_NE(hit["snippet"].get<std::string>().find("<mark>passing</mark>"), std::string::npos) << hit.dump();

  // The routine the assistant calls gives the same hits.
  SearchArgs a;
  a.root_path = root();
  a.query = "graph";
  a.limit = 12;
  auto direct = papers_search_fts(a);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->size(), 2u);
}

TEST_F(PapersCommands, SearchAsYouTypeFindsTheWordsAPrefixBegins) {
  auto b = paper("bayes", "Bayesian optimisation");
  b.abstract = "Deep learning at the university.";
  must_upsert(conn, b);
  must_upsert(conn, paper("other", "Quantum chromodynamics"));
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // Porter stemming reduces `university` to `univers` and `learning` to `learn`. So `universit`
  // and `learni` are longer than the stems and must still match, while `universe`, which has the
  // same stem as `university`, must not, as it does not begin that word.
  for (const Case& c : std::vector<Case>{{"bay", {"bayes"}},
                                         {"learn", {"bayes"}},
                                         {"learni", {"bayes"}},
                                         {"univers", {"bayes"}},
                                         {"universit", {"bayes"}},
                                         {"bayesian", {"bayes"}},
                                         {"learning univ", {"bayes"}},
                                         {"universe", {}},
                                         {"bax", {}}}) {
    const Json page = ok("papers_search_page", {{"args", {{"rootPath", root()}, {"query", c.query}}}});
    EXPECT_EQ(page["total"], c.want.size()) << c.query;
    std::vector<std::string> got;
    for (const auto& h : page["hits"]) got.push_back(h["id"]);
    EXPECT_EQ(got, c.want) << c.query;
    got.clear();
    for (const auto& h : ok("papers_search_fts", {{"args", {{"rootPath", root()}, {"query", c.query}}}})) {
      got.push_back(h["id"]);
    }
    EXPECT_EQ(got, c.want) << c.query;
  }
  const Json hit = ok("papers_search_page", {{"args", {{"rootPath", root()}, {"query", "bay"}}}})["hits"][0];
  EXPECT_EQ(hit["snippet"], "<mark>Bayesian</mark> optimisation");
}

// A library whose search table is of the last release: the list answers at
// once while the table is rebuilt; the searches say the index is updating
// instead of answering from the table being replaced; afterwards they answer
// without a new start.
TEST_F(PapersCommands, SearchesWaitForTheSearchIndexUpdateWhileTheListAnswers) {
  std::vector<db::papers::PaperUpsert> many;
  for (int i = 0; i < 250; ++i) many.push_back(paper(fmt::format("p{:03}", i), fmt::format("Sparse graph {}", i)));
  ASSERT_TRUE(db::papers::upsert_many(conn, many));
  // Puts back a search table with prefix indexes of 2 and 3 characters, keeps the rows and their
  // rowids, and deletes the migration's record, so that the next opening finds that migration
  // still to do.
  exec(conn, R"sql(
    CREATE VIRTUAL TABLE papers_fts_old USING fts5(id UNINDEXED, title, abstract, fulltext, authors,
      tokenize = 'pl_prefix porter unicode61', prefix = '2 3');
    INSERT INTO papers_fts_old(rowid, id, title, abstract, fulltext, authors)
      SELECT rowid, id, title, abstract, fulltext, authors FROM papers_fts;
    DROP TABLE papers_fts;
    ALTER TABLE papers_fts_old RENAME TO papers_fts;
    DELETE FROM schema_migrations WHERE id = '0011_papers_fts_prefix_four';
  )sql");
  // Closed so that the list below opens the library afresh, which starts the update. The hold has
  // to exist before that, or the update could finish ahead of the checks.
  ASSERT_TRUE(conn.close());
  db::testing::HeldSearchUpdate held;
  const Json first = list({{"pageSize", 500}});
  EXPECT_EQ(first.size(), 250u);
  // Waits until the rebuild is at work, so the list and the searches that follow meet it half
  // done.
  ASSERT_TRUE(held.wait_for_batch());
  EXPECT_EQ(list({{"pageSize", 500}}).size(), 250u);
  const std::string updating = std::string(db::kSearchIndexUpdating);
  for (const auto& name : {"papers_search_page", "papers_search_fts"}) {
    const auto said = error_text(call(ctx, name, {{"args", {{"rootPath", root()}, {"query", "graph"}}}}));
    EXPECT_TRUE(said.starts_with(updating)) << name << ": " << said;
  }
  // Release comes first: the update cannot complete, and the wait cannot end, while the batch is
  // held.
  held.release();
  db::wait_for_search_index(lib.root());
  EXPECT_EQ(ok("papers_search_page", {{"args", {{"rootPath", root()}, {"query", "spar"}}}})["total"], 250);
  EXPECT_EQ(ok("papers_search_fts", {{"args", {{"rootPath", root()}, {"query", "graph 171"}}}}).size(), 1u);
  conn = db::testing::must_open(lib.root());
}

TEST_F(PapersCommands, SearchPagesGiveTheTrueCountPastTheHitLimit) {
  std::vector<db::papers::PaperUpsert> many;
  // More papers than the 1000 hits one search gives; the odd numbers among 0 to 1202 are 601.
  for (int i = 0; i < 1203; ++i) {
    auto p = paper(fmt::format("p{:04}", i), fmt::format("Sparse graph number {}", i));
    if (i % 2) p.tags = {"odd"};
    many.push_back(std::move(p));
  }
  ASSERT_TRUE(db::papers::upsert_many(conn, many));
  auto page = [&](Json extra) {
    extra["rootPath"] = root();
    return ok("papers_search_page", {{"args", extra}});
  };
  const Json first = page({{"query", "graph"}});
  EXPECT_EQ(first["total"], 1203);
  EXPECT_EQ(first["hits"].size(), 100u);
  EXPECT_EQ(first["superseded"], false);
  EXPECT_NE(first["hits"][0]["snippet"].get<std::string>().find("<mark>graph</mark>"), std::string::npos);
  // Paging reaches the matches past the thousand that one search can give.
  std::set<std::string> seen;
  // The offsets are 0, 400, 800 and 1200, for pages of 400, 400, 400 and 3. The set reaches 1203
  // only if no paper is repeated or left out between pages.
  for (std::uint32_t offset = 0; offset < 1300; offset += 400) {
    const Json p = page({{"query", "gra"}, {"offset", offset}, {"limit", 400}, {"searchKey", "library"}});
    EXPECT_EQ(p["total"], 1203);
    EXPECT_EQ(p["superseded"], false);  // each was the newest of its key when it ran
    for (const auto& h : p["hits"]) seen.insert(h["id"]);
  }
  EXPECT_EQ(seen.size(), 1203u);
  EXPECT_EQ(page({{"query", "graph"}, {"tag", "odd"}, {"limit", 1}})["total"], 601);
  EXPECT_EQ(page({{"query", "?!"}}), Json({{"total", 0}, {"hits", Json::array()}, {"superseded", false}}));
  EXPECT_TRUE(error_text(call(ctx, "papers_search_page", {{"args", {{"rootPath", root()}}}})).starts_with("invalid args"));
}

// The workers may start the searches of one key in another order than the
// page asked them: the newest asked stays the one answered, and an older one
// that reaches the index after it is dropped, or the page, which takes only
// the answer of its newest search, would wait for it forever.
TEST_F(PapersCommands, TheNewestSearchAskedIsAnsweredWhicheverRunsFirst) {
  ASSERT_TRUE(db::papers::upsert_many(conn, {paper("g1", "Sparse graphs"), paper("g2", "Graph drawing")}));
  const Json args = {{"args", {{"rootPath", root()}, {"query", "graph"}, {"searchKey", "page-1"}}}};
  struct Step {
    // Numbers drawn as 1, 2 and 3 would give arrivals 11, 2 and 23: the second search is older
    // than the first although it runs after it, and the third is newer than both.
    std::uint64_t arrival;
    bool superseded;
  };
  // In the order the workers run them.
  const std::vector<Step> steps = {{next_arrival() + 10, false}, {next_arrival(), true}, {next_arrival() + 20, false}};
  for (const auto& step : steps) {
    ctx.arrival = step.arrival;
    const Json page = ok("papers_search_page", args);
    EXPECT_EQ(page["superseded"], step.superseded) << step.arrival;
    // A superseded search answers with no matches at all, so its total of 0 says nothing about the
    // query.
    EXPECT_EQ(page["total"], step.superseded ? 0 : 2) << step.arrival;
  }
  ctx.arrival = 0;
}

TEST(SearchTickets, TheNewestOfAKeyIsTheLatestArrivalWhateverTheOrderTheyAreTaken) {
  SearchTickets tickets;
  const auto a3 = tickets.take("k", 3);
  const auto a1 = tickets.take("k", 1);
  const auto other = tickets.take("other", 1);
  // a1 was taken last but arrived first, so a3 stays the newest; `other` is a key of its own.
  EXPECT_TRUE(a3());
  EXPECT_FALSE(a1());
  EXPECT_TRUE(other());
  const auto a5 = tickets.take("k", 5);
  // The answer can change between two questions: a3 was still wanted above and stops being so once
  // 5 is taken.
  EXPECT_FALSE(a3());
  EXPECT_TRUE(a5());
}

}  // namespace
}  // namespace paperloom_lib::commands::papers
