#include "core/db/migrations.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "core/db/authors.h"
#include "core/db/sqlite.h"
#include "core/log.h"

namespace paperloom_core::db::migrations {

namespace {
constexpr std::string_view kTarget = "paperloom_core::db::migrations";

Status add_column_if_missing(Db& db, std::string_view table, std::string_view column, std::string_view sql) {
  auto has = column_exists(db, table, column);
  if (!has) return std::unexpected(std::move(has.error()));
  if (*has) return {};
  return db.exec(sql);
}

Result<bool> table_exists(Db& db, std::string_view name) {
  auto v = db.query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?)", name);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->value_or(false);
}

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A stand-in for the module of a virtual table whose extension this program no
// longer loads: just enough for SQLite to DROP the table through its normal
// path, so the schema is never edited by hand.
namespace placeholder_vtab {
int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(placeholder)");
  if (rc != SQLITE_OK) return rc;
  *out = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (!*out) return SQLITE_NOMEM;
  **out = sqlite3_vtab{};
  return SQLITE_OK;
}
int disconnect(sqlite3_vtab* vt) {
  sqlite3_free(vt);
  return SQLITE_OK;
}
int best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  info->estimatedCost = 1e9;
  return SQLITE_OK;
}
int open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = static_cast<sqlite3_vtab_cursor*>(sqlite3_malloc(sizeof(sqlite3_vtab_cursor)));
  if (!*out) return SQLITE_NOMEM;
  **out = sqlite3_vtab_cursor{};
  return SQLITE_OK;
}
int close(sqlite3_vtab_cursor* c) {
  sqlite3_free(c);
  return SQLITE_OK;
}
int filter(sqlite3_vtab_cursor*, int, const char*, int, sqlite3_value**) { return SQLITE_OK; }
int next(sqlite3_vtab_cursor*) { return SQLITE_OK; }
int eof(sqlite3_vtab_cursor*) { return 1; }
int column(sqlite3_vtab_cursor*, sqlite3_context* ctx, int) {
  sqlite3_result_null(ctx);
  return SQLITE_OK;
}
int rowid(sqlite3_vtab_cursor*, sqlite3_int64* out) {
  *out = 0;
  return SQLITE_OK;
}

sqlite3_module make() {
  sqlite3_module m{};
  m.iVersion = 0;
  m.xCreate = connect;
  m.xConnect = connect;
  m.xBestIndex = best_index;
  m.xDisconnect = disconnect;
  m.xDestroy = disconnect;
  m.xOpen = open;
  m.xClose = close;
  m.xFilter = filter;
  m.xNext = next;
  m.xEof = eof;
  m.xColumn = column;
  m.xRowid = rowid;
  return m;
}
const sqlite3_module kModule = make();
}  // namespace placeholder_vtab

// "CREATE VIRTUAL TABLE name USING module(...)" → module.
std::optional<std::string> virtual_table_module(std::string_view sql) {
  std::string upper(sql);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.find("CREATE VIRTUAL TABLE") == std::string::npos) return std::nullopt;
  auto at = upper.find(" USING ");
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + 7;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n')) ++i;
  std::size_t j = i;
  while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
  if (j == i) return std::nullopt;
  return std::string(sql.substr(i, j - i));
}

Status drop_table(Db& db, std::string_view name) {
  auto dropped = db.exec("DROP TABLE IF EXISTS " + quote_identifier(name));
  if (dropped) return dropped;
  // A virtual table of a module that is not loaded cannot be dropped as is:
  // lend SQLite a placeholder module of that name for the one DROP.
  auto sql = db.query_value<std::string>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", name);
  if (!sql || !*sql) return dropped;
  auto module = virtual_table_module(**sql);
  if (!module) return dropped;
  if (sqlite3_create_module_v2(db.raw(), module->c_str(), &placeholder_vtab::kModule, nullptr, nullptr) != SQLITE_OK) {
    return dropped;
  }
  auto again = db.exec("DROP TABLE IF EXISTS " + quote_identifier(name));
  sqlite3_create_module_v2(db.raw(), module->c_str(), nullptr, nullptr, nullptr);
  return again;
}

}  // namespace

