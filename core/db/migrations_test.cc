#include "core/db/migrations.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "core/db/authors.h"
#include "core/db/fts_tokenizer.h"
#include "core/db/index.h"
#include "core/db/schema.h"
#include "core/tasks.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::IsOk;

namespace paperloom_core::db {
namespace {

using paperloom_testing::TempLibrary;
using testing::count;
using testing::must_open;
using testing::rows;
using Rows = std::vector<std::vector<std::string>>;

// Builds an index file the way an early release left it, with a plain
// connection of its own (not the cached worker).
void write_old_index(const std::filesystem::path& root, const std::string& sql) {
  std::filesystem::create_directories(root / ".paperloom");
  auto db = Db::open(index_path(root));
  ASSERT_THAT(db, IsOk());
  ASSERT_THAT(register_search_tokenizer(db->raw()), IsOk());
  auto r = db->exec(sql);
  ASSERT_THAT(r, IsOk());
}

constexpr const char* kOldLayout = R"sql(
  CREATE TABLE papers (id TEXT PRIMARY KEY, folder_path TEXT NOT NULL, pdf_path TEXT, arxiv_id TEXT, doi TEXT,
    title TEXT, year INTEGER, primary_category TEXT, abstract TEXT, imported_at INTEGER, updated_at INTEGER);
  CREATE TABLE authors (paper_id TEXT NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL,
    PRIMARY KEY (paper_id, position));
  CREATE VIRTUAL TABLE papers_fts USING fts5(id UNINDEXED, title, abstract, fulltext, tokenize = 'porter unicode61');
  CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
  INSERT INTO schema_meta VALUES ('version', '1');
  INSERT INTO papers (id, folder_path, title) VALUES ('p1', '/l/p1', 'Old paper'), ('p2', '/l/p2', 'Lonely');
  INSERT INTO authors VALUES ('p1', 1, 'Grace Hopper'), ('p1', 0, 'Ada Lovelace');
  INSERT INTO papers_fts (id, title, abstract, fulltext) VALUES ('p1', 'Old paper', 'abs', 'body text'),
    ('p2', 'Lonely', '', '');
  CREATE TABLE chunks (id INTEGER PRIMARY KEY, text TEXT);
  CREATE TABLE chunk_vectors_rowids (x);
  CREATE TABLE chunk_vectors_chunks00 (y);
  INSERT INTO chunks VALUES (1, 'some chunk');
)sql";

TEST(Migrations, AnOldLayoutOpensAndIsBroughtUpToDate) {
  TempLibrary lib;
  write_old_index(lib.root(), kOldLayout);
  paperloom_testing::LogCapture logs;
  auto conn = must_open(lib.root());

  auto author_cols = rows(conn, "SELECT name FROM pragma_table_info('authors')");
  EXPECT_EQ(author_cols, (Rows{{"paper_id"}, {"position"}, {"name"}, {"author_id"}, {"source"}}));
  EXPECT_EQ(rows(conn, "SELECT DISTINCT source FROM authors"), (Rows{{"arxiv"}}));
  auto paper_cols = rows(conn, "SELECT name FROM pragma_table_info('papers')");
  std::vector<std::string> names;
  for (auto& c : paper_cols) names.push_back(c[0]);
  for (const char* c : {"openreview_id", "venue", "venue_id", "published", "main_attachment_kind", "added_at"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), c), names.end()) << c;
  }
  EXPECT_EQ(rows(conn, "SELECT name FROM pragma_table_info('papers_fts')"),
            (Rows{{"id"}, {"title"}, {"abstract"}, {"fulltext"}, {"authors"}}));
  EXPECT_EQ(rows(conn, "SELECT id, title, fulltext, authors FROM papers_fts ORDER BY id"),
            (Rows{{"p1", "Old paper", "body text", "Ada Lovelace, Grace Hopper"}, {"p2", "Lonely", "", ""}}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'chunk%'"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'papers_fts_v2'"), 0);
  EXPECT_EQ(rows(conn, "SELECT value FROM schema_meta WHERE key = 'version'"), (Rows{{"2"}}));
  EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), (Rows{{"ok"}}));
  EXPECT_EQ(count(conn, "SELECT COUNT(DISTINCT applied_at) FROM schema_migrations"), 1);
  EXPECT_EQ(logs.count(log::Level::Info, "schema migrations applied"), 1u);
  EXPECT_EQ(logs.count(log::Level::Info, "running schema migration: Drop the removed semantic-search chunk + vector tables"),
            1u);
  // Full-text search works on the migrated table, authors included.
  auto hits = papers::search_fts(conn, "lovelace", std::nullopt, 10);
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "p1");
}

