/*
 * Runs a query over its rows, or over a long id list split into chunks, and stops at the first
 * error, whether from SQLite or from the row handler.
 */
#include "core/db/rows.h"

#include <algorithm>

namespace paperloom_core::db {

std::string placeholders(std::size_t n) {
  std::string p;
  p.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) p += ',';
    p += '?';
  }
  return p;
}

Status each_row(Stmt& st, const std::function<Status(Stmt&)>& row) {
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    PL_TRY(row(st));
  }
}

Status each_row_in(Db& db, const std::vector<std::string>& ids, std::size_t chunk, std::string_view before,
                   std::string_view after, const std::function<Status(Stmt&)>& row) {
  // Five ids with a chunk of 2 give runs of 2, 2 and 1. chunk must be above zero, or at would
  // never advance. No ids means no query and success.
  for (std::size_t at = 0; at < ids.size(); at += chunk) {
    const std::size_t n = std::min(chunk, ids.size() - at);
    auto st = db.prepare(std::string(before) + "(" + placeholders(n) + ")" + std::string(after));
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<std::string> part(ids.begin() + static_cast<std::ptrdiff_t>(at),
                                  ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    PL_TRY(st->bind_texts(part));
    PL_TRY(each_row(*st, row));
  }
  return {};
}

}  // namespace paperloom_core::db
