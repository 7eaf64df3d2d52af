// The library index: one SQLite file per library (`<root>/.paperloom/index.db`),
// one cached connection per index for the life of the process, and one worker
// thread per open index that owns the SQLite connection and runs the jobs sent
// to it one at a time, in the order sent.
//
//   auto conn = db::open(root);
//   if (!conn) return fail(conn.error());
//   auto n = conn->call([](db::Db& db) -> Result<std::int64_t> { ... });
//
// `call` blocks the calling thread until the worker answers; code on the
// asynchronous runtime calls it from the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/db/sqlite.h"
#include "core/error.h"
#include "core/events.h"

namespace paperloom_core::db {

// "ConnectionClosed": the worker is gone, or it ended without answering.
inline constexpr std::string_view kConnectionClosed = "ConnectionClosed";

// The worker error of a job, as the SqliteAsync error callers see: a database
// failure displays as Sqlite("…"), any other failure as Other("…"), a failed
// close as Close("…"); a closed worker as "ConnectionClosed".
Error worker_error(const Error& job_error);
Error closed_error();

namespace detail {
struct Channel;
struct SenderToken;
struct IndexAccess;  // index.cc's own reach into a connection
// A job as the worker runs it: called with the connection, or with nullptr when
// it is dropped unrun. Answers false when the job threw (the worker then ends).
using Job = std::move_only_function<bool(Db*)>;
bool send(const std::shared_ptr<SenderToken>& token, Job job);
// Called on the worker when a job's failure says the file is damaged: the
// worker ends after this job, and the next open of its index sets it aside.
void note_damage(const Error& job_error);
// Whether the worker of `token` ended on a damaged file, or served an index
// that has since been put in place under the library's name: a handle kept
// across either serves the library's index as it is now.
bool replaced(const std::shared_ptr<SenderToken>& token);
// The root of the index `token` served (its file's folder's folder).
std::filesystem::path root_of(const std::shared_ptr<SenderToken>& token);
// True on a thread that is opening an index: the open deals with damage itself.
bool opening_here();
// The connection of the worker running on this thread for `token`'s channel, if any.
Db* inline_db(const std::shared_ptr<SenderToken>& token);
// Marks the worker of this thread as ended, before a job that threw answers,
// so that its caller already sees a dead connection (on the reading
// connection's thread, that connection ends and the worker reads instead).
void retire_current_worker();
// Hands `job` to the reading connection beside the worker, starting it on the
// first read; false (and `job` left as it was) when that connection cannot be
// had, and the worker runs the job instead.
bool send_read(const std::shared_ptr<SenderToken>& token, Job& job);
// The reading connection, when this thread is the reading thread of `token`'s channel.
Db* inline_read_db(const std::shared_ptr<SenderToken>& token);
}  // namespace detail

class IndexConnection;
Result<IndexConnection> open(const std::filesystem::path& root);

class IndexConnection {
 public:
  IndexConnection() = default;

  // Runs `job(Db&) -> Result<T>` on the worker and gives its result; a failure
  // comes back as SqliteAsync (see worker_error). Called from inside a job of
  // the same index, the job runs at once on the same connection.
  template <class F>
  auto call(F&& job) const -> std::invoke_result_t<F&, Db&> {
    return run(std::forward<F>(job), false);
  }

  // Runs a job that only reads on the index's reading connection, a second
  // connection beside the worker, opened by the first read: the log lets it
  // read what was last committed while the worker writes, so a reader (a page
  // of the list) never waits in the worker's queue behind long work there (an
  // upgraded library's search table being rebuilt, an import). It sees every
  // write a call has answered for. From inside a job of the same index it runs
  // at once on that job's connection; when the reading connection cannot be
  // opened, the worker runs it. The reading connection takes no writes: a
  // read job that calls `call` gets an error instead of waiting on the worker.
  template <class F>
  auto read(F&& job) const -> std::invoke_result_t<F&, Db&> {
    return run(std::forward<F>(job), true);
  }

  // Asks the worker to close the database. A queue that is already closed, or a
  // worker that ends without answering, counts as done.
  Status close() const;

  // False once the worker has ended (closed, failed to open, or a job threw).
  bool alive() const;
  // The index file this connection serves.
  const std::filesystem::path& path() const;
  explicit operator bool() const { return static_cast<bool>(token_); }
  bool same_as(const IndexConnection& other) const { return token_ == other.token_; }

 private:
  template <class F>
  auto run(F&& job, bool only_reads) const -> std::invoke_result_t<F&, Db&> {
    using R = std::invoke_result_t<F&, Db&>;
    if (!token_) return R(std::unexpected(closed_error()));
    if (Db* db = detail::inline_db(token_)) return job(*db);
    if (Db* db = detail::inline_read_db(token_)) {
      if (only_reads) return job(*db);
      return R(std::unexpected(worker_error(Error::msg("a read of the library index cannot write to it"))));
    }
    // A handle kept across the damage of its index serves the rebuilt one.
    if (detail::replaced(token_)) {
      auto fresh = open(detail::root_of(token_));
      if (!fresh) return R(std::unexpected(fresh.error()));
      if (!fresh->same_as(*this)) return fresh->run(std::forward<F>(job), only_reads);
    }
    std::promise<R> promise;
    auto answer = promise.get_future();
    detail::Job wrapped([job = std::forward<F>(job), promise = std::move(promise)](Db* db) mutable -> bool {
      if (!db) return true;  // dropped unrun: the broken promise answers "ConnectionClosed"
      try {
        R r = job(*db);
        if (!r) detail::note_damage(r.error());
        if (!r) r = R(std::unexpected(worker_error(r.error())));
        promise.set_value(std::move(r));
        return true;
      } catch (const std::exception& e) {
        detail::retire_current_worker();
        promise.set_value(R(std::unexpected(worker_error(Error::msg(std::string("job failed: ") + e.what())))));
      } catch (...) {
        detail::retire_current_worker();
        promise.set_value(R(std::unexpected(worker_error(Error::msg("job failed")))));
      }
      return false;
    });
    bool sent = only_reads && detail::send_read(token_, wrapped);
    if (!sent) sent = detail::send(token_, std::move(wrapped));
    if (!sent) return R(std::unexpected(closed_error()));
    R r = [&]() -> R {
      try {
        return answer.get();
      } catch (const std::future_error&) {
        return R(std::unexpected(closed_error()));
      }
    }();
    // The statement found the file damaged: it is set aside and rebuilt now,
    // so the next call (from any handle) finds the index whole again. This call
    // still fails: its work did not happen.
    if (!r && detail::replaced(token_) && !detail::opening_here()) (void)open(detail::root_of(token_));
    return r;
  }