TEST(Migrations, AVirtualTableOfAModuleNoLongerLoadedIsDroppedCleanly) {
  TempLibrary lib;
  // Create chunk_vectors with a module only this setup connection knows, the
  // way a removed vector extension left it behind.
  {
    std::filesystem::create_directories(lib.hidden());
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(index_path(lib.root()).c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE VIRTUAL TABLE chunk_vectors USING fts5(embedding);"
                           "INSERT INTO chunk_vectors VALUES ('v');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Rename the module in the stored schema to one nobody registers; a
    // separate file keeps the production path free of schema edits.
    ASSERT_EQ(sqlite3_exec(h,
                           "PRAGMA writable_schema = ON;"
                           "UPDATE sqlite_master SET sql = replace(sql, 'fts5', 'vec0') WHERE name = 'chunk_vectors';"
                           "PRAGMA writable_schema = RESET;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  auto conn = must_open(lib.root());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunk_vectors'"), 0);
  // The shadow tables of the old table went with the DROPs of step 3.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'chunk_vectors%'"), 0);
}

TEST(Migrations, TheSearchTableGainsPrefixIndexesKeepingEveryRowAndRowid) {
  TempLibrary lib;
  // An index of the release before the prefix indexes: the search table has
  // its author column but no prefix option, and rows with gaps in their rowids.
  write_old_index(lib.root(), std::string(SCHEMA_SQL) + R"sql(;
    DROP TABLE papers_fts;
    CREATE VIRTUAL TABLE papers_fts USING fts5(id UNINDEXED, title, abstract, fulltext, authors,
      tokenize = 'porter unicode61');
    INSERT INTO papers_fts(rowid, id, title, abstract, fulltext, authors) VALUES
      (3, 'p1', 'Graph networks', 'abs', 'neural body', 'Ada Lovelace'),
      (17, 'p2', 'Lonely', '', '', '');
    INSERT INTO papers(id, folder_path) VALUES ('p1', 'p1'), ('p2', 'p2');
    CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
    INSERT INTO schema_migrations VALUES ('0001_authors_author_id', 5), ('0002_authors_source', 5),
      ('0003_papers_openreview_columns', 5), ('0004_papers_main_attachment_kind', 5), ('0005_papers_published', 5),
      ('0006_drop_semantic_index', 5), ('0007_papers_fts_authors', 5), ('0008_papers_added_at', 5);
  )sql");
  auto conn = must_open(lib.root());
  EXPECT_EQ(rows(conn, "SELECT id FROM schema_migrations WHERE applied_at != 5 ORDER BY id"),
            (Rows{{"0009_papers_fts_prefix"}, {"0010_papers_fts_unstemmed_words"}, {"0011_papers_fts_prefix_four"}}));
  auto sql = rows(conn, "SELECT sql FROM sqlite_master WHERE name = 'papers_fts'");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_NE(sql[0][0].find(migrations::kSearchTableOptions), std::string::npos) << sql[0][0];
  EXPECT_EQ(rows(conn, "SELECT rowid, id, title, fulltext, authors FROM papers_fts ORDER BY rowid"),
            (Rows{{"3", "p1", "Graph networks", "neural body", "Ada Lovelace"}, {"17", "p2", "Lonely", "", ""}}));
  EXPECT_EQ(rows(conn, "SELECT id FROM papers_fts WHERE papers_fts MATCH '\"ne\"*'"), (Rows{{"p1"}}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'papers_fts_v3'"), 0);
}

// An index of the release before: stems alone, rows with gaps in their rowids.
// The rebuild that adds the words as they stand runs on its own too, on an
// index whose later rebuild (the four-letter prefix index) is already recorded,
// so that what it leaves is not the later one's work.
TEST(Migrations, TheSearchTableIsRebuiltSoPrefixesFindTheWordsTheyBegin) {
  struct Case {
    const char* name;
    const char* prefix;    // the old table's prefix option
    const char* recorded;  // recorded beyond 0001..0009
  } cases[] = {
      {"after the prefix indexes", "2 3", ""},
      {"with the four-letter prefix index recorded", "2 3 4", ", ('0011_papers_fts_prefix_four', 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempLibrary lib;
    write_old_index(lib.root(), std::string(SCHEMA_SQL) + R"sql(;
      DROP TABLE papers_fts;
      CREATE VIRTUAL TABLE papers_fts USING fts5(id UNINDEXED, title, abstract, fulltext, authors,
        tokenize = 'porter unicode61', prefix = ')sql" + c.prefix + R"sql(');
      INSERT INTO papers_fts(rowid, id, title, abstract, fulltext, authors) VALUES
        (4, 'p1', 'Bayesian networks', 'abs', 'deep learning', 'Ada Lovelace'),
        (19, 'p2', 'Lonely', '', 'University press', '');
      INSERT INTO papers(id, folder_path) VALUES ('p1', 'p1'), ('p2', 'p2');
      CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
      INSERT INTO schema_migrations VALUES ('0001_authors_author_id', 5), ('0002_authors_source', 5),
        ('0003_papers_openreview_columns', 5), ('0004_papers_main_attachment_kind', 5), ('0005_papers_published', 5),
        ('0006_drop_semantic_index', 5), ('0007_papers_fts_authors', 5), ('0008_papers_added_at', 5),
        ('0009_papers_fts_prefix', 5))sql" + c.recorded + ";");
    auto conn = must_open(lib.root());
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_migrations WHERE id = '0010_papers_fts_unstemmed_words' "
                          "AND applied_at != 5"),
              1);
    auto sql = rows(conn, "SELECT sql FROM sqlite_master WHERE name = 'papers_fts'");
    ASSERT_EQ(sql.size(), 1u);
    EXPECT_NE(sql[0][0].find(migrations::kSearchTableOptions), std::string::npos) << sql[0][0];
    EXPECT_EQ(rows(conn, "SELECT rowid, id, title, fulltext, authors FROM papers_fts ORDER BY rowid"),
              (Rows{{"4", "p1", "Bayesian networks", "deep learning", "Ada Lovelace"},
                    {"19", "p2", "Lonely", "University press", ""}}));
    for (const auto& [expr, want] : std::vector<std::pair<std::string, Rows>>{
             {"\"bay\"*", {{"p1"}}}, {"\"learni\"*", {{"p1"}}}, {"\"universit\"*", {{"p2"}}},
             {"\"learning\"", {{"p1"}}}, {"\"universe\"*", {}}}) {
      EXPECT_EQ(rows(conn, "SELECT id FROM papers_fts WHERE papers_fts MATCH '" + expr + "'"), want) << expr;
    }
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'papers_fts_v%'"), 0);
    testing::exec(conn, "INSERT INTO papers_fts(papers_fts) VALUES ('integrity-check')");
  }
}

// The index of the release before the four-letter prefix index: the search
// table is rebuilt once, as a new index makes it, keeping every row, rowid and
// answer; prefixes of every length still find the words they begin, stemmed
// or not, and a four-letter prefix ranks as the merged words did.
TEST(Migrations, TheSearchTableOfTheLastReleaseGainsTheFourLetterPrefixIndex) {
  TempLibrary lib;
  write_old_index(lib.root(), std::string(SCHEMA_SQL) + R"sql(;
    DROP TABLE papers_fts;
    CREATE VIRTUAL TABLE papers_fts USING fts5(id UNINDEXED, title, abstract, fulltext, authors,
      tokenize = 'pl_prefix porter unicode61', prefix = '2 3');
    INSERT INTO papers_fts(rowid, id, title, abstract, fulltext, authors) VALUES
      (5, 'p1', 'Bayesian networks', 'Bayes and bayesians', 'deep learning, learned', 'Ada Lovelace'),
      (9, 'p2', 'Learning to rank', '', 'University press; learning learning', ''),
      (23, 'p3', 'Lonely', '', 'Universal bayesian', 'Alan Turing');
    INSERT INTO papers(id, folder_path) VALUES ('p1', 'p1'), ('p2', 'p2'), ('p3', 'p3');
    CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
    INSERT INTO schema_migrations VALUES ('0001_authors_author_id', 5), ('0002_authors_source', 5),
      ('0003_papers_openreview_columns', 5), ('0004_papers_main_attachment_kind', 5), ('0005_papers_published', 5),
      ('0006_drop_semantic_index', 5), ('0007_papers_fts_authors', 5), ('0008_papers_added_at', 5),
      ('0009_papers_fts_prefix', 5), ('0010_papers_fts_unstemmed_words', 5);
  )sql");
  auto conn = must_open(lib.root());
  EXPECT_EQ(rows(conn, "SELECT id FROM schema_migrations WHERE applied_at != 5 ORDER BY id"),
            (Rows{{"0011_papers_fts_prefix_four"}}));
  auto sql = rows(conn, "SELECT sql FROM sqlite_master WHERE name = 'papers_fts'");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_NE(sql[0][0].find(migrations::kSearchTableOptions), std::string::npos) << sql[0][0];
  EXPECT_EQ(rows(conn, "SELECT rowid, id, title FROM papers_fts ORDER BY rowid"),
            (Rows{{"5", "p1", "Bayesian networks"}, {"9", "p2", "Learning to rank"}, {"23", "p3", "Lonely"}}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'papers_fts_v5'"), 0);
  testing::exec(conn, "INSERT INTO papers_fts(papers_fts) VALUES ('integrity-check')");

  // The program's answers (hits, order, count) on the rebuilt table and on the
  // table as the last release had it, made again from the same rows.
  const std::vector<std::string> texts = {"lear", "baye", "univ", "networks baye", "turi", "lea", "le",
                                          "learn", "bayesia", "universi"};
  auto answers = [&] {
    std::vector<std::pair<std::vector<std::string>, std::uint64_t>> out;
    for (const auto& text : texts) {
      auto page = papers::search_fts_page(conn, text, std::nullopt, false, 0, 10, {}, 0);
      EXPECT_THAT(page, IsOk()) << text;
      if (!page) return out;
      std::vector<std::string> ids;
      for (const auto& h : page->hits) ids.push_back(h.id);
      out.emplace_back(std::move(ids), page->total);
    }
    return out;
  };
  const auto now = answers();
  ASSERT_EQ(now.size(), texts.size());
  EXPECT_EQ(now[0].first, (std::vector<std::string>{"p2", "p1"}));
  EXPECT_EQ(now[1].first, (std::vector<std::string>{"p1", "p3"}));
  EXPECT_EQ(now[2].second, 2u);
  EXPECT_EQ(now[3].first, (std::vector<std::string>{"p1"}));
  EXPECT_EQ(now[4].first, (std::vector<std::string>{"p3"}));
  testing::exec(conn, R"sql(
    CREATE VIRTUAL TABLE papers_fts_old USING fts5(id UNINDEXED, title, abstract, fulltext, authors,
      tokenize = 'pl_prefix porter unicode61', prefix = '2 3');
    INSERT INTO papers_fts_old(rowid, id, title, abstract, fulltext, authors)
      SELECT rowid, id, title, abstract, fulltext, authors FROM papers_fts;
    DROP TABLE papers_fts;
    ALTER TABLE papers_fts_old RENAME TO papers_fts;
  )sql");
  EXPECT_EQ(answers(), now);
}

// A new index holds the search table exactly as the rebuilds make it.
TEST(Migrations, ANewIndexHasTheSearchTableTheRebuildsMake) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  auto sql = rows(conn, "SELECT sql FROM sqlite_master WHERE name = 'papers_fts'");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_NE(sql[0][0].find(migrations::kSearchTableOptions), std::string::npos) << sql[0][0];
}

// The descriptions logged as the migrations ran, in order.
std::vector<std::string> ran(const paperloom_testing::LogCapture& logs) {
  std::vector<std::string> out;
  const std::string_view head = "running schema migration: ";
  for (const auto& r : logs.records()) {
    if (r.level == log::Level::Info && r.message.starts_with(head)) out.push_back(r.message.substr(head.size()));
  }
  return out;
}

std::string description_of(std::string_view id) {
  for (const auto& m : migrations::MIGRATIONS) {
    if (m.id == id) return std::string(m.description);
  }
  ADD_FAILURE() << "no migration " << id;
  return "";
}

// Migrations recorded as applied are not run again, even where what they would
// make is missing; the others run in order; a second open of the index, on a
// connection of its own, runs and logs none, and keeps every record's time.
TEST(Migrations, OnlyThePendingOnesRunAndASecondOpenAppliesNothing) {
  TempLibrary lib;
  write_old_index(lib.root(), std::string(SCHEMA_SQL) + R"sql(;
    CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
    INSERT INTO schema_migrations VALUES ('0001_authors_author_id', 5), ('0002_authors_source', 5),
      ('0003_papers_openreview_columns', 5), ('0004_papers_main_attachment_kind', 5), ('0005_papers_published', 5),
      ('9999_from_the_future', 7);
    ALTER TABLE papers ADD COLUMN main_attachment_kind TEXT;
    CREATE TABLE chunks (id INTEGER PRIMARY KEY, text TEXT);
  )sql");
  std::vector<std::string> pending;
  for (const auto& m : migrations::MIGRATIONS) {
    if (m.id > std::string_view("0005_papers_published")) pending.emplace_back(m.description);
  }
  Rows before;
  {
    paperloom_testing::LogCapture logs;
    auto conn = must_open(lib.root());
    EXPECT_EQ(ran(logs), pending);
    EXPECT_EQ(logs.count(log::Level::Info, "schema migrations applied"), 1u);
    // Recorded ones did not run: the indexes that 0003, 0004 and 0005 make are not there.
    EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_master WHERE name IN ('idx_papers_openreview_id', "
                         "'idx_papers_published', 'idx_papers_main_attachment_kind')"),
              Rows{});
    // Pending ones did: 0006 dropped the old chunks, 0008 added the arrival date.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'chunks'"), 0);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM pragma_table_info('papers') WHERE name = 'added_at'"), 1);
    before = rows(conn, "SELECT id, applied_at FROM schema_migrations ORDER BY id");
    EXPECT_EQ(before.size(), pending.size() + 6);
    auto status = conn.call([](Db& db) { return migrations::status(db); });
    ASSERT_THAT(status, IsOk());
    ASSERT_EQ(status->size(), migrations::MIGRATIONS.size());
    for (const auto& st : *status) {
      EXPECT_TRUE(st.applied) << st.id;
      ASSERT_TRUE(st.applied_at.has_value()) << st.id;
      EXPECT_EQ(*st.applied_at == 5, st.id <= "0005_papers_published") << st.id;
    }
    ASSERT_THAT(conn.close(), IsOk());
  }

  // A later program run: a fresh connection, nothing pending, nothing logged.
  paperloom_testing::LogCapture logs;
  auto again = must_open(lib.root());
  EXPECT_EQ(ran(logs), std::vector<std::string>{});
  EXPECT_EQ(logs.count(log::Level::Info, "schema migrations applied"), 0u);
  EXPECT_EQ(rows(again, "SELECT id, applied_at FROM schema_migrations ORDER BY id"), before);
}

// The state of each migration as recorded: its time when applied, nothing when
// not, in the registry's order; a recorded id the program does not know is left out.
TEST(Migrations, StatusReportsWhatTheTableRecords) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db);
  auto none = migrations::status(*db);
  ASSERT_THAT(none, IsOk());
  ASSERT_EQ(none->size(), migrations::MIGRATIONS.size());
  for (std::size_t i = 0; i < none->size(); ++i) {
    EXPECT_EQ((*none)[i].id, migrations::MIGRATIONS[i].id);
    EXPECT_FALSE((*none)[i].applied) << (*none)[i].id;
    EXPECT_EQ((*none)[i].applied_at, std::nullopt) << (*none)[i].id;
  }
  EXPECT_EQ(migrations::to_json((*none)[1]).dump(),
            R"({"id":"0002_authors_source","description":"Add source column (default 'arxiv') to authors join table","applied":false,"appliedAt":null})");

  ASSERT_TRUE(db->exec("CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);"
                       "INSERT INTO schema_migrations VALUES ('0002_authors_source', 1700000000123),"
                       " ('0007_papers_fts_authors', 42), ('0000_unknown', 9);"));
  auto some = migrations::status(*db);
  ASSERT_THAT(some, IsOk());
  ASSERT_EQ(some->size(), migrations::MIGRATIONS.size());
  for (const auto& st : *some) {
    std::optional<std::int64_t> want;
    if (st.id == "0002_authors_source") want = 1700000000123;
    if (st.id == "0007_papers_fts_authors") want = 42;
    EXPECT_EQ(st.applied, want.has_value()) << st.id;
    EXPECT_EQ(st.applied_at, want) << st.id;
  }
  EXPECT_EQ(migrations::to_json((*some)[1]).dump(),
            R"({"id":"0002_authors_source","description":"Add source column (default 'arxiv') to authors join table","applied":true,"appliedAt":1700000000123})");
}

// What each migration leaves, on an index where it alone is pending and what it
// makes is missing. Every migration of the program has its case here.
TEST(Migrations, EachLeavesWhatItIsFor) {
  const std::string fts_head =
      "DROP TABLE papers_fts; CREATE VIRTUAL TABLE papers_fts USING fts5(id UNINDEXED, title, abstract, fulltext";
  // The search rows of papers the index holds (a search row of no paper is mended away).
  const std::string fts_rows =
      "INSERT INTO papers(id, folder_path) VALUES ('p1', 'p1');"
      "INSERT INTO papers_fts(rowid, id, title, abstract, fulltext, authors) VALUES "
      "(7, 'p1', 'Deep learning', 'abs', 'learning networks', 'Ada Lovelace');";
  std::string options = "'";
  for (char ch : migrations::kSearchTableOptions) options += ch == '\'' ? std::string("''") : std::string(1, ch);
  options += "'";
  struct Case {
    std::string id;
    std::string before;  // run on a current index: undoes the migration's change
    std::string check;   // a query whose rows show the change
    Rows want;
  };
  const std::vector<Case> cases = {
      {"0001_authors_author_id", "ALTER TABLE authors DROP COLUMN author_id;",
       "SELECT (SELECT COUNT(*) FROM pragma_table_info('authors') WHERE name = 'author_id'),"
       " (SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_authors_author_id')",
       {{"1", "1"}}},
      {"0002_authors_source",
       "ALTER TABLE authors DROP COLUMN source; INSERT INTO authors(paper_id, position, name) VALUES ('p1', 0, 'Ada');",
       "SELECT name, source FROM authors", {{"Ada", "arxiv"}}},
      {"0003_papers_openreview_columns",
       "ALTER TABLE papers DROP COLUMN openreview_id; ALTER TABLE papers DROP COLUMN venue;"
       " ALTER TABLE papers DROP COLUMN venue_id;",
       "SELECT (SELECT group_concat(name, ' ') FROM pragma_table_info('papers') WHERE name IN ('openreview_id', 'venue',"
       " 'venue_id')), (SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_papers_openreview_id')",
       {{"openreview_id venue venue_id", "1"}}},
      {"0004_papers_main_attachment_kind", "",
       "SELECT (SELECT COUNT(*) FROM pragma_table_info('papers') WHERE name = 'main_attachment_kind'),"
       " (SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_papers_main_attachment_kind')",
       {{"1", "1"}}},
      {"0005_papers_published", "ALTER TABLE papers DROP COLUMN published;",
       "SELECT (SELECT COUNT(*) FROM pragma_table_info('papers') WHERE name = 'published'),"
       " (SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_papers_published')",
       {{"1", "1"}}},
      {"0006_drop_semantic_index",
       "CREATE TABLE chunks (id INTEGER PRIMARY KEY, text TEXT); CREATE TABLE chunk_vectors_rowids (x);"
       " CREATE TABLE chunk_vectors (y);",
       "SELECT name FROM sqlite_master WHERE name LIKE 'chunk%'", {}},
      {"0007_papers_fts_authors",
       fts_head + ", tokenize = 'porter unicode61');"
                  " INSERT INTO papers(id, folder_path) VALUES ('p1', 'p1');"
                  " INSERT INTO papers_fts(id, title, abstract, fulltext) VALUES ('p1', 'Deep learning', 'abs', 'body');"
                  " INSERT INTO authors(paper_id, position, name) VALUES ('p1', 1, 'Grace Hopper'), ('p1', 0, 'Ada Lovelace');",
       "SELECT id, title, authors FROM papers_fts", {{"p1", "Deep learning", "Ada Lovelace, Grace Hopper"}}},
      {"0008_papers_added_at", "", "SELECT COUNT(*) FROM pragma_table_info('papers') WHERE name = 'added_at'", {{"1"}}},
      {"0009_papers_fts_prefix", fts_head + ", authors, tokenize = 'porter unicode61');" + fts_rows,
       "SELECT instr(sql, " + options + ") > 0, (SELECT group_concat(rowid || id) FROM papers_fts) "
       "FROM sqlite_master WHERE name = 'papers_fts'",
       {{"1", "7p1"}}},
      {"0010_papers_fts_unstemmed_words",
       fts_head + ", authors, tokenize = 'porter unicode61', prefix = '2 3 4');" + fts_rows,
       "SELECT instr(sql, " + options + ") > 0, (SELECT group_concat(rowid || id) FROM papers_fts "
       "WHERE papers_fts MATCH '\"learni\"*') FROM sqlite_master WHERE name = 'papers_fts'",
       {{"1", "7p1"}}},
      {"0011_papers_fts_prefix_four",
       fts_head + ", authors, tokenize = 'pl_prefix porter unicode61', prefix = '2 3');" + fts_rows,
       "SELECT instr(sql, " + options + ") > 0, (SELECT group_concat(rowid || id) FROM papers_fts "
       "WHERE papers_fts MATCH '\"lear\"*') FROM sqlite_master WHERE name = 'papers_fts'",
       {{"1", "7p1"}}},
  };
  for (const auto& m : migrations::MIGRATIONS) {
    const auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.id == m.id; });
    if (c == cases.end()) {
      ADD_FAILURE() << "no case shows what " << m.id << " leaves";
      continue;
    }
    SCOPED_TRACE(c->id);
    TempLibrary lib;
    std::string recorded = "CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);";
    for (const auto& other : migrations::MIGRATIONS) {
      if (other.id != m.id) recorded += "INSERT INTO schema_migrations VALUES ('" + std::string(other.id) + "', 5);";
    }
    write_old_index(lib.root(), std::string(SCHEMA_SQL) + ";" + c->before + recorded);
    paperloom_testing::LogCapture logs;
    auto conn = must_open(lib.root());
    EXPECT_EQ(ran(logs), std::vector<std::string>{description_of(m.id)});
    EXPECT_EQ(rows(conn, c->check), c->want);
    EXPECT_EQ(rows(conn, "SELECT id FROM schema_migrations WHERE applied_at != 5"), (Rows{{std::string(m.id)}}));
    EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'papers_fts_v%'"), 0);
  }
}

