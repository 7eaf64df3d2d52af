#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "core/db/fts_rank.h"
#include "core/db/fts_rows.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/db/sqlite.h"
#include "core/log.h"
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

}  // namespace

// The map, read afresh when it was never built or when rows appeared that no
// writer of this connection recorded.
Result<FtsRowMap*> fts_rows_of(Db& db) {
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

Status fts_delete_tx(Db& db, std::string_view id) {
  auto map = fts_rows_of(db);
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
  auto map = fts_rows_of(db);
  if (!map) return std::unexpected(std::move(map.error()));
  auto r = db.execute("INSERT INTO papers_fts(id, title, abstract, fulltext, authors) VALUES (?, ?, ?, ?, ?)", id,
                      title, abstract, fulltext, authors);
  if (!r) return std::unexpected(std::move(r.error()));
  std::int64_t rowid = db.last_insert_rowid();
  (*map)->rows[std::string(id)].push_back(rowid);
  (*map)->max_rowid = std::max((*map)->max_rowid, rowid);
  return {};
}

Result<bool> fts_row_holds(Db& db, std::string_view id, std::string_view title, std::string_view abstract,
                           std::string_view fulltext, std::string_view authors) {
  auto map = fts_rows_of(db);
  if (!map) return std::unexpected(std::move(map.error()));
  auto it = (*map)->rows.find(std::string(id));
  if (it == (*map)->rows.end() || it->second.size() != 1) return false;
  auto st = db.cached("SELECT title, abstract, fulltext, authors FROM papers_fts WHERE rowid = ?1 AND id = ?2");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_all(it->second.front(), id); !b) return std::unexpected(std::move(b.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  const std::string_view wanted[] = {title, abstract, fulltext, authors};
  for (int col = 0; col < 4; ++col) {
    if (sqlite3_column_type(st->raw(), col) != SQLITE_TEXT) return false;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st->raw(), col));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st->raw(), col));
    if (std::string_view(p ? p : "", n) != wanted[col]) return false;
  }
  return true;
}

