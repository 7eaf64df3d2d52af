// Where each paper's row of `papers_fts` lives. The table's `id` column is not
// indexed, so "DELETE FROM papers_fts WHERE id = ?" reads the whole table: per
// paper written that made bulk indexing quadratic. The connection keeps a map
// from paper id to FTS rowids instead, read once from the table and kept up to
// date by the writers; a stale map is only ever a cost (every delete checks
// the id too), never a wrong row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace paperloom_core::db {
class Db;
}

namespace paperloom_core::db::papers::detail {

struct FtsRowMap {
  bool built = false;
  std::uint64_t rollbacks = 0;  // the connection's rollback count when built
  std::int64_t max_rowid = 0;
  std::unordered_map<std::string, std::vector<std::int64_t>> rows;
};

// The connection's map, read from the table when it is missing or stale.
Result<FtsRowMap*> fts_rows_of(Db& db);
// Deletes every search row of `id`.
Status fts_delete_tx(Db& db, std::string_view id);
// Inserts the search row of `id` (after fts_delete_tx).
Status fts_insert_tx(Db& db, std::string_view id, std::string_view title, std::string_view abstract,
                     std::string_view fulltext, std::string_view authors);
// Whether `id` has exactly one search row and it holds these texts.
Result<bool> fts_row_holds(Db& db, std::string_view id, std::string_view title, std::string_view abstract,
                           std::string_view fulltext, std::string_view authors);
// Whether `id` has a search row: the rows the map names are looked up by their
// rowid; only when it names none is the table read whole, so that a row some
// other connection wrote is still found.
Result<bool> fts_has_row(Db& db, std::string_view id);
// Forgets the map, after a rollback undid changes it had recorded.
void fts_forget(Db& db);

}  // namespace paperloom_core::db::papers::detail