TEST(Migrations, AFailingFtsRebuildLeavesTheOldTableAndIsRetried) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec(
      "CREATE VIRTUAL TABLE papers_fts USING fts5(id UNINDEXED, title, abstract, fulltext);"
      "INSERT INTO papers_fts VALUES ('p', 't', 'a', 'f');"));
  // No authors table: the copy step fails inside the transaction.
  auto r = migrations::m_0007_papers_fts_authors(*db);
  ASSERT_FALSE(r);
  EXPECT_FALSE(db->in_transaction());
  auto v2 = db->query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'papers_fts_v2'");
  EXPECT_EQ(v2->value_or(-1), 0);
  auto n = db->query_value<std::int64_t>("SELECT COUNT(*) FROM papers_fts");
  EXPECT_EQ(n->value_or(-1), 1);
  ASSERT_TRUE(db->exec("CREATE TABLE authors (paper_id TEXT, position INTEGER, name TEXT)"));
  EXPECT_TRUE(migrations::m_0007_papers_fts_authors(*db));
  EXPECT_TRUE(*migrations::column_exists(*db, "papers_fts", "authors"));
}

// An index of the last release (search table without the four-letter prefix
// index) holding a few hundred papers with their text, in WAL mode as the
// program keeps it.
std::string last_release_with_papers(int papers) {
  std::string sql = "PRAGMA journal_mode = WAL;" + std::string(SCHEMA_SQL) + R"sql(;
    DROP TABLE papers_fts;
    CREATE VIRTUAL TABLE papers_fts USING fts5(id UNINDEXED, title, abstract, fulltext, authors,
      tokenize = 'pl_prefix porter unicode61', prefix = '2 3');
    ALTER TABLE papers ADD COLUMN main_attachment_kind TEXT;
    ALTER TABLE papers ADD COLUMN added_at INTEGER;
    CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
    INSERT INTO schema_migrations VALUES ('0001_authors_author_id', 5), ('0002_authors_source', 5),
      ('0003_papers_openreview_columns', 5), ('0004_papers_main_attachment_kind', 5), ('0005_papers_published', 5),
      ('0006_drop_semantic_index', 5), ('0007_papers_fts_authors', 5), ('0008_papers_added_at', 5),
      ('0009_papers_fts_prefix', 5), ('0010_papers_fts_unstemmed_words', 5);
    BEGIN;
  )sql";
  unsigned seed = 7;
  for (int i = 0; i < papers; ++i) {
    std::string text;
    for (int w = 0; w < 400; ++w) {
      seed = seed * 1103515245u + 12345u;
      text += "word" + std::to_string((seed >> 8) % 20000) + " ";
    }
    const std::string id = "p" + std::to_string(i);
    sql += "INSERT INTO papers(id, folder_path, title) VALUES ('" + id + "', '" + id + "', 'Paper " + id + "');";
    sql += "INSERT INTO papers_fts(id, title, abstract, fulltext, authors) VALUES ('" + id + "', 'Paper " + id +
           "', '', '" + text + "', 'Ada Lovelace');";
  }
  return sql + "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
}