Result<bool> column_exists(Db& db, std::string_view table, std::string_view column) {
  auto st = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto name = st->text(1);
    if (name && *name == column) return true;
  }
  return false;
}

Status m_0001_authors_author_id(Db& db) {
  if (auto r = add_column_if_missing(db, "authors", "author_id", "ALTER TABLE authors ADD COLUMN author_id TEXT"); !r) {
    return r;
  }
  return db.exec("CREATE INDEX IF NOT EXISTS idx_authors_author_id ON authors(author_id)");
}

Status m_0002_authors_source(Db& db) {
  return add_column_if_missing(db, "authors", "source",
                               "ALTER TABLE authors ADD COLUMN source TEXT NOT NULL DEFAULT 'arxiv'");
}

Status m_0003_papers_openreview_columns(Db& db) {
  if (auto r = add_column_if_missing(db, "papers", "openreview_id", "ALTER TABLE papers ADD COLUMN openreview_id TEXT");
      !r) {
    return r;
  }
  if (auto r = db.exec("CREATE INDEX IF NOT EXISTS idx_papers_openreview_id ON papers(openreview_id)"); !r) return r;
  if (auto r = add_column_if_missing(db, "papers", "venue", "ALTER TABLE papers ADD COLUMN venue TEXT"); !r) return r;
  return add_column_if_missing(db, "papers", "venue_id", "ALTER TABLE papers ADD COLUMN venue_id TEXT");
}

Status m_0004_papers_main_attachment_kind(Db& db) {
  if (auto r = add_column_if_missing(db, "papers", "main_attachment_kind",
                                     "ALTER TABLE papers ADD COLUMN main_attachment_kind TEXT");
      !r) {
    return r;
  }
  return db.exec("CREATE INDEX IF NOT EXISTS idx_papers_main_attachment_kind ON papers(main_attachment_kind)");
}

Status m_0005_papers_published(Db& db) {
  if (auto r = add_column_if_missing(db, "papers", "published", "ALTER TABLE papers ADD COLUMN published TEXT"); !r) {
    return r;
  }
  return db.exec("CREATE INDEX IF NOT EXISTS idx_papers_published ON papers(published)");
}

Status m_0006_drop_semantic_index(Db& db) {
  if (auto r = drop_table(db, "chunks"); !r) return r;
  std::vector<std::string> names;
  {
    // The statement is finished before any table is dropped.
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB 'chunk_vectors_*'");
    if (!st) return std::unexpected(std::move(st.error()));
    PL_ASSIGN_OR_RETURN(names, st->column<std::string>());
  }
  for (const auto& name : names) {
    // A shadow table may already be gone with its virtual table.
    auto exists = table_exists(db, name);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) continue;
    if (auto r = drop_table(db, name); !r) return r;
  }
  auto exists = table_exists(db, "chunk_vectors");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return drop_table(db, "chunk_vectors");
  return {};
}

Status m_0007_papers_fts_authors(Db& db) {
  auto exists = table_exists(db, "papers_fts");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  auto has = column_exists(db, "papers_fts", "authors");
  if (!has) return std::unexpected(std::move(has.error()));
  if (*has) return {};
  return transaction(db, [&]() -> Status {
    return db.exec(R"sql(
      DROP TABLE IF EXISTS papers_fts_v2;
      CREATE VIRTUAL TABLE papers_fts_v2 USING fts5(
        id UNINDEXED, title, abstract, fulltext, authors, tokenize = 'porter unicode61'
      );
      INSERT INTO papers_fts_v2(id, title, abstract, fulltext, authors)
        SELECT f.id, f.title, f.abstract, f.fulltext,
               COALESCE((SELECT group_concat(a.name, ', ')
                           FROM (SELECT name FROM authors WHERE paper_id = f.id ORDER BY position) a), '')
          FROM papers_fts f;
      DROP TABLE papers_fts;
      ALTER TABLE papers_fts_v2 RENAME TO papers_fts;
    )sql");
  });
}

Status m_0008_papers_added_at(Db& db) {
  return add_column_if_missing(db, "papers", "added_at", "ALTER TABLE papers ADD COLUMN added_at INTEGER");
}

