#include "core/db/index.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <tuple>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "core/db/migrations.h"
#include "core/db/papers.h"
#include "core/db/schema.h"
#include "core/db/test_util.h"
#include "testing/fixtures.h"
#include "testing/matchers.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;

namespace paperloom_core::db {
namespace {

using paperloom_testing::TempDir;
using paperloom_testing::TempLibrary;
using testing::count;
using testing::must_open;
using testing::rows;

TEST(IndexOpen, CreatesMissingRootAndInitialisesTheFile) {
  TempDir dir;
  auto root = dir / "not" / "yet" / "here";
  auto conn = must_open(root);
  ASSERT_TRUE(std::filesystem::exists(root / ".paperloom" / "index.db"));
  for (const char* table : {"papers", "authors", "author_profiles", "tags", "links", "categories", "connections",
                            "fulltext", "papers_fts", "schema_meta", "schema_migrations"}) {
    EXPECT_EQ(count(conn, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + table + "'"), 1) << table;
  }
  for (const char* index : {"idx_authors_author_id", "idx_papers_openreview_id", "idx_papers_main_attachment_kind",
                            "idx_papers_published", "uniq_author_profiles_orcid", "uniq_author_profiles_openalex_id"}) {
    EXPECT_EQ(count(conn, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") + index +
                              "'"),
              1)
        << index;
  }
  auto cols = rows(conn, "SELECT name FROM pragma_table_info('papers')");
  ASSERT_GE(cols.size(), 2u);
  EXPECT_EQ(cols[cols.size() - 2][0], "main_attachment_kind");
  EXPECT_EQ(cols.back()[0], "added_at");
  EXPECT_EQ(rows(conn, "SELECT value FROM schema_meta WHERE key = 'version'"),
            (std::vector<std::vector<std::string>>{{"2"}}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_migrations"), 11);
  EXPECT_EQ(rows(conn, "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
}

TEST(IndexOpen, RunningTheSchemaAgainChangesNothing) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  auto before = rows(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name");
  testing::exec(conn, std::string(SCHEMA_SQL));
  auto st = conn.call([](Db& db) { return apply_schema_and_migrations(db); });
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(rows(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY name"), before);
}

TEST(IndexOpen, EverySpellingOfOneRootSharesOneWorker) {
  TempDir dir;
  auto root = dir / "lib";
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_symlink(root, dir / "link");
  auto a = must_open(root);
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto rel = must_open("lib");
  std::filesystem::current_path(cwd);
  for (const auto& spelling :
       {std::filesystem::path(root.string() + "/"), std::filesystem::path(dir.path().string() + "//lib"),
        root / "sub" / "..", root / ".", dir / "link"}) {
    auto b = must_open(spelling);
    EXPECT_TRUE(a.same_as(b)) << spelling;
  }
  EXPECT_TRUE(a.same_as(rel));
}

TEST(IndexOpen, ConcurrentFirstOpensStartOneWorker) {
  TempLibrary lib;
  std::vector<IndexConnection> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = must_open(lib.root()); });
  for (auto& t : threads) t.join();
  for (const auto& c : got) EXPECT_TRUE(c.same_as(got[0]));
}

// The index is a cache: a file that is no database is kept aside under a dated
// name, unchanged, and a fresh index takes its place (filled from the folders
// by the rebuild the application registers; none here).
TEST(IndexOpen, AFileThatIsNoDatabaseIsSetAsideAndAFreshIndexOpens) {
  TempLibrary lib;
  std::filesystem::create_directories(lib.hidden());
  const std::string junk(4096, 'x');
  paperloom_testing::write_file(lib.hidden() / "index.db", junk);
  auto first = open(lib.root());
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(testing::rows(*first, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(lib.hidden())) {
    if (e.path().filename().string().starts_with("index.db.damaged-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(paperloom_testing::read_file(kept[0]), junk);
  auto second = open(lib.root());
  ASSERT_THAT(second, IsOk());
  EXPECT_TRUE(second->same_as(*first));
  EXPECT_THAT(first->close(), IsOk());
}

// Damage in pages that no statement of the open reads is found by the quick
// check that runs beside the first open: the next call sets the file aside and
// works on a fresh index.
TEST(IndexOpen, DamageOnlyTheQuickCheckReadsHasTheNextCallRebuild) {
  TempLibrary lib;
  std::int64_t root_page = 0, page_size = 0;
  {
    auto conn = must_open(lib.root());
    testing::exec(conn, "CREATE TABLE filler(x BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < 300) INSERT INTO filler SELECT randomblob(900) FROM n");
    root_page = count(conn, "SELECT rootpage FROM sqlite_master WHERE name = 'filler'");
    page_size = count(conn, "PRAGMA page_size");
    testing::exec(conn, "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_THAT(conn.close(), IsOk());
  }
  wait_for_index_checks();
  ASSERT_GT(root_page, 1);
  {
    // The table's root is an interior page: its header says it is a leaf of
    // an index now, which only a walk of the table's tree notices.
    std::fstream f(lib.hidden() / "index.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((root_page - 1) * page_size));
    const char bogus[8] = {10, 0, 0, 0, 0, 0, 0, 0};
    f.write(bogus, sizeof bogus);
  }
  auto conn = open(lib.root());
  ASSERT_THAT(conn, IsOk());
  wait_for_index_checks();
  EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'filler'"), 0);
  std::size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(lib.hidden())) {
    if (e.path().filename().string().starts_with("index.db.damaged-") && !e.path().string().ends_with("-wal")) ++kept;
  }
  EXPECT_EQ(kept, 1u);
  EXPECT_EQ(testing::rows(*conn, "PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
  EXPECT_THAT(conn->close(), IsOk());
}

TEST(IndexOpen, AFolderThatCannotBeCreatedIsAnIoError) {
  TempDir dir;
  paperloom_testing::write_file(dir / "file", "x");
  auto r = open(dir / "file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
}

TEST(IndexWorker, JobErrorsComeBackAsWorkerErrorsAndTheWorkerGoesOn) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  auto bad = conn.call([](Db& db) { return db.exec("SELECT * FROM no_such_table"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::SqliteAsync);
  EXPECT_EQ(bad.error().display(), "Sqlite(\"no such table: no_such_table\")");
  auto other = conn.call([](Db&) -> Status { return std::unexpected(Error::msg("Author x not found")); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().display(), "Other(\"Author x not found\")");
  EXPECT_EQ(count(conn, "SELECT 41 + 1"), 42);
}

TEST(IndexWorker, JobsOfOneLibraryRunOneAtATimeInOrder) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  testing::exec(conn, "CREATE TABLE counter(n INTEGER); INSERT INTO counter VALUES (0)");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      auto c = must_open(lib.root());
      for (int i = 0; i < 50; ++i) {
        auto r = c.call([&](Db& db) -> Status {
          if (inside.fetch_add(1) != 0) overlapped = true;
          // Read, then write: lost updates would show if jobs interleaved.
          auto v = db.query_value<std::int64_t>("SELECT n FROM counter");
          Status st = v ? Status{} : Status(std::unexpected(v.error()));
          if (st) {
            auto w = db.execute("UPDATE counter SET n = ?", **v + 1);
            if (!w) st = std::unexpected(w.error());
          }
          inside.fetch_sub(1);
          return st;
        });
        ASSERT_THAT(r, IsOk());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(count(conn, "SELECT n FROM counter"), 400);
}

TEST(IndexWorker, ACallFromInsideAJobRunsOnTheSameConnection) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  auto r = conn.call([&](Db&) -> Result<std::int64_t> {
    return conn.call([](Db& db) -> Result<std::int64_t> {
      auto v = db.query_value<std::int64_t>("SELECT 7");
      if (!v) return std::unexpected(v.error());
      return v->value_or(0);
    });
  });
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, 7);
}

TEST(IndexWorker, AWorkerThatDiedIsReplacedOnTheNextOpen) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  auto boom = conn.call([](Db&) -> Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.error().kind(), error::Kind::SqliteAsync);
  EXPECT_FALSE(conn.alive());
  auto stale = conn.call([](Db& db) { return db.exec("SELECT 1"); });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "ConnectionClosed");
  auto fresh = must_open(lib.root());
  EXPECT_FALSE(fresh.same_as(conn));
  EXPECT_EQ(count(fresh, "SELECT 1"), 1);
}

// A close answers only once the handle counts as ended, so the next open of the
// index (here, or on a server thread) never gets the closed worker back.
TEST(IndexWorker, AnOpenAfterACloseNeverGetsTheClosedWorker) {
  TempLibrary lib;
  for (int round = 0; round < 50; ++round) {
    auto conn = must_open(lib.root());
    ASSERT_THAT(conn.close(), IsOk());
    EXPECT_FALSE(conn.alive());
    auto next = must_open(lib.root());
    ASSERT_FALSE(next.same_as(conn)) << "round " << round;
    ASSERT_EQ(count(next, "SELECT 1"), 1) << "round " << round;
  }
}

// The descriptors this process holds on `file` (through /proc/self/fd).
// The descriptor through which `db` reads its main database file, or -1. SQLite
// gives no call for it; its unix file keeps the descriptor after its methods,
// its VFS and its lock record, and the callers check that the number is open on
// the index file, so another layout fails a test instead of passing it.
int descriptor_of(Db& db) {
  const char* vfs = nullptr;
  if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_VFSNAME, &vfs) != SQLITE_OK || vfs == nullptr) return -1;
  const bool unix_vfs = std::string_view(vfs).starts_with("unix");
  sqlite3_free(const_cast<char*>(vfs));
  if (!unix_vfs) return -1;
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || f == nullptr) return -1;
  struct UnixFileStart {
    const sqlite3_io_methods* methods;
    sqlite3_vfs* vfs;
    void* inode;
    int fd;
  };
  return reinterpret_cast<const UnixFileStart*>(f)->fd;
}

// Where descriptor `fd` of this process leads ("" when it is not open).
std::filesystem::path descriptor_target(int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::filesystem::path() : target;
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The descriptors of the worker's connection and of the reading connection,
// each asked of the connection itself on its own thread.
struct ConnectionDescriptors {
  int worker = -1, reader = -1;
  std::string reader_thread;
};
ConnectionDescriptors descriptors_of(const IndexConnection& conn) {
  ConnectionDescriptors d;
  EXPECT_THAT(conn.call([&](Db& db) -> Status {
    d.worker = descriptor_of(db);
    return {};
  }), IsOk());
  EXPECT_THAT(conn.read([&](Db& db) -> Status {
    d.reader = descriptor_of(db);
    d.reader_thread = thread_name();
    return {};
  }), IsOk());
  return d;
}

int open_descriptors_on(const std::filesystem::path& file) {
  std::error_code ec;
  const auto want = std::filesystem::weakly_canonical(file, ec);
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec) == want) ++n;
  }
  return n;
}

// Reads of the list go beside the worker: while a long job holds it (a batch
// of an upgraded library's search table update, an import), the list and a
// paper's details still answer, with what was last committed, and the writes
// a call answered for are in them.
TEST(IndexReader, ListAndDetailsAnswerWhileTheWorkerIsHeld) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  for (int i = 0; i < 5; ++i) testing::must_upsert(conn, testing::paper("p" + std::to_string(i), "Paper " + std::to_string(i)));
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::thread holder([&] {
    auto r = conn.call([&](Db& db) -> Status {
      // Inside the held job: a write not committed yet, which no read may see.
      PL_TRY(db.exec("BEGIN IMMEDIATE; UPDATE papers SET title = 'Uncommitted' WHERE id = 'p0'"));
      entered.set_value();
      released.wait();
      return db.exec("ROLLBACK");
    });
    EXPECT_THAT(r, IsOk());
  });
  entered.get_future().wait();
  auto reads = std::async(std::launch::async, [&] {
    auto rows = papers::list(conn, {}, 0, 500);
    auto text = papers::list_json(conn, {}, 0, 500, std::nullopt);
    auto one = papers::get(conn, "p0");
    return std::make_tuple(std::move(rows), std::move(text), std::move(one));
  });
  const bool answered = reads.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  release.set_value();
  holder.join();
  ASSERT_TRUE(answered) << "the reads waited for the held worker";
  auto [rows, text, one] = reads.get();
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(rows->size(), 5u);
  ASSERT_THAT(text, IsOk());
  EXPECT_NE(text->find("\"Paper 4\""), std::string::npos);
  EXPECT_EQ(text->find("Uncommitted"), std::string::npos);
  ASSERT_THAT(one, IsOk());
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->title, "Paper 0");
  // A write the worker answered for is in the next read, at once.
  testing::must_upsert(conn, testing::paper("p9", "Written just now"));
  auto after = papers::list(conn, {}, 0, 500);
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(after->size(), 6u);
  EXPECT_EQ(after->front().id, "p9");
}

// The reading connection takes no writes: a write in a read job fails, and a
// read job that asks the worker for one is refused at once instead of waiting
// on it. A read asked from inside a worker job runs on that job's connection
// and sees what the job has written so far.
TEST(IndexReader, ReadJobsOnlyReadAndNestedReadsStayOnTheirConnection) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  auto wrote = conn.read([](Db& db) { return db.exec("CREATE TABLE t(x)"); });
  ASSERT_FALSE(wrote);
  EXPECT_NE(wrote.error().display().find("readonly"), std::string::npos) << wrote.error().display();
  auto asked = conn.read([&](Db&) -> Status { return conn.call([](Db& db) { return db.exec("CREATE TABLE t(x)"); }); });
  ASSERT_FALSE(asked);
  EXPECT_NE(asked.error().display().find("cannot write"), std::string::npos) << asked.error().display();
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 't'"), 0);
  auto inner = conn.call([&](Db& db) -> Result<std::size_t> {
    PL_TRY(db.exec("BEGIN; INSERT INTO papers(id, folder_path, title) VALUES ('in', '/l/in', 'In the job')"));
    auto seen = papers::list(conn, {}, 0, 500);
    PL_TRY(db.exec("ROLLBACK"));
    if (!seen) return std::unexpected(seen.error());
    return seen->size();
  });
  ASSERT_THAT(inner, IsOk());
  EXPECT_EQ(*inner, 1u);
  // A read job that throws ends only the reading connection: the next read
  // is served (by the worker), and the worker lives on.
  auto boom = conn.read([](Db&) -> Status { throw std::runtime_error("boom"); });
  ASSERT_FALSE(boom);
  EXPECT_TRUE(conn.alive());
  auto again = papers::list(conn, {}, 0, 500);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->size(), 0u);
}

// The reading connection ends with the worker: once a close has answered (or
// the index was rebuilt), no descriptor of this process is left on the file
// that the close let go, and reads of an old handle answer "ConnectionClosed"
// or go to the index as it is now.
TEST(IndexReader, TheReadingConnectionClosesWithTheWorker) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  testing::must_upsert(conn, testing::paper("p1", "A title"));
  ASSERT_THAT(papers::list(conn, {}, 0, 500), IsOk());
  const auto file = std::filesystem::weakly_canonical(index_path(lib.root()));
  wait_for_index_checks();
  // The reading connection's own descriptor, asked of it on its thread (SQLite
  // may also keep the descriptor of a closed connection, the quick check's,
  // while others hold locks on the file, so a count of them proves nothing).
  const auto open = descriptors_of(conn);
  EXPECT_EQ(open.reader_thread, "pl-index-read") << "the read ran on the worker: there was no reading connection";
  ASSERT_GE(open.reader, 0);
  ASSERT_GE(open.worker, 0);
  EXPECT_NE(open.reader, open.worker);
  EXPECT_EQ(descriptor_target(open.reader), file);
  EXPECT_EQ(descriptor_target(open.worker), file);
  ASSERT_THAT(conn.close(), IsOk());
  EXPECT_NE(descriptor_target(open.reader), file) << "the reading connection's descriptor is still open";
  EXPECT_EQ(open_descriptors_on(file), 0);
  auto stale = papers::list(conn, {}, 0, 500);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(), "ConnectionClosed");