std::uintmax_t size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

TEST(Migrations, TheSearchTableRebuildGivesItsSpaceBack) {
  TempLibrary lib;
  write_old_index(lib.root(), last_release_with_papers(300));
  const auto file = index_path(lib.root());
  const auto before = size_or_zero(file);
  ASSERT_GT(before, 1'000'000u);
  auto conn = must_open(lib.root());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_migrations WHERE id = '0011_papers_fts_prefix_four'"), 1);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers"), 300);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts WHERE papers_fts MATCH 'word1*'"), 300);
  // No pages of the old table left in the file, no copy of the new one left in the log.
  EXPECT_EQ(count(conn, "PRAGMA freelist_count"), 0);
  EXPECT_EQ(size_or_zero(file.string() + "-wal"), 0u);
  // The new table carries one more prefix index than the old one, and no more.
  const auto after = size_or_zero(file);
  EXPECT_LT(after, before * 3 / 2) << before << " → " << after;
  (void)conn.close();
}

// While the space is given back, the update's bar stands full: its task names
// that step, once every row is copied and before the task ends.
TEST(Migrations, TheUpdateNamesTheStepOfGivingTheSpaceBack) {
  TempLibrary lib;
  write_old_index(lib.root(), last_release_with_papers(300));
  auto sink = paperloom_testing::recording_sink();
  set_index_task_sink(sink);
  auto conn = must_open(lib.root());
  wait_for_search_index(lib.root());
  set_index_task_sink(nullptr);
  std::vector<std::string> seen;  // each snapshot of the update: its counts or its step, and its status
  for (const auto& p : sink->payloads("task:update")) {
    if (p.value("kind", "") != kSearchIndexUpdateKind) continue;
    const auto progress = p.value("progress", json::Json::object());
    std::string what = progress.contains("step") ? progress["step"].get<std::string>()
                       : progress.contains("total")
                           ? std::to_string(progress["completed"].get<int>()) + "/" + std::to_string(progress["total"].get<int>())
                           : std::string("-");
    if (seen.empty() || seen.back() != what + " " + p.value("status", "")) seen.push_back(what + " " + p.value("status", ""));
  }
  ASSERT_GE(seen.size(), 3u) << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[seen.size() - 3], "300/300 running") << ::testing::PrintToString(seen);
  EXPECT_EQ(seen[seen.size() - 2], std::string(kGivingSpaceBack) + " running") << ::testing::PrintToString(seen);
  EXPECT_EQ(seen.back(), std::string(kGivingSpaceBack) + " done") << ::testing::PrintToString(seen);
  (void)conn.close();
}

