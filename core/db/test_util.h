// Helpers for the index tests: a fresh library, raw statements on its worker,
// and a compact paper record builder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/db/migrations.h"

#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/db/sqlite.h"
#include "testing/fixtures.h"

namespace paperloom_core::db::testing {

// Opens the index and waits for the update of its search table, when the open
// started one.
inline IndexConnection must_open(const std::filesystem::path& root) {
  auto c = open(root);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().display());
  wait_for_search_index(root);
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

// Holds an update of a search table after its first batch until released (or
// stops it there, as a crash would, when `stop`); undone when it goes.
class HeldSearchUpdate {
 public:
  explicit HeldSearchUpdate(bool stop = false) : stop_(stop) {
    migrations::set_search_update_batch_hook_for_tests([this](std::uint64_t copied, std::uint64_t total) {
      std::unique_lock lock(m_);
      if (!reached_) {
        reached_ = true;
        copied_ = copied;
        total_ = total;
      }
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || stop_; });
      return !stop_;
    });
  }
  ~HeldSearchUpdate() {
    release();
    migrations::set_search_update_batch_hook_for_tests(nullptr);
  }
  HeldSearchUpdate(const HeldSearchUpdate&) = delete;
  HeldSearchUpdate& operator=(const HeldSearchUpdate&) = delete;

  // Waits (at most 60 s) for the first batch; false when none came.
  bool wait_for_batch() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return reached_; });
  }
  void release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::uint64_t copied() const { return copied_; }
  std::uint64_t total() const { return total_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool reached_ = false;
  bool released_ = false;
  std::uint64_t copied_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace paperloom_core::db::testing