  auto next = must_open(lib.root());
  ASSERT_THAT(papers::list(next, {}, 0, 500), IsOk());
  auto fresh = rebuild_from_scratch(lib.root());
  ASSERT_THAT(fresh, IsOk());
  auto listed = papers::list(*fresh, {}, 0, 500);
  ASSERT_THAT(listed, IsOk());
  EXPECT_EQ(listed->size(), 0u);
  const auto rebuilt = descriptors_of(*fresh);
  EXPECT_EQ(rebuilt.reader_thread, "pl-index-read");
  ASSERT_GE(rebuilt.reader, 0);
  EXPECT_EQ(descriptor_target(rebuilt.reader), file);
  (void)fresh->close();
  (void)next.close();
  EXPECT_NE(descriptor_target(rebuilt.reader), file);
}

// A read sees the index as one commit left it: one page of the list, or one
// paper's details, never mixes a paper's row from before a write with its
// authors, tags or links from after it, however the worker writes meanwhile.
TEST(IndexReader, AReadSeesOneStateOfTheIndexWhileTheWorkerWrites) {
  TempLibrary lib;
  auto conn = must_open(lib.root());
  auto version = [](int n) {
    const std::string v = std::to_string(n);
    auto p = testing::paper("p1", "Version " + v, {"Author " + v});
    p.tags = {"tag-" + v};
    p.links = {"https://example.org/" + v};
    return p;
  };
  testing::must_upsert(conn, version(0));
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int n = 1; !stop.load(); ++n) {
      if (!papers::upsert(conn, version(n))) return;
      written = n;
    }
  });
  // What one version of the paper holds, from its title: "Version <n>".
  auto torn = [](const std::string& title, const std::vector<std::string>& authors,
                 const std::vector<std::string>& tags, const std::vector<std::string>* links) -> std::string {
    const std::string v = title.substr(std::string("Version ").size());
    const bool whole = authors == std::vector<std::string>{"Author " + v} &&
                       tags == std::vector<std::string>{"tag-" + v} &&
                       (!links || *links == std::vector<std::string>{"https://example.org/" + v});
    if (whole) return "";
    std::string seen = title + " with";
    for (const auto& a : authors) seen += " " + a;
    for (const auto& t : tags) seen += " " + t;
    return seen;
  };
  std::string mixed;
  int reads = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (mixed.empty() && std::chrono::steady_clock::now() < until) {
    auto one = papers::get(conn, "p1");
    ASSERT_THAT(one, IsOk());
    ASSERT_TRUE(*one);
    mixed = torn((*one)->title.value_or(""), (*one)->authors, (*one)->tags, &(*one)->links);
    if (!mixed.empty()) break;
    auto page = papers::list(conn, {}, 0, 10);
    ASSERT_THAT(page, IsOk());
    ASSERT_EQ(page->size(), 1u);
    mixed = torn(page->front().title.value_or(""), page->front().authors, page->front().tags, nullptr);
    ++reads;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mixed, "") << "after " << reads << " reads";
  if (mixed.empty()) {
    EXPECT_GT(written.load(), 10) << "the paper was hardly written while it was read";
  }
}