// The last task of `kind` for the library, if any.
std::optional<tasks::TaskSnapshot> last_task(const std::filesystem::path& root) {
  std::optional<tasks::TaskSnapshot> out;
  std::error_code ec;
  const auto canon = std::filesystem::weakly_canonical(root, ec).string();
  for (auto& t : tasks::snapshots()) {
    if (t.kind == kSearchIndexUpdateKind && t.root_path == canon) {
      if (!out) out = t;  // newest first
    }
  }
  return out;
}

std::string search_table_sql(const IndexConnection& conn) {
  auto sql = rows(conn, "SELECT sql FROM sqlite_master WHERE name = 'papers_fts'");
  return sql.size() == 1 ? sql[0][0] : "";
}

// What an update leaves behind while it has not swapped the tables.
std::int64_t update_leftovers(const IndexConnection& conn) {
  return count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'search_update%' OR name LIKE 'papers_fts_next%'");
}

// Searches need not wait for the disk space to come back: once the new table
// is in place they answer, while the compaction still runs beside them.
TEST(Migrations, SearchesAnswerWhileTheUpdateGivesTheSpaceBack) {
  TempLibrary lib;
  write_old_index(lib.root(), last_release_with_papers(300));
  // The compaction asks for the free disk first: it is held there.
  std::mutex m;
  std::condition_variable cv;
  int asked = 0;
  bool compacting = false, release = false;
  migrations::set_disk_free_for_tests([&](const std::filesystem::path&) -> std::optional<std::uint64_t> {
    std::unique_lock lock(m);
    if (++asked == 2) {  // the first is the check before the copy
      compacting = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    }
    return std::uint64_t{1} << 40;
  });
  auto opened = open(lib.root());
  ASSERT_THAT(opened, IsOk());
  auto conn = *opened;
  bool reached = false;
  {
    std::unique_lock lock(m);
    reached = cv.wait_for(lock, std::chrono::seconds(60), [&] { return compacting; });
  }
  EXPECT_TRUE(reached) << "the update never began to give its space back";
  const bool searchable = !search_index_updating(lib.root());
  auto hits = papers::search_fts_page(conn, "paper p299", std::nullopt, false, 0, 10);
  auto task = last_task(lib.root());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  wait_for_search_index(lib.root());
  migrations::set_disk_free_for_tests(nullptr);
  EXPECT_TRUE(searchable);
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->hits.size(), 1u);
  EXPECT_EQ(hits->hits[0].id, "p299");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, tasks::TaskStatus::Running);
  ASSERT_TRUE(task->progress);
  EXPECT_EQ(task->progress->step.value_or(""), std::string(kGivingSpaceBack));
  (void)conn.close();
}