Result<bool> fts_has_row(Db& db, std::string_view id) {
  auto map = fts_rows_of(db);
  if (!map) return std::unexpected(std::move(map.error()));
  if (auto it = (*map)->rows.find(std::string(id)); it != (*map)->rows.end()) {
    for (std::int64_t rowid : it->second) {
      auto n = db.query_value<std::int64_t>("SELECT COUNT(*) FROM papers_fts WHERE rowid = ?1 AND id = ?2", rowid, id);
      if (!n) return std::unexpected(std::move(n.error()));
      if (n->value_or(0) > 0) return true;
    }
  }
  auto n = db.query_value<std::int64_t>("SELECT COUNT(*) FROM papers_fts WHERE id = ?", id);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->value_or(0) > 0;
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

namespace {

struct SearchAgreement {
  bool checked = false;
  std::int64_t data_version = 0;
};

struct Ranked {
  double score;
  std::int64_t rowid;
};

// The ranking of the last search of this connection, kept while the index is
// unchanged, so that the next page (or a snippet asked for later) of the same
// search does not rank every match again.
struct LastRanking {
  std::string expr;
  std::optional<std::string> tag;
  std::int64_t data_version = -1;
  std::int64_t changes = -1;
  std::vector<Ranked> ranked;
  std::size_t sorted = 0;  // ranked[0, sorted) holds the best, in order
};

// The token count of every search row, read in one pass and kept while the
// index is unchanged: the ranking needs each match's, and a lookup per match
// costs more than reading them all.
struct RowSizes {
  std::int64_t data_version = -1;
  std::int64_t changes = -1;
  std::vector<std::pair<std::int64_t, int>> sizes;
};

Result<const std::vector<std::pair<std::int64_t, int>>*> row_sizes(Db& db, std::int64_t version) {
  auto& kept = db.state<RowSizes>();
  const std::int64_t changes = sqlite3_total_changes64(db.raw());
  if (kept.data_version != version || kept.changes != changes) {
    auto sizes = read_row_sizes(db, "papers_fts");
    if (!sizes) return std::unexpected(std::move(sizes.error()));
    kept.sizes = std::move(*sizes);
    kept.data_version = version;
    kept.changes = changes;
  }
  return &kept.sizes;
}

// Asks `wanted` while a statement runs and stops it once it says no.
class StopWhenUnwanted {
 public:
  StopWhenUnwanted(Db& db, const std::function<bool()>& wanted) : db_(db), wanted_(wanted) {
    if (wanted_) sqlite3_progress_handler(db_.raw(), 200, &StopWhenUnwanted::check, this);
  }
  ~StopWhenUnwanted() {
    if (wanted_) sqlite3_progress_handler(db_.raw(), 0, nullptr, nullptr);
  }
  StopWhenUnwanted(const StopWhenUnwanted&) = delete;
  StopWhenUnwanted& operator=(const StopWhenUnwanted&) = delete;
  bool stopped() const { return stopped_; }

 private:
  static int check(void* self) {
    auto* s = static_cast<StopWhenUnwanted*>(self);
    if (s->wanted_()) return 0;
    s->stopped_ = true;
    return 1;
  }
  Db& db_;
  const std::function<bool()>& wanted_;
  bool stopped_ = false;
};

// The ranking of the matches; nullptr when `wanted` said no before it was done.
Result<LastRanking*> ranking(Db& db, const std::string& expr, const std::optional<std::string>& tag,
                             const std::function<bool()>& wanted) {
  auto version = db.query_value<std::int64_t>("PRAGMA data_version");
  if (!version) return std::unexpected(std::move(version.error()));
  const std::int64_t v = version->value_or(0);
  auto& last = db.state<LastRanking>();
  if (last.data_version == v && last.changes == sqlite3_total_changes64(db.raw()) && last.expr == expr &&
      last.tag == tag) {
    return &last;
  }
  if (auto ok = ensure_search_rows_agree(db); !ok) return std::unexpected(std::move(ok.error()));
  last = LastRanking{};
  auto now = db.query_value<std::int64_t>("PRAGMA data_version");
  if (!now) return std::unexpected(std::move(now.error()));
  auto sizes = row_sizes(db, now->value_or(0));
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  // The scores are bm25(papers_fts, 0.0, 10.0, 5.0, 1.0, 10.0), gathered in one
  // pass (core/db/fts_rank.h): title and authors weigh most, the full text least.
  RankPass pass;
  pass.weights = {0.0, 10.0, 5.0, 1.0, 10.0};
  pass.rows_are_phrase_hits = !tag;
  pass.sizes = *sizes;
  std::string rank_sql = "SELECT pl_rank_pass(papers_fts, ?2) FROM papers_fts WHERE papers_fts MATCH ?1";
  if (tag) rank_sql += " AND id IN (SELECT paper_id FROM tags WHERE tag = ?3)";
  auto st = db.cached(rank_sql);
  if (!st) return std::unexpected(std::move(st.error()));
  Status b = tag ? st->bind_all(expr, std::nullopt, *tag) : st->bind_all(expr, std::nullopt);
  if (!b) return std::unexpected(std::move(b.error()));
  sqlite3_bind_pointer(st->raw(), 2, &pass, "pl_rank_pass", nullptr);
  {
    StopWhenUnwanted stop(db, wanted);
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;  // a failing step ends the list with what was read
    }
    if (stop.stopped()) {
      st = Result<Stmt>{};
      return static_cast<LastRanking*>(nullptr);
    }
  }
  st = Result<Stmt>{};
  if (pass.rows_are_phrase_hits && pass.phrases == 1) pass.phrase_rows[0] = static_cast<std::int64_t>(pass.rowids.size());
  const std::vector<double> idf = bm25_idf(pass);
  last.ranked.reserve(pass.rowids.size());
  for (std::size_t i = 0; i < pass.rowids.size(); ++i) last.ranked.push_back({bm25_score(pass, idf, i), pass.rowids[i]});
  last.expr = expr;
  last.tag = tag;
  // The mend above may have written; the ranking belongs to the index as it is now.
  auto after = db.query_value<std::int64_t>("PRAGMA data_version");
  if (!after) return std::unexpected(std::move(after.error()));
  last.data_version = after->value_or(0);
  last.changes = sqlite3_total_changes64(db.raw());
  return &last;
}

// The page of hits in rank order, and how many papers matched in all. Every
// match is ranked once, in one pass that also counts them (the statement with
// "ORDER BY ... LIMIT" ranks them all too, and cannot count). Snippets are cut
// for the first `snippets` hits of the page alone: a snippet tokenises the
// row's whole text, and the page shows few of them.
Result<SearchPage> page_in(Db& db, const std::string& expr, const std::optional<std::string>& tag,
                           std::uint32_t offset, std::uint32_t limit, std::uint32_t snippets,
                           const std::function<bool()>& wanted) {
  auto last = ranking(db, expr, tag, wanted);
  if (!last) return std::unexpected(std::move(last.error()));
  if (!*last) return SearchPage{.total = 0, .hits = {}, .superseded = true};
  auto& ranked = (*last)->ranked;
  SearchPage page;
  page.total = ranked.size();
  if (offset >= ranked.size()) return page;
  // Best first; equal scores keep the table's order, as the sorted statement did.
  auto better = [](const Ranked& a, const Ranked& b) {
    return a.score < b.score || (a.score == b.score && a.rowid < b.rowid);
  };
  const std::size_t end = std::min<std::size_t>(ranked.size(), std::size_t{offset} + limit);
  if (end > (*last)->sorted) {
    const auto from = ranked.begin() + static_cast<std::ptrdiff_t>((*last)->sorted);
    std::partial_sort(from, ranked.begin() + static_cast<std::ptrdiff_t>(end), ranked.end(), better);
    (*last)->sorted = end;
  }
  std::vector<std::int64_t> order;
  order.reserve(end - offset);
  for (std::size_t i = offset; i < end; ++i) order.push_back(ranked[i].rowid);
  const std::size_t with_snippet = std::min<std::size_t>(snippets, order.size());

  std::unordered_map<std::int64_t, PaperHit> by_rowid;
  auto read_hit = [&](Stmt& st, bool snippet) {
    PaperHit h;
    auto rowid = st.i64(0);
    Status ok = rowid ? Status{} : Status(std::unexpected(rowid.error()));
    if (ok) ok = st.get(1, h.id);
    if (ok) ok = st.get(2, h.title);
    if (ok && snippet) ok = st.get(3, h.snippet);
    // The search row stores an untitled paper's title as empty text.
    if (h.title && h.title->empty()) h.title.reset();
    if (ok) by_rowid.emplace(*rowid, std::move(h));
  };
  if (with_snippet) {
    auto [lo, hi] = std::minmax_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(with_snippet));
    std::string ids = "[";
    for (std::size_t i = 0; i < with_snippet; ++i) ids += (i ? "," : "") + std::to_string(order[i]);
    ids += "]";
    // The rowid range reaches the search table as one constraint; "+rowid"
    // keeps the list a plain filter, so the match runs once, not per rowid.
    auto snip = db.cached(
        "SELECT rowid, id, title, pl_snippet(papers_fts, -1, '<mark>', '</mark>', '\xE2\x80\xA6', 16) AS snip "
        "FROM papers_fts WHERE papers_fts MATCH ?1 AND rowid >= ?2 AND rowid <= ?3 "
        "AND +rowid IN (SELECT value FROM json_each(?4))");
    if (!snip) return std::unexpected(std::move(snip.error()));
    if (auto bb = snip->bind_all(expr, *lo, *hi, ids); !bb) return std::unexpected(std::move(bb.error()));
    for (;;) {
      auto row = snip->step();
      if (!row || !*row) break;
      read_hit(*snip, true);
    }
  }
  if (with_snippet < order.size()) {
    // Straight from the search table's content rows, by rowid: asked through
    // the search table, each lookup reads the whole row, full text included.
    auto one = db.cached("SELECT id, c0, c1 FROM papers_fts_content WHERE id = ?");
    if (!one) return std::unexpected(std::move(one.error()));
    for (std::size_t i = with_snippet; i < order.size(); ++i) {
      if (auto bb = one->bind_all(order[i]); !bb) return std::unexpected(std::move(bb.error()));
      auto row = one->step();
      if (row && *row) read_hit(*one, false);
      one->reset();
    }
  }
  page.hits.reserve(order.size());
  for (std::int64_t r : order) {
    if (auto it = by_rowid.find(r); it != by_rowid.end()) page.hits.push_back(std::move(it->second));
  }
  return page;
}

