#include "core/db/fts_rank.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>

#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

namespace paperloom_core::db {
namespace {

using paperloom_testing::IsOk;
using paperloom_testing::TempLibrary;
using testing::must_open;
using testing::must_upsert;
using testing::paper;

using Scored = std::vector<std::pair<std::int64_t, double>>;

// Papers whose words recur unevenly in every column, the long full texts
// among them, so that scores spread and some tie.
void fill(const IndexConnection& conn, int n) {
  const char* words[] = {"graph", "graphs", "graphical", "granular", "neural", "network", "spectral", "kernel"};
  for (int i = 0; i < n; ++i) {
    auto p = paper("p" + std::to_string(i), std::string(words[i % 8]) + " " + words[(i * 3) % 8] + " study",
                   {i % 5 == 0 ? "Ada Graham" : "Alan Turing"});
    std::string abstract, body;
    for (int k = 0; k < i % 7; ++k) abstract += std::string(words[(i + k) % 8]) + " results ";
    for (int k = 0; k < (i * 13) % 90; ++k) body += std::string(words[(i * k) % 8]) + " filler text of a body ";
    p.abstract = abstract;
    if (i % 4) p.fulltext = body;
    if (i % 3 == 0) p.tags = {"Keep"};
    must_upsert(conn, std::move(p));
  }
}

// bm25() on a copy of the search table stemmed alone, with the same rowids:
// the search table also indexes each word beside a stem that differs, which a
// prefix index can give twice at one position, and the pass counts it once.
Scored builtin(const IndexConnection& conn, const std::string& expr, bool tagged) {
  auto r = conn.call([&](Db& db) -> Result<Scored> {
    if (auto e = db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.ref USING fts5(id UNINDEXED, title, abstract, "
                         "fulltext, authors, tokenize = 'porter unicode61', prefix = '2 3');"
                         "DELETE FROM temp.ref;"
                         "INSERT INTO temp.ref(rowid, id, title, abstract, fulltext, authors) "
                         "SELECT rowid, id, title, abstract, fulltext, authors FROM papers_fts");
        !e) {
      return std::unexpected(e.error());
    }
    std::string sql = "SELECT rowid, bm25(ref, 0.0, 10.0, 5.0, 1.0, 10.0) FROM temp.ref WHERE ref MATCH ?";
    if (tagged) sql += " AND id IN (SELECT paper_id FROM tags WHERE tag = 'Keep')";
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(expr); !b) return std::unexpected(b.error());
    Scored out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      out.emplace_back(sqlite3_column_int64(st->raw(), 0), sqlite3_column_double(st->raw(), 1));
    }
    return out;
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r.value_or(Scored{});
}

Scored passed(const IndexConnection& conn, const std::string& expr, bool tagged, bool with_sizes) {
  auto r = conn.call([&](Db& db) -> Result<Scored> {
    auto sizes = read_row_sizes(db, "papers_fts");
    if (!sizes) return std::unexpected(sizes.error());
    RankPass pass;
    pass.weights = {0.0, 10.0, 5.0, 1.0, 10.0};
    pass.rows_are_phrase_hits = !tagged;
    if (with_sizes) pass.sizes = &*sizes;
    std::string sql = "SELECT pl_rank_pass(papers_fts, ?2) FROM papers_fts WHERE papers_fts MATCH ?1";
    if (tagged) sql += " AND id IN (SELECT paper_id FROM tags WHERE tag = 'Keep')";
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(expr, std::nullopt); !b) return std::unexpected(b.error());
    sqlite3_bind_pointer(st->raw(), 2, &pass, "pl_rank_pass", nullptr);
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
    }
    if (pass.rows_are_phrase_hits && pass.phrases == 1) pass.phrase_rows[0] = static_cast<std::int64_t>(pass.rowids.size());
    auto idf = bm25_idf(pass);
    Scored out;
    for (std::size_t i = 0; i < pass.rowids.size(); ++i) out.emplace_back(pass.rowids[i], bm25_score(pass, idf, i));
    return out;
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r.value_or(Scored{});
}

// The pass scores every match with the very number bm25() gives it: single
// words, prefixes with and without a prefix index, several words, any of
// several words, a tag filter, and the row sizes read from the table or asked
// of the search table row by row.
TEST(FtsRankPass, ScoresEveryMatchAsBm25Does) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  fill(conn, 120);
  struct Case {
    const char* expr;
    bool tagged;
  };
  for (const Case& c : std::vector<Case>{{"\"graph\"", false},
                                         {"\"graph\"*", false},
                                         {"\"gr\"*", false},
                                         {"\"gra\"*", true},
                                         {"\"grap\"*", false},
                                         {"\"neural\" \"spec\"*", false},
                                         {"\"neural\" \"spectral\"*", false},
                                         {"\"neural\" OR \"kernel\"*", false},
                                         {"\"graham\"*", false},
                                         {"\"neural\" \"network\"", true},
                                         {"\"absent\"*", false}}) {
    const Scored want = builtin(conn, c.expr, c.tagged);
    EXPECT_EQ(passed(conn, c.expr, c.tagged, true), want) << c.expr << (c.tagged ? " tagged" : "");
    EXPECT_EQ(passed(conn, c.expr, c.tagged, false), want) << c.expr << (c.tagged ? " tagged" : "");
    if (std::string(c.expr) != "\"absent\"*") {
      EXPECT_GT(want.size(), 3u) << c.expr;
    }
  }
}

// Instances far apart (steps of one, two and three bytes in the position
// list), in every column, and a word beside its stem at one position, are
// counted as bm25() counts them.
TEST(FtsRankPass, InstancesFarApartAndInEveryColumnCountAsBm25Does) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  auto filler = [](int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += "filler ";
    return out;
  };
  auto far = paper("far", "graphs of graphing", {"Ada Graham"});
  far.abstract = "graph " + filler(70) + "graphs";
  far.fulltext = "graph " + filler(130) + "graphing " + filler(20000) + "graphs graph";
  must_upsert(conn, std::move(far));
  auto near = paper("near", "Filler", {"Alan Turing"});
  near.fulltext = "graph graphs " + filler(40) + "graphing";
  must_upsert(conn, std::move(near));
  for (int i = 0; i < 4; ++i) must_upsert(conn, paper("none" + std::to_string(i), "Filler", {"Alan Turing"}));
  for (const char* expr : {"\"graph\"", "\"gr\"*", "\"gra\"*", "\"grap\"*", "\"graph\"*", "\"filler\" \"grap\"*"}) {
    const Scored want = builtin(conn, expr, false);
    EXPECT_EQ(want.size(), 2u) << expr;
    EXPECT_EQ(passed(conn, expr, false, true), want) << expr;
  }
}