TEST(Migrations, TooLittleFreeDiskRefusesTheRebuildAndLeavesTheIndexAsItWas) {
  TempLibrary lib;
  write_old_index(lib.root(), last_release_with_papers(20));
  migrations::set_disk_free_for_tests([](const std::filesystem::path&) { return std::optional<std::uint64_t>(4096); });
  auto conn = must_open(lib.root());
  migrations::set_disk_free_for_tests(nullptr);
  // The library opens; the update says why it did not run, and search goes on
  // with the table as it was.
  auto task = last_task(lib.root());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, tasks::TaskStatus::Error);
  const std::string said = task->error.value_or("");
  EXPECT_NE(said.find("There is not enough free disk space to update this library's search index"), std::string::npos)
      << said;
  EXPECT_NE(said.find("MB are free"), std::string::npos) << said;
  EXPECT_FALSE(search_index_updating(lib.root()));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_migrations WHERE id = '0011_papers_fts_prefix_four'"), 0);
  EXPECT_EQ(search_table_sql(conn).find(migrations::kSearchTableOptions), std::string::npos);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts WHERE papers_fts MATCH 'word1*'"), 20);
  EXPECT_EQ(update_leftovers(conn), 0);
  // With room on the disk, the next open brings it up to date.
  ASSERT_THAT(conn.close(), IsOk());
  conn = must_open(lib.root());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_migrations WHERE id = '0011_papers_fts_prefix_four'"), 1);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers"), 20);
  (void)conn.close();
}