// The search row of a paper as the writers make it, from the index's own rows.
Status insert_search_row(Db& db, const std::string& id) {
  auto st = db.query(
      "SELECT COALESCE(p.title, ''), COALESCE(p.abstract, ''), COALESCE((SELECT text FROM fulltext WHERE paper_id = "
      "p.id), ''), COALESCE((SELECT group_concat(name, ', ') FROM (SELECT name FROM authors WHERE paper_id = p.id "
      "ORDER BY position)), '') FROM papers p WHERE p.id = ?",
      id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};
  auto title = st->text(0), abstract = st->text(1), body = st->text(2), names = st->text(3);
  if (!title || !abstract || !body || !names) return std::unexpected(Error::msg("unreadable paper row " + id));
  std::string t = std::move(*title), a = std::move(*abstract), f = std::move(*body), n = std::move(*names);
  st = Result<Stmt>{};
  return detail::fts_insert_tx(db, id, t, a, f, n);
}

}  // namespace

Result<std::size_t> ensure_search_rows_agree(Db& db) {
  auto& seen = db.state<SearchAgreement>();
  // A caller's transaction is the caller's: the mend waits for the next search.
  if (db.in_transaction()) return std::size_t{0};
  // Writers on this connection keep both tables in step; only a commit by
  // another connection (another process, or a tool writing the file) can make
  // them disagree, and that moves the data version.
  auto version = db.query_value<std::int64_t>("PRAGMA data_version");
  if (!version) return std::unexpected(std::move(version.error()));
  const std::int64_t v = version->value_or(0);
  if (seen.checked && seen.data_version == v) return std::size_t{0};
  auto counts = db.query("SELECT (SELECT count(*) FROM papers), (SELECT count(*) FROM papers_fts_docsize)");
  if (!counts) return std::unexpected(std::move(counts.error()));
  auto row = counts->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const std::int64_t papers = sqlite3_column_int64(counts->raw(), 0);
  const std::int64_t rows = sqlite3_column_int64(counts->raw(), 1);
  counts = Result<Stmt>{};
  seen.checked = true;
  seen.data_version = v;
  if (papers == rows) return std::size_t{0};

  // Another writer changed one table and not the other: the missing search
  // rows are made from the index's rows, and rows of papers that are gone (or
  // a paper's second row) are dropped.
  detail::fts_forget(db);
  std::size_t mended = 0;
  auto r = transaction(db, [&]() -> Status {
    std::unordered_map<std::string, bool> listed;
    {
      auto ids = db.prepare("SELECT id FROM papers");
      if (!ids) return std::unexpected(std::move(ids.error()));
      for (;;) {
        auto next = ids->step();
        if (!next) return std::unexpected(std::move(next.error()));
        if (!*next) break;
        if (auto id = ids->text(0)) listed.emplace(std::move(*id), false);
      }
    }
    std::vector<std::string> stray, twice;
    auto map = detail::fts_rows_of(db);
    if (!map) return std::unexpected(std::move(map.error()));
    for (const auto& [id, rowids] : (*map)->rows) {
      auto it = listed.find(id);
      if (it == listed.end()) {
        stray.push_back(id);
      } else {
        it->second = true;
        if (rowids.size() > 1) twice.push_back(id);
      }
    }
    for (const auto& id : stray) {
      if (auto d = detail::fts_delete_tx(db, id); !d) return d;
      ++mended;
    }
    for (const auto& id : twice) {
      if (auto d = detail::fts_delete_tx(db, id); !d) return d;
      if (auto i = insert_search_row(db, id); !i) return i;
      ++mended;
    }
    for (const auto& [id, has_row] : listed) {
      if (has_row) continue;
      if (auto i = insert_search_row(db, id); !i) return i;
      ++mended;
    }
    return {};
  });
  if (!r) {
    detail::fts_forget(db);
    seen.checked = false;
    return std::unexpected(std::move(r.error()));
  }
  log::warn("paperloom_core::db::papers", "the search table disagreed with the papers of the index; mended it",
            {{"papers", std::to_string(papers)}, {"search_rows", std::to_string(rows)},
             {"mended", std::to_string(mended)}});
  return mended;
}

