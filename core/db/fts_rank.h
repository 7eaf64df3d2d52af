#pragma once

#include <cstdint>
#include <vector>

#include "core/db/sqlite.h"

namespace paperloom_core::db {

// What one pass over the matches of a search gathers to rank them: for each
// matching row, its rowid and, per phrase of the query, the column-weighted
// number of its instances; with the table's row count, its token count and the
// rows each phrase occurs in, the caller scores every row exactly as FTS5's
// bm25() with the same weights does (bm25_score below).
//
// The built-in bm25() is slow on long rows for reasons that do not change its
// answer: it builds a sorted array of every instance of every phrase (a paper's
// full text holds hundreds), reads each column's weight back from its argument
// per instance, looks the row's size up in the size table with a statement per
// row, and counts each phrase's rows with a query of its own, which for a
// prefix term with no prefix index merges every matching term's list again.
// This one walks each phrase's positions in place, reads the row sizes of the
// whole table once (kept while the index is unchanged) and, for a query of one
// phrase whose rows are all read, counts that phrase's rows from the pass itself.
struct RankPass {
  // Set by the caller before the pass.
  std::vector<double> weights;  // per column, as bm25()'s arguments
  bool rows_are_phrase_hits = false;  // one phrase, and every matching row is read
  const std::vector<std::pair<std::int64_t, int>>* sizes = nullptr;  // (rowid, tokens), by rowid

  // Gathered by the pass.
  bool started = false;
  int phrases = 0;
  std::int64_t table_rows = 0;
  std::int64_t table_tokens = 0;
  std::vector<std::int64_t> phrase_rows;  // per phrase; filled at the end when rows_are_phrase_hits
  std::vector<std::int64_t> rowids;
  std::vector<int> tokens;      // per row
  std::vector<double> freq;     // rows x phrases
  std::size_t size_at = 0;      // where the last row's size was found in `sizes`
};

// Registers "pl_rank_pass" on the connection: pl_rank_pass(fts_table, pointer)
// with the pointer a RankPass bound as "pl_rank_pass" (sqlite3_bind_pointer);
// it records the current row into the pass and answers NULL.
Status register_rank_pass(Db& db);

// The rows of the search table with their token counts, by rowid.
Result<std::vector<std::pair<std::int64_t, int>>> read_row_sizes(Db& db, const std::string& table);

// The score bm25() gives row `row` of the pass (more negative is better).
double bm25_score(const RankPass& pass, const std::vector<double>& idf, std::size_t row);
// The per-phrase idf as bm25() computes it.
std::vector<double> bm25_idf(const RankPass& pass);

}  // namespace paperloom_core::db