// An upgraded library opens at once: its papers are listed, and written, while
// its search table is rebuilt in the background; searches wait for it; what
// was written meanwhile is in the new table; the migration is recorded with
// the swap, and the space is given back.
TEST(Migrations, AnUpgradedLibraryIsListedAndWrittenWhileItsSearchIndexUpdates) {
  TempLibrary lib;
  write_old_index(lib.root(), last_release_with_papers(300));
  testing::HeldSearchUpdate held;
  auto opened = open(lib.root());
  ASSERT_THAT(opened, IsOk());
  auto conn = *opened;
  ASSERT_TRUE(held.wait_for_batch());
  EXPECT_EQ(held.copied(), 100u);
  EXPECT_EQ(held.total(), 300u);
  EXPECT_TRUE(search_index_updating(lib.root()));
  auto task = last_task(lib.root());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, tasks::TaskStatus::Running);
  EXPECT_EQ(task->label, std::string(kSearchIndexUpdating));

  auto listed = papers::list(conn, {}, 0, 500);
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(listed->size(), 300u);
  // Writes while the copy is held: a paper imported, one edited in the part
  // already copied, one deleted there, and one edited in the part not copied yet.
  auto zebra = testing::paper("zebra", "Zebra stripes");
  zebra.fulltext = "quagga";
  testing::must_upsert(conn, zebra);
  auto edited = testing::paper("p5", "Okapi giraffes");
  testing::must_upsert(conn, edited);
  ASSERT_THAT(papers::delete_(conn, "p7"), IsOk());
  testing::must_upsert(conn, testing::paper("p250", "Narwhal tusks"));
  held.release();
  wait_for_search_index(lib.root());
  // No pages of the old table left in the file, no copy of the new one in the log.
  EXPECT_EQ(size_or_zero(index_path(lib.root()).string() + "-wal"), 0u);
  EXPECT_EQ(count(conn, "PRAGMA freelist_count"), 0);

  EXPECT_FALSE(search_index_updating(lib.root()));
  task = last_task(lib.root());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, tasks::TaskStatus::Done);
  ASSERT_TRUE(task->progress);
  EXPECT_EQ(task->progress->completed, task->progress->total);
  EXPECT_NE(search_table_sql(conn).find(migrations::kSearchTableOptions), std::string::npos);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_migrations WHERE id = '0011_papers_fts_prefix_four' AND "
                        "applied_at != 5"),
            1);
  EXPECT_EQ(update_leftovers(conn), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts"), 300);
  for (const auto& [expr, want] : std::vector<std::pair<std::string, Rows>>{{"quag*", {{"zebra"}}},
                                                                          {"okap*", {{"p5"}}},
                                                                          {"narwh*", {{"p250"}}},
                                                                          {"\"paper p7\"", {}},
                                                                          {"\"paper p5\"", {}},
                                                                          {"\"paper p299\"", {{"p299"}}}}) {
    EXPECT_EQ(rows(conn, "SELECT id FROM papers_fts WHERE papers_fts MATCH '" + expr + "'"), want) << expr;
  }
  auto hits = papers::search_fts(conn, "zebr", std::nullopt, 10);
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 1u);
  // The writers of the running program keep finding their rows.
  testing::must_upsert(conn, testing::paper("zebra", "Zebra crossing"));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts WHERE id = 'zebra'"), 1);
  testing::exec(conn, "INSERT INTO papers_fts(papers_fts) VALUES ('integrity-check')");
  (void)conn.close();
}