Result<SearchPage> run_fts_page(const IndexConnection& conn, std::string match_expr, std::optional<std::string> tag,
                                std::uint32_t offset, std::uint32_t limit, std::function<bool()> wanted,
                                std::uint32_t snippets) {
  return conn.call([expr = std::move(match_expr), tag = std::move(tag), offset, limit, snippets,
                    wanted = std::move(wanted)](Db& db) -> Result<SearchPage> {
    if (wanted && !wanted()) return SearchPage{.total = 0, .hits = {}, .superseded = true};
    return page_in(db, expr, tag, offset, std::clamp<std::uint32_t>(limit, 1, 1000), snippets, wanted);
  });
}

Result<std::vector<PaperHit>> run_fts(const IndexConnection& conn, std::string match_expr,
                                      std::optional<std::string> tag, std::uint32_t limit) {
  auto page = run_fts_page(conn, std::move(match_expr), std::move(tag), 0, limit);
  if (!page) return std::unexpected(std::move(page.error()));
  return std::move(page->hits);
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

Result<SearchPage> search_fts_page(const IndexConnection& conn, std::string_view text, std::optional<std::string> tag,
                                   bool any_words, std::uint32_t offset, std::uint32_t limit,
                                   std::function<bool()> wanted, std::uint32_t snippets) {
  auto expr = fts_match_expr(text, any_words ? " OR " : " ");
  if (!expr) return SearchPage{};
  return run_fts_page(conn, std::move(*expr), std::move(tag), offset, limit, std::move(wanted), snippets);
}

Result<std::vector<PaperHit>> search_fts(const IndexConnection& conn, std::string_view text,
                                         std::optional<std::string> tag, std::uint32_t limit) {
  return search_with(conn, text, std::move(tag), limit, " ");
}

Result<std::vector<PaperHit>> search_fts_any_words(const IndexConnection& conn, std::string_view text,
                                                   std::optional<std::string> tag, std::uint32_t limit) {
  return search_with(conn, text, std::move(tag), limit, " OR ");
}

}  // namespace paperloom_core::db::papers
