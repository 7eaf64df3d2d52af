// Helpers for the index tests: a fresh library, raw statements on its worker,
// and a compact paper record builder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/db/sqlite.h"
#include "testing/fixtures.h"

namespace paperloom_core::db::testing {

inline IndexConnection must_open(const std::filesystem::path& root) {
  auto c = open(root);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
  return c ? *c : IndexConnection{};
}

// Runs statements on the worker; fails the test on error.
inline void exec(const IndexConnection& conn, std::string sql) {
  auto r = conn.call([sql = std::move(sql)](Db& db) { return db.exec(sql); });
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

inline std::int64_t count(const IndexConnection& conn, std::string sql) {
  auto r = conn.call([sql = std::move(sql)](Db& db) -> Result<std::int64_t> {
    auto v = db.query_value<std::int64_t>(sql);
    if (!v) return std::unexpected(v.error());
    return v->value_or(0);
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r.value_or(-1);
}

// Every row of a query, each column as text ("NULL" for NULL).
inline std::vector<std::vector<std::string>> rows(const IndexConnection& conn, std::string sql) {
  auto r = conn.call([sql = std::move(sql)](Db& db) -> Result<std::vector<std::vector<std::string>>> {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    std::vector<std::vector<std::string>> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::vector<std::string> cols;
      for (int i = 0; i < st->column_count(); ++i) {
        if (st->column_type(i) == ColumnType::Null) {
          cols.emplace_back("NULL");
        } else if (st->column_type(i) == ColumnType::Integer) {
          cols.push_back(std::to_string(*st->i64(i)));
        } else {
          cols.push_back(st->text(i).value_or("?"));
        }
      }
      out.push_back(std::move(cols));
    }
    return out;
  });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r.value_or(std::vector<std::vector<std::string>>{});
}

inline papers::PaperUpsert paper(std::string id, std::string title = "", std::vector<std::string> authors = {}) {
  papers::PaperUpsert p;
  p.folder_path = "/lib/" + id;
  p.id = std::move(id);
  if (!title.empty()) p.title = std::move(title);
  p.authors = std::move(authors);
  return p;
}

inline void must_upsert(const IndexConnection& conn, papers::PaperUpsert p) {
  auto r = papers::upsert(conn, std::move(p));
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

}  // namespace paperloom_core::db::testing