TEST(IndexRebuild, OldHandlesCloseAndTheFreshIndexIsEmpty) {
  TempLibrary lib;
  auto old = must_open(lib.root());
  testing::must_upsert(old, testing::paper("p1", "A title"));
  ASSERT_TRUE(std::filesystem::exists(lib.hidden() / "index.db-wal"));
  auto fresh = rebuild_from_scratch(lib.root());
  ASSERT_THAT(fresh, IsOk());
  auto r = old.call([](Db& db) { return db.exec("SELECT 1"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ConnectionClosed");
  EXPECT_TRUE(must_open(lib.root()).same_as(*fresh));
  EXPECT_EQ(count(*fresh, "SELECT COUNT(*) FROM papers"), 0);
  EXPECT_EQ(count(*fresh, "SELECT COUNT(*) FROM schema_migrations"), 11);
}

TEST(IndexRebuild, WorksWithoutAnIndexFile) {
  TempLibrary lib;
  auto fresh = rebuild_from_scratch(lib.root());
  ASSERT_THAT(fresh, IsOk());
  EXPECT_TRUE(std::filesystem::exists(lib.hidden() / "index.db"));
}

TEST(IndexRebuild, OpensDuringARebuildGetTheOldOrTheFreshIndexNeverAThird) {
  TempLibrary lib;
  for (int round = 0; round < 10; ++round) {
    auto old = must_open(lib.root());
    std::atomic<bool> go{false}, done{false};
    std::vector<std::thread> openers;
    std::mutex m;
    std::vector<IndexConnection> seen;
    for (int t = 0; t < 4; ++t) {
      openers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        while (!done) {
          auto c = open(lib.root());
          ASSERT_THAT(c, IsOk());
          std::lock_guard lock(m);
          seen.push_back(*c);
        }
      });
    }
    go = true;
    auto fresh = rebuild_from_scratch(lib.root());
    // Joined before any check: a failed one returns, and must not leave them running.
    done = true;
    for (auto& t : openers) t.join();
    ASSERT_THAT(fresh, IsOk());
    for (const auto& c : seen) EXPECT_TRUE(c.same_as(old) || c.same_as(*fresh));
    EXPECT_TRUE(must_open(lib.root()).same_as(*fresh));
  }
}

}  // namespace
}  // namespace paperloom_core::db