// An update stopped half-way (an error, or the program killed) leaves the old
// table whole and searched, records nothing, and runs again at the next open.
TEST(Migrations, AnUpdateStoppedHalfWayLeavesTheOldTableAndRunsAgain) {
  // Killed first, while the test has started no threads of its own for the fork to leave behind.
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    TempLibrary lib;
    write_old_index(lib.root(), last_release_with_papers(300));
    if (killed) {
      // A child process copies on a connection of its own and is killed while
      // it holds after its first batch.
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(ready[0]);
        migrations::set_search_update_batch_hook_for_tests([&](std::uint64_t, std::uint64_t) {
          char c = 'b';
          (void)!::write(ready[1], &c, 1);
          for (;;) ::pause();
          return true;
        });
        auto db = Db::open(index_path(lib.root()));
        if (db && register_search_tokenizer(db->raw())) (void)migrations::update_search_table(*db, {});
        ::_exit(3);
      }
      ::close(ready[1]);
      char c = 0;
      const bool batch_done = ::read(ready[0], &c, 1) == 1;
      ::close(ready[0]);
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(batch_done) << "the child ended before its first batch";
      ASSERT_TRUE(WIFSIGNALED(status));
    } else {
      testing::HeldSearchUpdate stop(true);
      auto conn = must_open(lib.root());
      auto task = last_task(lib.root());
      ASSERT_TRUE(task);
      EXPECT_EQ(task->status, tasks::TaskStatus::Error);
      EXPECT_NE(task->error.value_or("").find("This library's search index could not be updated"), std::string::npos);
      EXPECT_FALSE(search_index_updating(lib.root()));
      ASSERT_THAT(conn.close(), IsOk());
    }
    {
      // Left as a stopped update leaves it: a killed one its copy half made, one
      // that failed nothing of its own (its triggers would record every later
      // write); the old table searched either way.
      auto db = Db::open(index_path(lib.root()));
      ASSERT_THAT(db, IsOk());
      ASSERT_THAT(register_search_tokenizer(db->raw()), IsOk());
      auto made = db->query_value<std::int64_t>(
          "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'search_update%' OR name LIKE 'papers_fts_next%'");
      ASSERT_THAT(made, IsOk());
      if (killed) {
        auto half = db->query_value<std::int64_t>("SELECT COUNT(*) FROM papers_fts_next");
        ASSERT_THAT(half, IsOk());
        EXPECT_EQ(half->value_or(-1), 100);
      } else {
        EXPECT_EQ(made->value_or(-1), 0);
      }
      auto old = db->query_value<std::int64_t>("SELECT COUNT(*) FROM papers_fts WHERE papers_fts MATCH 'word1*'");
      ASSERT_THAT(old, IsOk());
      EXPECT_EQ(old->value_or(-1), 300);
      auto recorded =
          db->query_value<std::int64_t>("SELECT COUNT(*) FROM schema_migrations WHERE id = '0011_papers_fts_prefix_four'");
      EXPECT_EQ(recorded->value_or(-1), 0);
    }
    auto conn = must_open(lib.root());
    EXPECT_NE(search_table_sql(conn).find(migrations::kSearchTableOptions), std::string::npos);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_migrations WHERE id = '0011_papers_fts_prefix_four'"), 1);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts WHERE papers_fts MATCH 'word1*'"), 300);
    EXPECT_EQ(update_leftovers(conn), 0);
    testing::exec(conn, "INSERT INTO papers_fts(papers_fts) VALUES ('integrity-check')");
    (void)conn.close();
  }
}


// The program's own edits made while a batch of the update holds the write
// lock (not only between batches) succeed: an edit that reads before it
// writes must wait for the lock rather than fail on it.
TEST(Migrations, EditsThatReadFirstSucceedWhileTheUpdateCopiesABatch) {
  TempLibrary lib;
  write_old_index(lib.root(), last_release_with_papers(1500));
  std::mutex m;
  std::condition_variable cv;
  bool first = false;
  migrations::set_search_update_batch_hook_for_tests([&](std::uint64_t, std::uint64_t) {
    {
      std::lock_guard lock(m);
      first = true;
    }
    cv.notify_all();
    return true;
  });
  auto opened = open(lib.root());
  ASSERT_THAT(opened, IsOk());
  auto conn = *opened;
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return first; });
  }
  ASSERT_TRUE(search_index_updating(lib.root()));
  // A deletion reads the paper's authors before it deletes: its transaction
  // holds a read when it asks for the lock the batch holds.
  EXPECT_THAT(papers::delete_(conn, "p7"), IsOk());
  EXPECT_THAT(authors::set_paper_authors(conn, "p9", {"Grace Hopper"}), IsOk());
  EXPECT_TRUE(search_index_updating(lib.root())) << "the update ended before the edits: no batch was running";
  wait_for_search_index(lib.root());
  migrations::set_search_update_batch_hook_for_tests(nullptr);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers_fts WHERE id = 'p7'"), 0);
  (void)conn.close();
}

// A write of the program that holds the lock longer than the update's busy
// timeout (a large import batch) delays the update; it does not end it.
TEST(Migrations, TheUpdateOutlastsALongWriteOfTheProgram) {
  TempLibrary lib;
  write_old_index(lib.root(), last_release_with_papers(300));
  std::mutex m;
  std::condition_variable cv;
  bool first = false, holding = false;
  migrations::set_search_update_batch_hook_for_tests([&](std::uint64_t, std::uint64_t) {
    std::unique_lock lock(m);
    if (!first) {
      first = true;
      cv.notify_all();
      cv.wait(lock, [&] { return holding; });
    }
    return true;
  });
  auto opened = open(lib.root());
  ASSERT_THAT(opened, IsOk());
  auto conn = *opened;
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return first; });
  }
  ASSERT_THAT(conn.call([&](Db& db) -> Status {
    PL_TRY(db.exec("BEGIN IMMEDIATE"));
    {
      std::lock_guard lock(m);
      holding = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(std::chrono::seconds(11));
    return db.exec("COMMIT");
  }),
              IsOk());
  wait_for_search_index(lib.root());
  migrations::set_search_update_batch_hook_for_tests(nullptr);
  auto task = last_task(lib.root());
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, tasks::TaskStatus::Done) << task->error.value_or("");
  EXPECT_NE(search_table_sql(conn).find(migrations::kSearchTableOptions), std::string::npos);
  (void)conn.close();
}
}  // namespace
}  // namespace paperloom_core::db
