// The ordered schema migrations of the library index. Each runs at most once
// per index and is recorded in `schema_migrations`; each checks before it
// changes anything, so running it again after a crash is harmless.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace paperloom_core::db {
class Db;
}

namespace paperloom_core::db::migrations {

struct Migration {
  std::string_view id;
  std::string_view description;
  Status (*run)(Db&);
  // Rebuilds the search table: left by the open for update_search_table.
  bool rebuilds_search_table = false;
};

Status m_0001_authors_author_id(Db& db);
Status m_0002_authors_source(Db& db);
Status m_0003_papers_openreview_columns(Db& db);
Status m_0004_papers_main_attachment_kind(Db& db);
Status m_0005_papers_published(Db& db);
Status m_0006_drop_semantic_index(Db& db);
Status m_0007_papers_fts_authors(Db& db);
Status m_0008_papers_added_at(Db& db);
Status m_0009_papers_fts_prefix(Db& db);
Status m_0010_papers_fts_unstemmed_words(Db& db);
Status m_0011_papers_fts_prefix_four(Db& db);

// The tokenizer and prefix indexes of the search table, as the schema script
// creates it (core/db/schema.cc) and every rebuild of it makes it.
inline constexpr std::string_view kSearchTableOptions = "tokenize = 'pl_prefix porter unicode61', prefix = '2 3 4'";

inline constexpr std::array<Migration, 11> MIGRATIONS = {{
    {"0001_authors_author_id", "Add author_id column + index to authors join table", &m_0001_authors_author_id},
    {"0002_authors_source", "Add source column (default 'arxiv') to authors join table", &m_0002_authors_source},
    {"0003_papers_openreview_columns", "Add openreview_id + venue + venue_id columns + index to papers",
     &m_0003_papers_openreview_columns},
    {"0004_papers_main_attachment_kind",
     "Add main_attachment_kind column to papers (e.g. 'pdf', 'web_url', 'docx')", &m_0004_papers_main_attachment_kind},
    {"0005_papers_published", "Add published (ISO date) column + index to papers for full-date list sorting",
     &m_0005_papers_published},
    {"0006_drop_semantic_index", "Drop the removed semantic-search chunk + vector tables", &m_0006_drop_semantic_index},
    {"0007_papers_fts_authors", "Add author names to the papers_fts search index", &m_0007_papers_fts_authors},
    {"0008_papers_added_at", "Add added_at (synced arrival date from attachments.json) to papers",
     &m_0008_papers_added_at},
    {"0009_papers_fts_prefix", "Add two- and three-letter prefix indexes to the papers_fts search index",
     &m_0009_papers_fts_prefix, true},
    {"0010_papers_fts_unstemmed_words", "Index the words as they stand beside their stems, so prefixes find them",
     &m_0010_papers_fts_unstemmed_words, true},
    {"0011_papers_fts_prefix_four", "Add a four-letter prefix index to the papers_fts search index",
     &m_0011_papers_fts_prefix_four, true},
}};

struct MigrationStatus {
  std::string id;
  std::string description;
  bool applied = false;
  std::optional<std::int64_t> applied_at;
};

// {"id", "description", "applied", "appliedAt"} in this order; appliedAt null when not applied.
nlohmann::ordered_json to_json(const MigrationStatus& s);
nlohmann::ordered_json to_json(const std::vector<MigrationStatus>& list);

// Runs the migrations not yet recorded, in order; gives the ids applied now.
// The search-table rebuilds are left pending when the table needs one: a
// large library's takes minutes, and its papers are listed meanwhile, so the
// open hands them to update_search_table (see take_pending_search_rebuild).
Result<std::vector<std::string>> run_pending(Db& db);

// The search-table migrations that the last run_pending on this thread left
// pending, with the time of that run, to be recorded with the update.
struct PendingSearchRebuild {
  std::vector<std::string> ids;
  std::int64_t applied_at = 0;
};
PendingSearchRebuild take_pending_search_rebuild();

// Whether the search table stands as the program defines it.
Result<bool> search_table_current(Db& db);

struct SearchUpdate {
  std::vector<std::string> record;  // migration ids recorded in the swap's transaction
  std::int64_t applied_at = 0;
  std::size_t batch_rows = 100;
  // Rows copied so far and the rows to copy, after each batch.
  std::function<void(std::uint64_t copied, std::uint64_t total)> progress;
  // Gives the space back after the swap, in place of give_space_back on the
  // update's connection (the program compacts beside its worker).
  std::function<void()> compact;
};

// Rebuilds the search table as the program defines it, on a connection of its
// own while other connections read and write the index: the free disk is
// checked first; the rows are copied into a new table in rowid batches, a
// transaction each; rows written meanwhile (recorded by triggers on the old
// table) are copied again; the last of them, the swap and the record of
// `record` share one transaction; then the space is given back. Stopped at any
// point (a crash, an error), the old table stays whole and in use, nothing is
// recorded, and the next update starts afresh. Rowids are kept.
Status update_search_table(Db& db, const SearchUpdate& update);
// The same, each step (one transaction, the compaction at the end) run by
// `run` on the connection it chooses: the program runs them as jobs of the
// library's own worker, so its edits queue between two batches instead of
// meeting a second writer's lock, and a failed update drops what it made.
Status update_search_table(const std::function<Status(const std::function<Status(Db&)>&)>& run,
                           const SearchUpdate& update);

// Called after each batch of update_search_table (nullptr: none); answering
// false stops the update there, as a crash would.
void set_search_update_batch_hook_for_tests(std::function<bool(std::uint64_t copied, std::uint64_t total)> hook);

// Compacts the index file (when the disk has room for it) and empties its log,
// after a migration that rewrote a large table.
void give_space_back(Db& db);

// Replaces the free-space probe of the disk check (nullptr: the real one).
void set_disk_free_for_tests(std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> f);

// Whether `table` (a fixed name of this module, never input) has `column`.
Result<bool> column_exists(Db& db, std::string_view table, std::string_view column);

// Every migration of the registry with its state; a missing table means none applied.
Result<std::vector<MigrationStatus>> status(Db& db);

}  // namespace paperloom_core::db::migrations
