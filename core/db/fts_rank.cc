#include "core/db/fts_rank.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/db/fts_tokenizer.h"

namespace paperloom_core::db {

namespace {

constexpr const char* kPointerType = "pl_rank_pass";

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  ++*static_cast<std::int64_t*>(user);
  return SQLITE_OK;
}

// The first row of a pass: what bm25() reads once per statement.
int start(const Fts5ExtensionApi* api, Fts5Context* fts, RankPass& pass) {
  pass.started = true;
  pass.phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  pass.table_rows = rows;
  pass.table_tokens = tokens;
  pass.phrase_rows.assign(static_cast<std::size_t>(pass.phrases), 0);
  if (!(pass.rows_are_phrase_hits && pass.phrases == 1)) {
    for (int i = 0; rc == SQLITE_OK && i < pass.phrases; ++i) {
      rc = api->xQueryPhrase(fts, i, &pass.phrase_rows[static_cast<std::size_t>(i)], count_row);
    }
  }
  return rc;
}

// One of the position list's varints (SQLite's, as fts5 writes them); false
// at the list's end.
bool next_position_varint(const unsigned char*& a, const unsigned char* end, std::uint32_t& v) {
  v = 0;
  for (int i = 0; i < 5 && a < end; ++i) {
    const unsigned char byte = *a++;
    v = (v << 7) | (byte & 0x7f);
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// The column-weighted instances of a phrase in the current row, the first one
// (in column `col`) given by xPhraseFirst and the rest read straight from the
// position list that its iterator spans, as xPhraseNext would read them: a 1
// switches to the column that follows it (the next value being that column's
// first offset), any other value v steps the offset by v - 2. Reading them here
// rather than through xPhraseNext, one call per instance, halves the ranking of
// a short prefix, whose rows hold hundreds of instances. A word indexed beside
// its stem can come twice at one position (from a prefix index): a step of no
// offset is that same instance again.
double weighted_instances(const Fts5PhraseIter& it, int col, const std::vector<double>& weights) {
  auto weight = [&](std::uint32_t c) { return c < weights.size() ? weights[c] : 1.0; };
  double w = weight(static_cast<std::uint32_t>(col));
  double f = w;
  const unsigned char* a = it.a;
  std::uint32_t v = 0;
  while (next_position_varint(a, it.b, v)) {
    if (v == 1) {
      if (!next_position_varint(a, it.b, v)) break;
      w = weight(v);
      if (!next_position_varint(a, it.b, v)) break;
      f += w;
    } else if (v != 2) {
      f += w;
    }
  }
  return f;
}

void record(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n, sqlite3_value** args) {
  auto* pass = n >= 1 ? static_cast<RankPass*>(sqlite3_value_pointer(args[0], kPointerType)) : nullptr;
  if (!pass) {
    sqlite3_result_error(ctx, "pl_rank_pass needs its pass", -1);
    return;
  }
  int rc = pass->started ? SQLITE_OK : start(api, fts, *pass);
  const std::int64_t rowid = api->xRowid(fts);
  const std::size_t at = pass->freq.size();
  pass->freq.resize(at + static_cast<std::size_t>(pass->phrases), 0.0);
  for (int p = 0; rc == SQLITE_OK && p < pass->phrases; ++p) {
    Fts5PhraseIter it;
    int col = 0, off = 0;
    rc = api->xPhraseFirst(fts, p, &it, &col, &off);
    double f = 0.0;
    if (rc == SQLITE_OK && col >= 0) f = weighted_instances(it, col, pass->weights);
    pass->freq[at + static_cast<std::size_t>(p)] = f;
  }
  // The rows come in rowid order, and so do the sizes.
  int tokens = -1;
  if (rc == SQLITE_OK && pass->sizes) {
    const auto& sizes = *pass->sizes;
    std::size_t i = pass->size_at;
    if (i >= sizes.size() || sizes[i].first > rowid) {
      i = static_cast<std::size_t>(
          std::lower_bound(sizes.begin(), sizes.end(), std::pair<std::int64_t, int>{rowid, INT32_MIN}) -
          sizes.begin());
    }
    while (i < sizes.size() && sizes[i].first < rowid) ++i;
    if (i < sizes.size() && sizes[i].first == rowid) tokens = sizes[i].second;
    pass->size_at = i;
  }
  if (rc == SQLITE_OK && tokens < 0) rc = api->xColumnSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  pass->rowids.push_back(rowid);
  pass->tokens.push_back(tokens);
  sqlite3_result_null(ctx);
}

// SQLite's variable-length integers, as the size table stores each column's count.
bool next_varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
  v = 0;
  for (int i = 0; i < 9; ++i) {
    if (p >= end) return false;
    const unsigned char b = *p++;
    if (i == 8) {
      v = (v << 8) | b;
      return true;
    }
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) return true;
  }
  return true;
}

}  // namespace

Status register_rank_pass(Db& db) {
  auto api = fts5_api_of(db.raw());
  if (!api) return std::unexpected(std::move(api.error()));
  fts5_api* fts = *api;
  int rc = fts->xCreateFunction(fts, "pl_rank_pass", nullptr, record, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db.raw(), rc));
  return {};
}

Result<std::vector<std::pair<std::int64_t, int>>> read_row_sizes(Db& db, const std::string& table) {
  auto st = db.prepare("SELECT id, sz FROM \"" + table + "_docsize\" ORDER BY id");
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::pair<std::int64_t, int>> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    sqlite3_stmt* raw = st->raw();
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 1));
    const auto* end = p + sqlite3_column_bytes(raw, 1);
    int sum = 0;
    std::uint64_t v = 0;
    while (p && p < end && next_varint(p, end, v)) sum += static_cast<int>(static_cast<std::uint32_t>(v));
    out.emplace_back(sqlite3_column_int64(raw, 0), sum);
  }
  return out;
}

std::vector<double> bm25_idf(const RankPass& pass) {
  std::vector<double> idf;
  idf.reserve(pass.phrase_rows.size());
  const std::int64_t rows = pass.table_rows;
  for (std::int64_t hits : pass.phrase_rows) {
    double v = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (v <= 0.0) v = 1e-6;
    idf.push_back(v);
  }
  return idf;
}

// The same expression, in the same order, as bm25(), so that the scores are the same numbers.
double bm25_score(const RankPass& pass, const std::vector<double>& idf, std::size_t row) {
  const double k1 = 1.2;
  const double b = 0.75;
  const double avgdl = static_cast<double>(pass.table_tokens) / static_cast<double>(pass.table_rows);
  const double D = static_cast<double>(pass.tokens[row]);
  double score = 0.0;
  const auto phrases = static_cast<std::size_t>(pass.phrases);
  for (std::size_t i = 0; i < phrases; ++i) {
    const double f = pass.freq[row * phrases + i];
    score += idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl)));
  }
  return -1.0 * score;
}

}  // namespace paperloom_core::db