// The page lists the hits in bm25()'s order, equal scores in the table's.
TEST(FtsRankPass, PagesFollowTheBuiltInRanking) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  fill(conn, 120);
  for (const char* text : {"graph", "gr", "grap", "neural spectral", "neural spec", "graham"}) {
    auto expr = papers::fts_match_expr(text, " ");
    ASSERT_TRUE(expr);
    Scored want = builtin(conn, *expr, false);
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    auto ids = testing::rows(conn, "SELECT rowid, id FROM papers_fts");
    std::unordered_map<std::string, std::string> id_of;
    for (const auto& r : ids) id_of[r[0]] = r[1];
    std::vector<std::string> want_ids;
    for (std::size_t i = 0; i < std::min<std::size_t>(want.size(), 40); ++i) want_ids.push_back(id_of[std::to_string(want[i].first)]);
    auto page = papers::search_fts_page(conn, text, std::nullopt, false, 0, 40, {}, 0);
    ASSERT_THAT(page, IsOk());
    EXPECT_EQ(page->total, want.size()) << text;
    std::vector<std::string> got;
    for (const auto& h : page->hits) got.push_back(h.id);
    EXPECT_EQ(got, want_ids) << text;
  }
}

// A search that a newer one overtakes while it runs stops there, and is not
// kept as the ranking of its query: asked again, it answers in full.
TEST(FtsRankPass, ASearchOvertakenWhileRunningStopsAndIsNotKept) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  fill(conn, 400);
  std::atomic<int> asked = 0;
  // Wanted when the worker reaches it, overtaken from then on.
  auto dropped = papers::search_fts_page(conn, "graph", std::nullopt, false, 0, 10, [&] { return asked++ == 0; }, 0);
  ASSERT_THAT(dropped, IsOk());
  EXPECT_GT(asked.load(), 1);
  EXPECT_TRUE(dropped->superseded);
  EXPECT_TRUE(dropped->hits.empty());
  auto whole = papers::search_fts_page(conn, "graph", std::nullopt, false, 0, 10, [] { return true; }, 0);
  ASSERT_THAT(whole, IsOk());
  EXPECT_FALSE(whole->superseded);
  EXPECT_EQ(static_cast<std::int64_t>(whole->total),
            testing::count(conn, "SELECT count(*) FROM papers_fts WHERE papers_fts MATCH '\"graph\"*'"));
  EXPECT_EQ(whole->hits.size(), 10u);
}

}  // namespace
}  // namespace paperloom_core::db
