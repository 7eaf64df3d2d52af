#include <algorithm>
#include <unordered_map>

#include "core/db/fts_rows.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/db/sqlite.h"
#include "core/text/unicode.h"

namespace paperloom_core::db {
namespace unicode = paperloom_core::text::unicode;
}

namespace paperloom_core::db::papers {

namespace detail {

namespace {

Result<std::int64_t> current_max_rowid(Db& db) {
  auto v = db.query_value<std::int64_t>("SELECT rowid FROM papers_fts ORDER BY rowid DESC LIMIT 1");
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(0);
}

// The map, read afresh when it was never built or when rows appeared that no
// writer of this connection recorded.
Result<FtsRowMap*> rows_of(Db& db) {
  auto& map = db.state<FtsRowMap>();
  auto max = current_max_rowid(db);
  if (!max) return std::unexpected(std::move(max.error()));
  if (map.built && *max <= map.max_rowid && map.rollbacks == db.rollback_count()) return &map;
  map = FtsRowMap{};
  map.rollbacks = db.rollback_count();
  auto st = db.prepare("SELECT rowid, id FROM papers_fts");
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto rowid = st->i64(0);
    if (!rowid) return std::unexpected(std::move(rowid.error()));
    map.max_rowid = std::max(map.max_rowid, *rowid);
    if (auto id = st->text(0 + 1)) map.rows[*id].push_back(*rowid);
  }
  map.max_rowid = std::max(map.max_rowid, *max);
  map.built = true;
  return &map;
}

}  // namespace

Status fts_delete_tx(Db& db, std::string_view id) {
  auto map = rows_of(db);
  if (!map) return std::unexpected(std::move(map.error()));
  auto it = (*map)->rows.find(std::string(id));
  if (it == (*map)->rows.end()) return {};
  for (std::int64_t rowid : it->second) {
    if (auto r = db.execute("DELETE FROM papers_fts WHERE rowid = ?1 AND id = ?2", rowid, id); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  (*map)->rows.erase(it);
  return {};
}

Status fts_insert_tx(Db& db, std::string_view id, std::string_view title, std::string_view abstract,
                     std::string_view fulltext, std::string_view authors) {
  auto map = rows_of(db);
  if (!map) return std::unexpected(std::move(map.error()));
  auto r = db.execute("INSERT INTO papers_fts(id, title, abstract, fulltext, authors) VALUES (?, ?, ?, ?, ?)", id,
                      title, abstract, fulltext, authors);
  if (!r) return std::unexpected(std::move(r.error()));
  std::int64_t rowid = db.last_insert_rowid();
  (*map)->rows[std::string(id)].push_back(rowid);
  (*map)->max_rowid = std::max((*map)->max_rowid, rowid);
  return {};
}

void fts_forget(Db& db) { db.drop_state<FtsRowMap>(); }

}  // namespace detail

std::optional<std::string> fts_match_expr(std::string_view text, std::string_view joiner) {
  std::vector<std::string> pieces;
  std::string cur;
  std::size_t cur_chars = 0;
  auto flush = [&] {
    if (cur_chars >= 2) pieces.push_back(cur);
    cur.clear();
    cur_chars = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = unicode::next_char(text, i);
    if (unicode::is_alphabetic(c) || unicode::is_numeric(c)) {
      cur.append(text.substr(start, i - start));
      ++cur_chars;
    } else {
      flush();
    }
  }
  flush();
  if (pieces.empty()) return std::nullopt;
  std::string expr;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (k) expr += joiner;
    expr += '"';
    expr += pieces[k];
    expr += '"';
  }
  expr += '*';
  return expr;
}

Result<std::vector<PaperHit>> run_fts(const IndexConnection& conn, std::string match_expr,
                                      std::optional<std::string> tag, std::uint32_t limit) {
  return conn.call([expr = std::move(match_expr), tag = std::move(tag), limit](Db& db) -> Result<std::vector<PaperHit>> {
    const std::int64_t n = std::clamp<std::int64_t>(limit, 1, 1000);
    // Ranking and snippets run as two statements. SQLite evaluates every result
    // column of every matching row before it sorts, and a snippet tokenises the
    // row's whole text, so one statement would cut a snippet for every match.
    // Ranking first and cutting snippets for the page alone gives the same hits.
    std::string rank_sql =
        "SELECT rowid, bm25(papers_fts, 0.0, 10.0, 5.0, 1.0, 10.0) AS score FROM papers_fts WHERE papers_fts MATCH ?";
    if (tag) rank_sql += " AND id IN (SELECT paper_id FROM tags WHERE tag = ?)";
    rank_sql += " ORDER BY score LIMIT ?";
    auto st = db.cached(rank_sql);
    if (!st) return std::unexpected(std::move(st.error()));
    Status b = tag ? st->bind_all(expr, *tag, n) : st->bind_all(expr, n);
    if (!b) return std::unexpected(std::move(b.error()));
    std::vector<std::int64_t> order;
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;  // a failing step ends the list with what was read
      if (auto r = st->i64(0)) order.push_back(*r);
    }
    std::vector<PaperHit> hits;
    if (order.empty()) return hits;
    st = Result<Stmt>{};

    auto [lo, hi] = std::minmax_element(order.begin(), order.end());
    std::string ids = "[";
    for (std::size_t i = 0; i < order.size(); ++i) ids += (i ? "," : "") + std::to_string(order[i]);
    ids += "]";
    // The rowid range reaches the search table as one constraint; "+rowid"
    // keeps the list a plain filter, so the match runs once, not per rowid.
    auto snip = db.cached(
        "SELECT rowid, id, title, pl_snippet(papers_fts, -1, '<mark>', '</mark>', '\xE2\x80\xA6', 16) AS snip "
        "FROM papers_fts WHERE papers_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3 "
        "AND +rowid IN (SELECT value FROM json_each(?4))");
    if (!snip) return std::unexpected(std::move(snip.error()));
    if (auto bb = snip->bind_all(expr, *lo, *hi, ids); !bb) return std::unexpected(std::move(bb.error()));
    std::unordered_map<std::int64_t, PaperHit> by_rowid;
    for (;;) {
      auto row = snip->step();
      if (!row || !*row) break;
      PaperHit h;
      auto rowid = snip->i64(0);
      Status ok = rowid ? Status{} : Status(std::unexpected(rowid.error()));
      if (ok) ok = snip->get(1, h.id);
      if (ok) ok = snip->get(2, h.title);
      if (ok) ok = snip->get(3, h.snippet);
      // The search row stores an untitled paper's title as empty text.
      if (h.title && h.title->empty()) h.title.reset();
      if (ok) by_rowid.emplace(*rowid, std::move(h));
    }
    hits.reserve(order.size());
    for (std::int64_t r : order) {
      if (auto it = by_rowid.find(r); it != by_rowid.end()) hits.push_back(std::move(it->second));
    }
    return hits;
  });
}

namespace {
Result<std::vector<PaperHit>> search_with(const IndexConnection& conn, std::string_view text,
                                          std::optional<std::string> tag, std::uint32_t limit,
                                          std::string_view joiner) {
  auto expr = fts_match_expr(text, joiner);
  if (!expr) return std::vector<PaperHit>{};
  return run_fts(conn, std::move(*expr), std::move(tag), limit);
}
}  // namespace

Result<std::vector<PaperHit>> search_fts(const IndexConnection& conn, std::string_view text,
                                         std::optional<std::string> tag, std::uint32_t limit) {
  return search_with(conn, text, std::move(tag), limit, " ");
}

Result<std::vector<PaperHit>> search_fts_any_words(const IndexConnection& conn, std::string_view text,
                                                   std::optional<std::string> tag, std::uint32_t limit) {
  return search_with(conn, text, std::move(tag), limit, " OR ");
}

}  // namespace paperloom_core::db::papers