namespace {

std::mutex disk_free_mutex;
std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> disk_free_override;

// Bytes free for this program on the disk that holds `folder`.
std::optional<std::uint64_t> disk_free(const std::filesystem::path& folder) {
  {
    std::lock_guard lock(disk_free_mutex);
    if (disk_free_override) return disk_free_override(folder);
  }
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// The index file's size as SQLite counts it, and its folder; nothing for an
// index that lives in memory.
std::optional<std::pair<std::uint64_t, std::filesystem::path>> index_size(Db& db) {
  const char* file = sqlite3_db_filename(db.raw(), "main");
  if (!file || !*file) return std::nullopt;
  auto pages = db.query_value<std::int64_t>("PRAGMA page_count");
  auto page_size = db.query_value<std::int64_t>("PRAGMA page_size");
  if (!pages || !*pages || !page_size || !*page_size) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(**pages) * static_cast<std::uint64_t>(**page_size),
                   std::filesystem::path(file).parent_path()};
}

std::string megabytes(std::uint64_t bytes) { return fmt::format("{} MB", (bytes + 999'999) / 1'000'000); }

// What the last run_pending on this thread left for after the open.
thread_local PendingSearchRebuild t_pending;

// The tables and triggers of an update in progress. The triggers sit on the
// old table's content (and go with it at the swap), so that a row written
// by any connection while the copy runs is copied again before the swap.
constexpr std::string_view kScratch = "papers_fts_next";
constexpr std::string_view kSetUpUpdate = R"sql(
  CREATE TABLE IF NOT EXISTS search_update_changed (row INTEGER PRIMARY KEY);
  DELETE FROM search_update_changed;
  CREATE TABLE IF NOT EXISTS search_update_owner (token TEXT NOT NULL);
  DELETE FROM search_update_owner;
  CREATE TRIGGER IF NOT EXISTS search_update_on_insert AFTER INSERT ON papers_fts_content BEGIN
    INSERT OR IGNORE INTO search_update_changed VALUES (new.id);
  END;
  CREATE TRIGGER IF NOT EXISTS search_update_on_delete AFTER DELETE ON papers_fts_content BEGIN
    INSERT OR IGNORE INTO search_update_changed VALUES (old.id);
  END;
  CREATE TRIGGER IF NOT EXISTS search_update_on_update AFTER UPDATE ON papers_fts_content BEGIN
    INSERT OR IGNORE INTO search_update_changed VALUES (old.id);
    INSERT OR IGNORE INTO search_update_changed VALUES (new.id);
  END;
)sql";

// Runs `body` inside "BEGIN IMMEDIATE" … "COMMIT": the write lock is taken at
// the start, so the batch never has to upgrade a read and fail as busy.
template <class F>
Status immediate(Db& db, F&& body) {
  if (auto b = db.exec("BEGIN IMMEDIATE"); !b) return b;
  Status r = body();
  if (!r) {
    db.rollback_quietly();
    return r;
  }
  if (auto c = db.exec("COMMIT"); !c) {
    db.rollback_quietly();
    return c;
  }
  return {};
}

Result<bool> definition_holds(Db& db, std::string_view marker) {
  auto sql = db.query_value<std::string>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'papers_fts'");
  if (!sql) return std::unexpected(std::move(sql.error()));
  if (!*sql) return true;  // no table: nothing to rebuild
  return (*sql)->find(marker) != std::string::npos;
}

Status check_owner(Db& db, const std::string& token) {
  auto owner = db.query_value<std::string>("SELECT token FROM search_update_owner");
  if (!owner) return std::unexpected(std::move(owner.error()));
  if (*owner && **owner == token) return {};
  return std::unexpected(Error::msg("the search index update was taken over by another start of the program"));
}

// Copies the search row of `rowid` from the old table again (or drops it from
// the new one when the old one no longer has it).
Status recopy(Db& db, std::int64_t rowid) {
  if (auto r = db.execute("DELETE FROM papers_fts_next WHERE rowid = ?", rowid); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = db.execute("INSERT INTO papers_fts_next(rowid, id, title, abstract, fulltext, authors) "
                          "SELECT rowid, id, title, abstract, fulltext, authors FROM papers_fts WHERE rowid = ?",
                          rowid);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = db.execute("DELETE FROM search_update_changed WHERE row = ?", rowid); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

Result<std::vector<std::int64_t>> changed_rows(Db& db, std::size_t limit) {
  auto st = db.query("SELECT row FROM search_update_changed ORDER BY row LIMIT ?", static_cast<std::int64_t>(limit));
  if (!st) return std::unexpected(std::move(st.error()));
  return st->column<std::int64_t>();
}

std::string new_token() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

std::mutex hook_mutex;
std::function<bool(std::uint64_t, std::uint64_t)> batch_hook;

bool call_batch_hook(std::uint64_t copied, std::uint64_t total) {
  std::function<bool(std::uint64_t, std::uint64_t)> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = batch_hook;
  }
  return !hook || hook(copied, total);
}

// The one-step form of a search-table migration run on its own (the open
// leaves a pending update to update_search_table, run in the background).
Status rebuild_search_table(Db& db, std::string_view marker) {
  auto holds = definition_holds(db, marker);
  if (!holds) return std::unexpected(std::move(holds.error()));
  if (*holds) return {};
  return update_search_table(db, SearchUpdate{});
}

}  // namespace

Result<bool> search_table_current(Db& db) { return definition_holds(db, kSearchTableOptions); }

PendingSearchRebuild take_pending_search_rebuild() { return std::exchange(t_pending, PendingSearchRebuild{}); }

void set_search_update_batch_hook_for_tests(std::function<bool(std::uint64_t, std::uint64_t)> hook) {
  std::lock_guard lock(hook_mutex);
  batch_hook = std::move(hook);
}

namespace {

// One step of the update: a transaction on the connection the runner gives.
using Step = std::function<Status(Db&)>;

// Drops what an update that failed left, unless another start of the program
// took the update over: the triggers would record every later write, and the
// half-made copy holds disk space the program's writes may need.
void drop_leftovers(const std::function<Status(const Step&)>& run, const std::string& token) {
  (void)run([&](Db& db) -> Status {
    return immediate(db, [&]() -> Status {
      PL_TRY(check_owner(db, token));
      return db.exec("DROP TRIGGER IF EXISTS search_update_on_insert; DROP TRIGGER IF EXISTS search_update_on_delete; "
                     "DROP TRIGGER IF EXISTS search_update_on_update; DROP TABLE IF EXISTS " + std::string(kScratch) +
                     "; DROP TABLE IF EXISTS search_update_changed; DROP TABLE IF EXISTS search_update_owner;");
    });
  });
}

Status update_with(const std::function<Status(const Step&)>& run, const SearchUpdate& update) {
  auto record = [&](Db& db) -> Status {
    for (const auto& id : update.record) {
      if (auto r = db.execute("INSERT OR IGNORE INTO schema_migrations(id, applied_at) VALUES (?, ?)", id,
                              update.applied_at);
          !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return {};
  };
  bool current = false;
  PL_TRY(run([&](Db& db) -> Status {
    auto holds = search_table_current(db);
    if (!holds) return std::unexpected(std::move(holds.error()));
    current = *holds;
    if (current) return immediate(db, [&] { return record(db); });
    // The copy is written beside the old table, through the log, before the old
    // one goes: twice the index's size, and as much again to compact it after.
    if (auto size = index_size(db)) {
      const std::uint64_t needed = 2 * size->first;
      if (auto free = disk_free(size->second); free && *free < needed) {
        return std::unexpected(Error::msg(
            "There is not enough free disk space to update this library's search index: it needs about " +
            megabytes(needed) + " and " + megabytes(*free) +
            " are free. Search works as before meanwhile; free some space and restart Orvanta to update it."));
      }
    }
    return {};
  }));
  if (current) return {};
  const std::size_t batch = std::max<std::size_t>(1, update.batch_rows);
  const std::string token = new_token();
  std::uint64_t total = 0;
  PL_TRY(run([&](Db& db) { return immediate(db, [&]() -> Status {
    PL_TRY(db.exec("DROP TABLE IF EXISTS " + std::string(kScratch) + "; CREATE VIRTUAL TABLE " + std::string(kScratch) +
                   " USING fts5(id UNINDEXED, title, abstract, fulltext, authors, " +
                   std::string(kSearchTableOptions) + ")"));
    PL_TRY(db.exec(kSetUpUpdate));
    if (auto r = db.execute("INSERT INTO search_update_owner(token) VALUES (?)", token); !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto n = db.query_value<std::int64_t>("SELECT COUNT(*) FROM papers_fts_content");
    if (!n) return std::unexpected(std::move(n.error()));
    total = static_cast<std::uint64_t>(n->value_or(0));
    return {};
  }); }));
  struct Leftovers {
    const std::function<Status(const Step&)>& run;
    const std::string& token;
    bool armed = true;
    ~Leftovers() {
      if (armed) drop_leftovers(run, token);
    }
  } leftovers{run, token};

  // The rows in rowid order, a batch per transaction: writers of the index
  // wait for one batch at most, and what they change meanwhile is recorded by
  // the triggers and copied again below.
  std::int64_t last = 0;
  std::uint64_t copied = 0;
  for (;;) {
    std::int64_t took = 0;
    PL_TRY(run([&](Db& db) { return immediate(db, [&]() -> Status {
      PL_TRY(check_owner(db, token));
      if (auto r = db.execute("INSERT INTO papers_fts_next(rowid, id, title, abstract, fulltext, authors) "
                              "SELECT rowid, id, title, abstract, fulltext, authors FROM papers_fts "
                              "WHERE rowid > ?1 ORDER BY rowid LIMIT ?2",
                              last, static_cast<std::int64_t>(batch));
          !r) {
        return std::unexpected(std::move(r.error()));
      }
      auto top = db.query_value<std::int64_t>("SELECT rowid FROM papers_fts_next ORDER BY rowid DESC LIMIT 1");
      if (!top) return std::unexpected(std::move(top.error()));
      const std::int64_t now_last = top->value_or(last);
      auto n = db.query_value<std::int64_t>("SELECT COUNT(*) FROM papers_fts_content WHERE id > ?1 AND id <= ?2", last,
                                            now_last);
      if (!n) return std::unexpected(std::move(n.error()));
      took = n->value_or(0);
      last = std::max(last, now_last);
      return {};
    }); }));
    if (took == 0) break;
    copied += static_cast<std::uint64_t>(took);
    total = std::max(total, copied);
    if (update.progress) update.progress(copied, total);
    if (!call_batch_hook(copied, total)) {
      return std::unexpected(Error::msg("the search index update was stopped"));
    }
  }

  // The rows written meanwhile, a batch per transaction while many are left;
  // the last few go in the transaction that swaps the tables, so nothing can
  // change between them and the swap.
  for (;;) {
    bool swapped = false;
    PL_TRY(run([&](Db& db) { return immediate(db, [&]() -> Status {
      PL_TRY(check_owner(db, token));
      PL_ASSIGN_OR_RETURN(auto rows, changed_rows(db, batch));
      for (std::int64_t row : rows) PL_TRY(recopy(db, row));
      if (rows.size() >= batch) return {};
      PL_TRY(db.exec("DROP TABLE papers_fts; ALTER TABLE papers_fts_next RENAME TO papers_fts; "
                     "DROP TABLE search_update_changed; DROP TABLE search_update_owner;"));
      PL_TRY(record(db));
      swapped = true;
      return {};
    }); }));
    if (swapped) break;
  }
  leftovers.armed = false;
  if (update.compact) {
    update.compact();
    return {};
  }
  return run([](Db& db) -> Status {
    give_space_back(db);
    return {};
  });
}

}  // namespace

Status update_search_table(Db& db, const SearchUpdate& update) {
  return update_with([&db](const Step& step) { return step(db); }, update);
}

Status update_search_table(const std::function<Status(const std::function<Status(Db&)>&)>& run,
                           const SearchUpdate& update) {
  return update_with(run, update);
}


// The search box queries the last word as a prefix on every key press; without
// prefix indexes a two-letter prefix walks every term that starts with it.
Status m_0009_papers_fts_prefix(Db& db) { return rebuild_search_table(db, "prefix"); }

// A prefix typed in the search box must find the words it begins, which a
// stemmed index alone cannot: the table is rebuilt with the tokenizer that
// also indexes the words as they stand.
Status m_0010_papers_fts_unstemmed_words(Db& db) { return rebuild_search_table(db, "pl_prefix"); }

// A four-letter prefix (and the last word of a query of several, whose rows
// are merged once more to be counted) no longer merges the lists of every word
// it begins.
Status m_0011_papers_fts_prefix_four(Db& db) {
  return rebuild_search_table(db, "prefix = '2 3 4'");
}

Result<std::vector<std::string>> run_pending(Db& db) {
  if (auto r = db.exec("CREATE TABLE IF NOT EXISTS schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL)");
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::set<std::string> done;
  {
    auto st = db.prepare("SELECT id FROM schema_migrations");
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto id = st->text(0);
      if (!id) return std::unexpected(std::move(id.error()));
      done.insert(std::move(*id));
    }
  }
  const std::int64_t now = authors::now_ms();
  std::vector<std::string> applied;
  t_pending = PendingSearchRebuild{};
  t_pending.applied_at = now;
  for (const auto& m : MIGRATIONS) {
    if (done.contains(std::string(m.id))) continue;
    if (m.rebuilds_search_table) {
      auto current = search_table_current(db);
      if (!current) return std::unexpected(std::move(current.error()));
      if (!*current) {
        t_pending.ids.emplace_back(m.id);
        continue;
      }
    }
    log::info(kTarget, "running schema migration: " + std::string(m.description), {{"migration", std::string(m.id)}});
    if (auto r = m.run(db); !r) return std::unexpected(std::move(r.error()));
    if (auto r = db.execute("INSERT INTO schema_migrations(id, applied_at) VALUES (?, ?)", m.id, now); !r) {
      return std::unexpected(std::move(r.error()));
    }
    applied.emplace_back(m.id);
  }
  return applied;
}

void give_space_back(Db& db) {
  // The old table's pages are free pages of the file now, and the log holds a
  // whole copy of the new one: the file is compacted when the disk has room for
  // the compacted copy, and the log is emptied either way. A failure here costs
  // space, never data, so it is logged and the open goes on.
  if (auto size = index_size(db)) {
    auto free = disk_free(size->second);
    if (!free || *free >= size->first) {
      if (auto v = db.exec("VACUUM"); !v) {
        log::warn(kTarget, "the index could not be compacted", {{"error", v.error().display()}});
      }
    } else {
      log::warn(kTarget, "too little free disk space to compact the index",
                {{"needed", megabytes(size->first)}, {"free", megabytes(*free)}});
    }
  }
  if (auto c = db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !c) {
    log::warn(kTarget, "the index log could not be emptied", {{"error", c.error().display()}});
  }
}

void set_disk_free_for_tests(std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> f) {
  std::lock_guard lock(disk_free_mutex);
  disk_free_override = std::move(f);
}

Result<std::vector<MigrationStatus>> status(Db& db) {
  std::map<std::string, std::int64_t> recorded;
  bool has_table = false;
  if (auto probe = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_migrations'")) {
    auto row = probe->step();
    has_table = row && *row;
  }
  if (has_table) {
    auto st = db.prepare("SELECT id, applied_at FROM schema_migrations");
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      auto id = st->text(0);
      auto at = st->i64(1);
      if (id && at) recorded.emplace(std::move(*id), *at);
    }
  }
  std::vector<MigrationStatus> out;
  out.reserve(MIGRATIONS.size());
  for (const auto& m : MIGRATIONS) {
    MigrationStatus s{std::string(m.id), std::string(m.description), false, std::nullopt};
    if (auto it = recorded.find(s.id); it != recorded.end()) {
      s.applied = true;
      s.applied_at = it->second;
    }
    out.push_back(std::move(s));
  }
  return out;
}

nlohmann::ordered_json to_json(const MigrationStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["description"] = s.description;
  j["applied"] = s.applied;
  j["appliedAt"] = s.applied_at ? nlohmann::ordered_json(*s.applied_at) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<MigrationStatus>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& s : list) arr.push_back(to_json(s));
  return arr;
}

}  // namespace paperloom_core::db::migrations
