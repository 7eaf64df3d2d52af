// The row loops of the index's queries: step to the end with each row handed
// on, and the same over a list of ids bound a chunk at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/sqlite.h"
#include "core/error.h"

namespace paperloom_core::db {

// "?,?,…,?": `n` parameters for an IN list.
std::string placeholders(std::size_t n);

// Steps `st` to its end, handing each row to `row`; the first failure ends it.
Status each_row(Stmt& st, const std::function<Status(Stmt&)>& row);

// `before` "(" placeholders ")" `after`, prepared for each run of at most
// `chunk` of `ids` with that run bound, and each row handed to `row`.
Status each_row_in(Db& db, const std::vector<std::string>& ids, std::size_t chunk, std::string_view before,
                   std::string_view after, const std::function<Status(Stmt&)>& row);

}  // namespace paperloom_core::db
