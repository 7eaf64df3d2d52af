#include "core/db/migrations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "core/db/fts_tokenizer.h"
#include "core/db/index.h"
#include "core/db/schema.h"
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

TEST(Migrations, TheSearchTableIsRebuiltSoPrefixesFindTheWordsTheyBegin) {
  TempLibrary lib;
  // An index of the release before: stems alone, the prefix indexes, and rows
  // with gaps in their rowids.
  write_old_index(lib.root(), std::string(SCHEMA_SQL) + R"sql(;
    DROP TABLE papers_fts;
    CREATE VIRTUAL TABLE papers_fts USING fts5(id UNINDEXED, title, abstract, fulltext, authors,
      tokenize = 'porter unicode61', prefix = '2 3');
    INSERT INTO papers_fts(rowid, id, title, abstract, fulltext, authors) VALUES
      (4, 'p1', 'Bayesian networks', 'abs', 'deep learning', 'Ada Lovelace'),
      (19, 'p2', 'Lonely', '', 'University press', '');
    INSERT INTO papers(id, folder_path) VALUES ('p1', 'p1'), ('p2', 'p2');
    CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
    INSERT INTO schema_migrations VALUES ('0001_authors_author_id', 5), ('0002_authors_source', 5),
      ('0003_papers_openreview_columns', 5), ('0004_papers_main_attachment_kind', 5), ('0005_papers_published', 5),
      ('0006_drop_semantic_index', 5), ('0007_papers_fts_authors', 5), ('0008_papers_added_at', 5),
      ('0009_papers_fts_prefix', 5);
  )sql");
  auto conn = must_open(lib.root());
  EXPECT_EQ(rows(conn, "SELECT id FROM schema_migrations WHERE applied_at != 5 ORDER BY id"),
            (Rows{{"0010_papers_fts_unstemmed_words"}, {"0011_papers_fts_prefix_four"}}));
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
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'papers_fts_v4'"), 0);
  testing::exec(conn, "INSERT INTO papers_fts(papers_fts) VALUES ('integrity-check')");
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

TEST(Migrations, OnlyThePendingOnesRunAndASecondOpenAppliesNothing) {
  TempLibrary lib;
  write_old_index(lib.root(), std::string(SCHEMA_SQL) + R"sql(;
    CREATE TABLE schema_migrations (id TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
    INSERT INTO schema_migrations VALUES ('0001_authors_author_id', 5), ('0002_authors_source', 5),
      ('0003_papers_openreview_columns', 5), ('0004_papers_main_attachment_kind', 5), ('0005_papers_published', 5),
      ('9999_from_the_future', 7);
    ALTER TABLE papers ADD COLUMN main_attachment_kind TEXT;
  )sql");
  paperloom_testing::LogCapture logs;
  auto conn = must_open(lib.root());
  EXPECT_EQ(rows(conn, "SELECT id FROM schema_migrations WHERE applied_at != 5 AND applied_at != 7 ORDER BY id"),
            (Rows{{"0006_drop_semantic_index"}, {"0007_papers_fts_authors"}, {"0008_papers_added_at"},
                  {"0009_papers_fts_prefix"}, {"0010_papers_fts_unstemmed_words"}, {"0011_papers_fts_prefix_four"}}));
  auto status = conn.call([](Db& db) { return migrations::status(db); });
  ASSERT_THAT(status, IsOk());
  auto j = migrations::to_json(*status);
  ASSERT_EQ(j.size(), 11u);
  EXPECT_EQ(j[0].dump(), R"({"id":"0001_authors_author_id","description":"Add author_id column + index to authors join table","applied":true,"appliedAt":5})");
  for (const auto& s : j) EXPECT_TRUE(s["applied"].get<bool>());

  // A later program run: nothing pending, nothing logged.
  auto again = conn.call([](Db& db) { return migrations::run_pending(db); });
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(Migrations, StatusWithoutTheTableReportsNothingApplied) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db);
  auto status = migrations::status(*db);
  ASSERT_THAT(status, IsOk());
  ASSERT_EQ(status->size(), 11u);
  auto j = migrations::to_json(status->back());
  EXPECT_EQ(j.dump(), R"({"id":"0011_papers_fts_prefix_four","description":"Add a four-letter prefix index to the papers_fts search index","applied":false,"appliedAt":null})");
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

TEST(Migrations, TooLittleFreeDiskRefusesTheRebuildAndLeavesTheIndexAsItWas) {
  TempLibrary lib;
  write_old_index(lib.root(), last_release_with_papers(20));
  migrations::set_disk_free_for_tests([](const std::filesystem::path&) { return std::optional<std::uint64_t>(4096); });
  auto refused = open(lib.root());
  migrations::set_disk_free_for_tests(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("There is not enough free disk space to update this library's search index"),
            std::string::npos)
      << refused.error().display();
  EXPECT_NE(refused.error().display().find("MB are free"), std::string::npos) << refused.error().display();
  // With room on the disk, the next open brings it up to date.
  auto conn = must_open(lib.root());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_migrations WHERE id = '0011_papers_fts_prefix_four'"), 1);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM papers"), 20);
  (void)conn.close();
}

}  // namespace
}  // namespace paperloom_core::db