  friend Result<IndexConnection> open_uncached(const std::filesystem::path& index_path);
  friend struct detail::IndexAccess;
  friend Result<IndexConnection> open(const std::filesystem::path& root);
  explicit IndexConnection(std::shared_ptr<detail::SenderToken> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::SenderToken> token_;
};

// The connection's call operation under the name other modules know it by.
template <class F>
auto run_on_index_worker(const IndexConnection& conn, F&& job) {
  return conn.call(std::forward<F>(job));
}

// `<root>/.paperloom/index.db`.
std::filesystem::path index_path(const std::filesystem::path& root);

// The shared connection of the library's index, opening, creating and
// initialising it (schema, migrations, WAL) on the first use in this process.
// The cache is keyed by the index's canonical path, so every spelling of one
// root shares one worker; a cached worker that has ended is replaced.
// Errors: Io (the folder cannot be created), SqliteAsync (open or init failed).
Result<IndexConnection> open(const std::filesystem::path& root);

// The index is a cache of the paper folders. One that SQLite finds damaged (it
// reports the file corrupt or not a database on open, in the quick check that
// runs beside the first open in a process, or on any statement) is set aside beside itself as
// "index.db.damaged-<YYYYMMDD-HHMMSS>" (its log as that name with "-wal"), and
// one that is missing or empty (0 bytes) while the library holds paper folders
// is removed: SQLite would open either as an empty library. The rebuild
// registered here then fills a fresh index from the paper folders, built
// beside the old under the name "index.db.rebuilding"; once it is whole, its
// log is emptied into it and one rename puts it in place as "index.db", before
// the open that found the damage answers. A rebuild cut off (the program
// killed) leaves no "index.db", only the unfinished file, which the next open
// removes before it rebuilds again: no open takes a half-built index for the
// library's. Other opens of that index wait meanwhile, and the rebuilding
// thread's own opens get the index being built. Nothing in the paper folders is touched.
struct DamagedIndex {
  std::filesystem::path root;
  std::filesystem::path set_aside;  // where the damaged file now lies; empty when it was missing or empty
  std::string reason;               // what SQLite said, or what was wrong with the file
};
using DamagedIndexRebuild = std::function<void(const DamagedIndex&, const IndexConnection& fresh)>;
void set_damaged_index_rebuild(DamagedIndexRebuild rebuild);

// The unfinished index of a rebuild, beside `index_path`: "index.db.rebuilding".
std::filesystem::path rebuilding_path(const std::filesystem::path& index_path);

// Tests stop a rebuild at one of its stages and kill the process there. The
// stages: "set aside" (the old file out of the way), "opened" (the new one
// begun), "folder <n>" (the registered rebuild about to read its 150th, 300th, … folder),
// "filled", "closed" (the new file whole, not yet in place) and "in place".
// Without a pause set, nothing happens at a stage.
void set_rebuild_pause_for_tests(std::function<void(std::string_view stage)> pause);
bool rebuild_pause_set();
void rebuild_pause_point(std::string_view stage);

// Whether a failure says the index file itself is damaged (corrupt, or not a
// database), directly or as the worker's or a context's text.
bool is_damage(const Error& e);

// Starts a worker on `index_path` and initialises it; not cached.
Result<IndexConnection> open_uncached(const std::filesystem::path& index_path);

// Throws the library's index away (closing the cached connection, deleting the
// file and its -wal/-shm companions) and gives a connection to a fresh one.
// Other opens of the same index wait until the fresh connection is cached.
Result<IndexConnection> rebuild_from_scratch(const std::filesystem::path& root);

// Waits until the quick checks begun by first opens have given their verdict
// (for tests, which damage files on purpose).
void wait_for_index_checks();

// An index whose search table must be rebuilt (a library of an earlier
// release) opens at once: its papers are listed while the rebuild runs in the
// background, on the blocking pool and a connection of its own, as the task
// "index.update" of the library. Searches wait for it meanwhile: the search
// commands answer kSearchIndexUpdating, and search works again once the task
// has ended (a failed update leaves the old table, which still answers).
inline constexpr std::string_view kSearchIndexUpdating = "Updating this library's search index…";
// The step of that task once every row is copied: the old table's pages go back
// to the disk (many seconds for a large library), named so that a full bar does
// not look stuck.
inline constexpr std::string_view kGivingSpaceBack = "Giving the disk space back…";
inline constexpr std::string_view kSearchIndexUpdateKind = "index.update";
bool search_index_updating(const std::filesystem::path& root);
// Waits until no update of the root's search index runs.
void wait_for_search_index(const std::filesystem::path& root);
// Where the update tasks report (the application's events); none by default.
void set_index_task_sink(events::SinkPtr sink);

// The number of cached connections (for tests and diagnostics).
std::size_t cached_connection_count();

}  // namespace paperloom_core::db
