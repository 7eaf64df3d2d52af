#include "core/db/index.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include "core/db/fts_rank.h"
#include "core/db/fts_snippet.h"
#include "core/db/fts_tokenizer.h"
#include "core/db/migrations.h"
#include "core/db/papers.h"
#include "core/db/schema.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/tasks.h"

namespace paperloom_core::db {

namespace {
constexpr std::string_view kIndexTarget = "paperloom_core::db";

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}
}  // namespace

Error closed_error() { return Error::sqlite_async(std::string(kConnectionClosed)); }

Error worker_error(const Error& job_error) {
  switch (job_error.kind()) {
    case error::Kind::SqliteAsync: return job_error;  // already a worker error (a nested call)
    case error::Kind::Sqlite: return Error::sqlite_async("Sqlite(" + in_quotes(job_error.display()) + ")");
    default: return Error::sqlite_async("Other(" + in_quotes(job_error.display()) + ")");
  }
}

// How long the worker's statements wait for another connection's lock.
constexpr int kWorkerBusyMs = 5000;

namespace detail {

struct IndexAccess {
  static const std::shared_ptr<SenderToken>& token(const IndexConnection& c) { return c.token_; }
};

struct Message {
  Job job;                                   // a job, or
  std::shared_ptr<std::promise<Status>> close;  // a close request
};

struct Channel {
  std::filesystem::path path;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Message> queue;
  bool senders_gone = false;
  bool worker_gone = false;
  std::thread::id worker_id;
  Db* db = nullptr;  // the worker's connection, read only on the worker thread
  std::atomic<bool> damaged{false};
  // The file it served is now in place under the library's index name.
  std::atomic<bool> moved{false};
  std::string damage;  // what SQLite said, under m

  // The reading connection beside the worker (see IndexConnection::read),
  // started by the first read and ended by the worker before it closes its
  // own; all under m.
  enum class Reader { NotStarted, Running, Gone };
  Reader reader = Reader::NotStarted;
  std::condition_variable reader_cv;
  std::deque<Job> reads;
  bool reader_stop = false;
  std::thread reader_thread;
};

// Every IndexConnection clone shares one token; when the last one goes the
// queue closes and the worker ends.
struct SenderToken {
  std::shared_ptr<Channel> channel;
  explicit SenderToken(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
  ~SenderToken() {
    {
      std::lock_guard lock(channel->m);
      channel->senders_gone = true;
    }
    channel->cv.notify_all();
  }
};

namespace {
bool push(Channel& ch, Message msg) {
  {
    std::lock_guard lock(ch.m);
    if (ch.worker_gone) return false;
    ch.queue.push_back(std::move(msg));
  }
  ch.cv.notify_one();
  return true;
}
}  // namespace

bool send(const std::shared_ptr<SenderToken>& token, Job job) {
  return push(*token->channel, Message{std::move(job), nullptr});
}

namespace {
thread_local Channel* t_current = nullptr;
// On a reading thread: its channel and its connection.
thread_local Channel* t_reader = nullptr;
thread_local Db* t_reader_db = nullptr;
}  // namespace

void retire_current_worker() {
  if (t_reader) {
    std::lock_guard lock(t_reader->m);
    t_reader->reader = Channel::Reader::Gone;
    return;
  }
  if (!t_current) return;
  std::lock_guard lock(t_current->m);
  t_current->worker_gone = true;
}

namespace {
thread_local int t_opening = 0;
}  // namespace

bool opening_here() { return t_opening > 0; }

struct OpeningHere {
  OpeningHere() { ++t_opening; }
  ~OpeningHere() { --t_opening; }
  OpeningHere(const OpeningHere&) = delete;
  OpeningHere& operator=(const OpeningHere&) = delete;
};

void note_damage(const Error& job_error) {
  Channel* ch = t_reader ? t_reader : t_current;
  if (!ch || !is_damage(job_error)) return;
  {
    std::lock_guard lock(ch->m);
    if (ch->damaged.exchange(true)) return;
    ch->damage = job_error.display();
    // Nothing more runs on a file known to be damaged: the cache replaces it.
    ch->worker_gone = true;
  }
  // Found by a read: the worker, waiting for jobs, ends too.
  ch->cv.notify_all();
  ch->reader_cv.notify_all();
}

bool replaced(const std::shared_ptr<SenderToken>& token) {
  return token && (token->channel->damaged.load() || token->channel->moved.load());
}

std::filesystem::path root_of(const std::shared_ptr<SenderToken>& token) {
  return token->channel->path.parent_path().parent_path();
}

Db* inline_db(const std::shared_ptr<SenderToken>& token) {
  Channel& ch = *token->channel;
  if (ch.worker_id != std::this_thread::get_id()) return nullptr;
  return ch.db;
}

Db* inline_read_db(const std::shared_ptr<SenderToken>& token) {
  return t_reader == token->channel.get() ? t_reader_db : nullptr;
}

namespace {

// Reads the worker would have run go back to it (the reading connection could
// not be opened, or it ended on a job that threw); once the worker is gone
// they are dropped, and their callers see "ConnectionClosed".
void hand_back(Channel& ch, std::deque<Job> jobs) {
  if (jobs.empty()) return;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(ch.m);
    for (auto& j : jobs) {
      if (ch.worker_gone) {
        dropped.push_back(std::move(j));
      } else {
        ch.queue.push_back(Message{std::move(j), nullptr});
      }
    }
  }
  ch.cv.notify_all();
  for (auto& j : dropped) j(nullptr);
}

// The reading connection's last steps: its file closed, the reads still
// queued for it handed back to the worker.
void end_reader(Channel& ch, Db& db) {
  if (db.is_open()) (void)db.close();
  std::deque<Job> waiting;
  {
    std::lock_guard lock(ch.m);
    ch.reader = Channel::Reader::Gone;
    waiting.swap(ch.reads);
    // Ended on its own (a job that threw, damage, a file it could not open):
    // nobody joins it before the worker ends, which for a cached library is
    // never, so it lets itself go. Once stop_reader has taken it, it is joined.
    if (ch.reader_thread.joinable()) ch.reader_thread.detach();
  }
  hand_back(ch, std::move(waiting));
}

void reader_main(std::shared_ptr<Channel> ch) {
  pthread_setname_np(pthread_self(), "pl-index-read");
  Db db;
  Status ready = [&]() -> Status {
    PL_ASSIGN_OR_RETURN(db, Db::open_existing(ch->path));
    PL_TRY(db.set_busy_timeout(kWorkerBusyMs));
    // Only reads run here; a job that tried to write would fail, not take
    // the worker's place as the index's writer.
    PL_TRY(db.exec("PRAGMA query_only = 1"));
    PL_TRY(db.exec("PRAGMA cache_size = -32768"));
    PL_TRY(register_search_tokenizer(db.raw()));
    PL_TRY(register_fast_snippet(db));
    return register_rank_pass(db);
  }();
  if (!ready) {
    log::warn(kIndexTarget, "the index's reading connection could not be opened; the worker reads",
              {{"path", ch->path.string()}, {"error", ready.error().display()}});
    end_reader(*ch, db);
    return;
  }
  t_reader = ch.get();
  t_reader_db = &db;
  for (;;) {
    Job job;
    {
      std::unique_lock lock(ch->m);
      ch->reader_cv.wait(lock, [&] { return !ch->reads.empty() || ch->reader_stop || ch->damaged.load(); });
      if (ch->reader_stop || ch->damaged.load() || ch->reader == Channel::Reader::Gone) break;
      job = std::move(ch->reads.front());
      ch->reads.pop_front();
    }
    // The worker commits while a read runs here: the job's statements (a
    // page's rows, then their authors and tags; a paper's row, then its lists)
    // read in one transaction, so that they all see the index as one commit
    // left it, as they would back to back on the worker.
    (void)db.exec("BEGIN");
    const bool ran = job(&db);
    if (ran && db.in_transaction() && !db.exec("COMMIT")) db.rollback_quietly();
    if (!ran) db.rollback_quietly();
    if (!ran || ch->damaged.load()) break;
  }
  t_reader = nullptr;
  t_reader_db = nullptr;
  end_reader(*ch, db);
}

// Ends the reading connection and waits until it has closed its file, before
// the worker closes its own (the file may be removed or replaced right after).
void stop_reader(Channel& ch) {
  std::thread reader;
  {
    std::lock_guard lock(ch.m);
    ch.reader_stop = true;
    reader = std::move(ch.reader_thread);
  }
  ch.reader_cv.notify_all();
  if (reader.joinable()) reader.join();
}

}  // namespace

bool send_read(const std::shared_ptr<SenderToken>& token, Job& job) {
  const std::shared_ptr<Channel>& ch = token->channel;
  {
    std::lock_guard lock(ch->m);
    if (ch->worker_gone || ch->reader_stop || ch->reader == Channel::Reader::Gone) return false;
    // Only once the worker has made the file: the open answers after that.
    if (ch->db == nullptr) return false;
    if (ch->reader == Channel::Reader::NotStarted) {
      ch->reader = Channel::Reader::Running;
      ch->reader_thread = std::thread(reader_main, ch);
    }
    ch->reads.push_back(std::move(job));
  }
  ch->reader_cv.notify_one();
  return true;
}

namespace {

void worker_main(std::shared_ptr<Channel> ch, std::shared_ptr<std::promise<Status>> opened) {
  pthread_setname_np(pthread_self(), "pl-index");
  Db db;
  {
    auto r = Db::open(ch->path);
    if (r) {
      db = std::move(*r);
      if (auto t = db.set_busy_timeout(kWorkerBusyMs); !t) r = std::unexpected(std::move(t.error()));
    }
    if (!r) {
      {
        std::lock_guard lock(ch->m);
        ch->worker_gone = true;
      }
      opened->set_value(std::unexpected(std::move(r.error())));
      return;
    }
  }
  {
    std::lock_guard lock(ch->m);
    ch->worker_id = std::this_thread::get_id();
    ch->db = &db;
  }
  opened->set_value({});
  opened.reset();
  t_current = ch.get();

  for (;;) {
    Message msg;
    {
      std::unique_lock lock(ch->m);
      ch->cv.wait(lock, [&] { return !ch->queue.empty() || ch->senders_gone || ch->damaged.load(); });
      if (ch->damaged.load()) break;  // a read found the file damaged
      if (ch->queue.empty()) break;   // every handle dropped
      msg = std::move(ch->queue.front());
      ch->queue.pop_front();
    }
    if (msg.job) {
      const bool ran = msg.job(&db);
      if (ch->damaged.load()) {
        db.rollback_quietly();
        log::error(kIndexTarget, "the index file is damaged; the worker ends", {{"path", ch->path.string()}});
        break;
      }
      if (!ran) {
        // A job that threw may have left a transaction half done: undo it and
        // end, so that nothing runs on a connection in an unknown state.
        db.rollback_quietly();
        log::error(kIndexTarget, "index job failed unexpectedly; the worker ends",
                   {{"path", ch->path.string()}});
        break;
      }
    } else if (msg.close) {
      stop_reader(*ch);
      auto st = db.close();
      bool closed = st.has_value();
      if (closed) {
        // Ended before the close answers: otherwise an open right after it could
        // still find this worker alive in the cache, hand it out, and see its job
        // dropped as "ConnectionClosed".
        std::lock_guard lock(ch->m);
        ch->worker_gone = true;
        ch->db = nullptr;
      }
      if (!st) st = std::unexpected(Error::sqlite_async("Close(" + in_quotes(st.error().display()) + ")"));
      msg.close->set_value(std::move(st));
      if (closed) break;
    }
  }

  {
    std::lock_guard lock(ch->m);
    ch->worker_gone = true;
  }
  stop_reader(*ch);
  std::deque<Message> dropped;
  {
    std::lock_guard lock(ch->m);
    ch->db = nullptr;
    dropped.swap(ch->queue);
  }
  // Pending jobs never run; their callers see "ConnectionClosed".
  for (auto& m : dropped) {
    if (m.job) m.job(nullptr);
  }
}

}  // namespace
}  // namespace detail

Status IndexConnection::close() const {
  if (!token_) return {};
  auto reply = std::make_shared<std::promise<Status>>();
  auto answer = reply->get_future();
  if (!detail::push(*token_->channel, detail::Message{nullptr, reply})) return {};
  reply.reset();
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return {};
  }
}

bool IndexConnection::alive() const {
  if (!token_) return false;
  std::lock_guard lock(token_->channel->m);
  return !token_->channel->worker_gone;
}

const std::filesystem::path& IndexConnection::path() const {
  static const std::filesystem::path empty;
  return token_ ? token_->channel->path : empty;
}

std::filesystem::path index_path(const std::filesystem::path& root) { return root / ".paperloom" / "index.db"; }

std::filesystem::path rebuilding_path(const std::filesystem::path& index_path) {
  return index_path.string() + ".rebuilding";
}

namespace {
std::mutex pause_mutex;
std::function<void(std::string_view)>& rebuild_pause() {
  static auto* pause = new std::function<void(std::string_view)>;
  return *pause;
}
}  // namespace

void set_rebuild_pause_for_tests(std::function<void(std::string_view)> pause) {
  std::lock_guard lock(pause_mutex);
  rebuild_pause() = std::move(pause);
}

bool rebuild_pause_set() {
  std::lock_guard lock(pause_mutex);
  return static_cast<bool>(rebuild_pause());
}

void rebuild_pause_point(std::string_view stage) {
  std::function<void(std::string_view)> pause;
  {
    std::lock_guard lock(pause_mutex);
    pause = rebuild_pause();
  }
  if (pause) pause(stage);
}

namespace {

// "ok", or the index is damaged: SQLite's first complaint as a corruption error.
Status quick_check(Db& db) {
  auto st = db.prepare("PRAGMA quick_check(1)");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  std::string verdict;
  if (*row) {
    if (auto g = st->get(0, verdict); !g) return g;
  }
  if (verdict == "ok") return {};
  return std::unexpected(Error::sqlite(SQLITE_CORRUPT, "database disk image is malformed (" + verdict + ")"));
}

struct OpenChecks {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};

// Never dropped: a check may still run while the program's statics go.
OpenChecks& open_checks() {
  static auto* checks = new OpenChecks;
  return *checks;
}

// The quick check of an index the process opens for the first time. It reads
// every page, which on a 10,000-paper index of a gigabyte takes one to three
// seconds, so it runs beside the open on a connection of its own: the library
// lists at once, and damage it finds ends the worker the way a statement that
// met damage does, so the next call sets the file aside and rebuilds it.
void check_in_background(const std::shared_ptr<detail::SenderToken>& token) {
  std::weak_ptr<detail::SenderToken> weak = token;
  const std::filesystem::path path = token->channel->path;
  {
    std::lock_guard lock(open_checks().m);
    ++open_checks().running;
  }
  std::thread([weak = std::move(weak), path] {
    pthread_setname_np(pthread_self(), "pl-index-check");
    std::optional<Error> damage;
    {
      auto db = Db::open_existing(path);
      Status checked = db ? db->set_busy_timeout(5000) : Status(std::unexpected(std::move(db.error())));
      if (checked) checked = register_search_tokenizer(db->raw());
      if (checked) checked = quick_check(*db);
      // Any other failure (a file removed or replaced meanwhile, a busy disk)
      // gives no verdict. Nothing is logged for it: the check may still run
      // while the program ends and its logger is gone.
      if (!checked && is_damage(checked.error())) damage = std::move(checked.error());
    }
    if (damage) {
      if (auto token = weak.lock()) {
        log::error(kIndexTarget, "the quick check found the index damaged",
                   {{"path", path.string()}, {"error", damage->display()}});
        // Waited for, so that once the check is over its verdict holds.
        std::promise<void> applied;
        auto done = applied.get_future();
        if (detail::send(token, [error = std::move(*damage), applied = std::move(applied)](Db* on) mutable {
              if (on) detail::note_damage(error);
              applied.set_value();
              return true;
            })) {
          done.wait();
        }
      }
    }
    {
      std::lock_guard lock(open_checks().m);
      --open_checks().running;
    }
    open_checks().cv.notify_all();
  }).detach();
}

}  // namespace

void wait_for_index_checks() {
  auto& checks = open_checks();
  std::unique_lock lock(checks.m);
  checks.cv.wait(lock, [&] { return checks.running == 0; });
}

bool is_damage(const Error& e) {
  for (const Error* at = &e; at; at = at->source()) {
    if (at->kind() == error::Kind::Sqlite) {
      const int primary = at->sqlite_code() & 0xff;
      if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return true;
    }
    // The worker's errors keep SQLite's words, not its code.
    const std::string& t = at->text();
    if (t.find("database disk image is malformed") != std::string::npos ||
        t.find("file is not a database") != std::string::npos) {
      return true;
    }
  }
  return false;
}

namespace {

struct SearchUpdates {
  std::mutex m;
  std::condition_variable cv;
  // Index paths whose update runs, and whether its searches still wait: they
  // go on as soon as the swap is done, before the task reports its end.
  std::unordered_map<std::string, bool> running;
  events::SinkPtr sink;
};

SearchUpdates& search_updates() {
  static auto* u = new SearchUpdates;
  return *u;
}

std::string_view description_of(std::string_view id) {
  for (const auto& m : migrations::MIGRATIONS) {
    if (m.id == id) return m.description;
  }
  return id;
}

// Why an update ended without an error of its own: its index is no longer
// the one the library uses. It runs again at the library's next open.
constexpr std::string_view kSearchUpdateStopped = "the library's index was closed or replaced";

// `searchable` is called once the new table is in place, before the
// compaction: searches need not wait for the disk space to come back.
Status run_search_update(const IndexConnection& held, const migrations::PendingSearchRebuild& pending,
                         const tasks::TaskHandle& task, const std::function<void()>& searchable) {
  // Every step is a job of the library's own worker, held for the whole
  // update: the program's edits queue between two batches rather than meet a
  // second writer's lock, and once that worker has ended (the library closed,
  // the index set aside or rebuilt) the update stops instead of working on a
  // file nobody uses.
  const std::optional<IndexConnection> conn = held;
  auto run = [&conn](const std::function<Status(Db&)>& step) -> Status {
    if (!conn->alive()) return std::unexpected(Error::msg(std::string(kSearchUpdateStopped)));
    // The step's own error, not the worker's wrapping of it, so that its
    // words (the free disk it needs) reach the notice.
    std::optional<Error> own;
    auto r = conn->call([&step, &own](Db& db) -> Status {
      Status s = step(db);
      if (!s) own = s.error();
      return s;
    });
    if (!r && !conn->alive()) return std::unexpected(Error::msg(std::string(kSearchUpdateStopped)));
    if (!r && own) return std::unexpected(std::move(*own));
    return r;
  };
  migrations::SearchUpdate update;
  update.record = pending.ids;
  update.applied_at = pending.applied_at;
  update.progress = [&task](std::uint64_t copied, std::uint64_t total) { task.progress(copied, total); };
  // Compacting a large index takes many seconds. On a connection of its own
  // it leaves the worker free for the list's reads, and the worker's writes
  // meanwhile wait for it (a longer busy timeout for that time) instead of
  // failing on its lock.
  update.compact = [&run, &held, &task, &searchable] {
    // The new table is in place and searched; the bar names what the task
    // waits for now.
    searchable();
    task.step(std::string(kGivingSpaceBack));
    constexpr int kCompactingMs = 10 * 60 * 1000;
    (void)run([](Db& db) { return db.set_busy_timeout(kCompactingMs); });
    if (auto own = Db::open_existing(held.path())) {
      if (own->set_busy_timeout(kCompactingMs) && register_search_tokenizer(own->raw())) {
        migrations::give_space_back(*own);
      }
      (void)own->close();
    }
    (void)run([](Db& db) { return db.set_busy_timeout(kWorkerBusyMs); });
  };
  return migrations::update_search_table(run, update);
}

}  // namespace

// Starts the update of the search table of the index at `path` unless one runs.
static void start_search_update(const std::filesystem::path& path, migrations::PendingSearchRebuild pending,
                                const IndexConnection& conn) {
  auto& u = search_updates();
  events::SinkPtr sink;
  {
    std::lock_guard lock(u.m);
    if (!u.running.emplace(path.string(), true).second) return;
    sink = u.sink ? u.sink : events::null_sink();
  }
  // `ended`: the task has reported its end too.
  auto finish = [path](bool ended) {
    auto& up = search_updates();
    {
      std::lock_guard lock(up.m);
      if (ended) {
        up.running.erase(path.string());
      } else if (auto it = up.running.find(path.string()); it != up.running.end()) {
        it->second = false;
      }
    }
    up.cv.notify_all();
  };
  tasks::TaskBuilder builder;
  builder.kind = std::string(kSearchIndexUpdateKind);
  builder.label = std::string(kSearchIndexUpdating);
  builder.root_path = path.parent_path().parent_path().string();
  auto task = std::make_shared<tasks::TaskHandle>(builder.start(sink));
  task->message("The papers are listed as usual; search works again once the index is updated.");
  const bool posted = runtime::post_blocking([path, pending, task, finish, conn] {
    for (const auto& id : pending.ids) {
      log::info("paperloom_core::db::migrations", "running schema migration: " + std::string(description_of(id)),
                {{"migration", id}});
    }
    auto r = run_search_update(conn, pending, *task, [&finish] { finish(false); });
    if (r) {
      std::string ids;
      for (const auto& id : pending.ids) ids += (ids.empty() ? "\"" : ", \"") + id + "\"";
      log::info(kIndexTarget, "search index updated", {{"path", path.string()}, {"applied", "[" + ids + "]"}});
      finish(false);
      task->message("This library's search index is up to date.");
      task->done();
      finish(true);
    } else {
      log::warn(kIndexTarget, "the search index could not be updated",
                {{"path", path.string()}, {"error", r.error().display()}});
      const std::string said = r.error().display();
      finish(false);
      // SQLite's own words stay in the log; the notice says what it means.
      task->fail(said.starts_with("There is not enough free disk space") ? said
                 : said.find(kSearchUpdateStopped) != std::string::npos
                     ? "This library's search index was not updated: the library was closed or its index replaced "
                       "meanwhile. The update runs again when the library opens."
                     : "This library's search index could not be updated, so search works as before. The update "
                       "runs again when the library opens; the log says what went wrong.");
      finish(true);
    }
  });
  if (!posted) {
    finish(false);
    task->fail("This library's search index could not be updated, so search works as before: the program is closing.");
    finish(true);
  }
}

Result<IndexConnection> open_uncached(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(Error::io(ec));

  auto ch = std::make_shared<detail::Channel>();
  ch->path = path;
  auto opened = std::make_shared<std::promise<Status>>();
  auto opened_answer = opened->get_future();
  auto token = std::make_shared<detail::SenderToken>(ch);
  std::thread(detail::worker_main, ch, std::move(opened)).detach();
  if (auto st = opened_answer.get(); !st) return std::unexpected(worker_error(st.error()));

  IndexConnection conn(token);
  const detail::OpeningHere opening;
  migrations::PendingSearchRebuild pending;
  auto init = conn.call([&path, &pending](Db& db) -> Status {
    if (auto r = register_search_tokenizer(db.raw()); !r) return r;
    if (auto r = register_fast_snippet(db); !r) return r;
    if (auto r = register_rank_pass(db); !r) return r;
    if (auto r = apply_schema_and_migrations(db); !r) return r;
    pending = migrations::take_pending_search_rebuild();
    if (auto r = db.exec("PRAGMA journal_mode = WAL"); !r) return r;
    if (auto r = db.exec("PRAGMA synchronous = NORMAL"); !r) return r;
    // Checkpoint the log every 64 MiB rather than every 4 MiB: each checkpoint
    // syncs the file, and with one commit per paper written the default made
    // bulk indexing pay for a sync every few dozen papers.
    if (auto r = db.exec("PRAGMA wal_autocheckpoint = 16384"); !r) return r;
    // 32 MiB of page cache (the default is 2 MiB): list pages and searches
    // revisit the same rows, and the worker is the only reader of this cache.
    if (auto r = db.exec("PRAGMA cache_size = -32768"); !r) return r;
    // An index that another writer filled without its search rows (a generator,
    // a copy made elsewhere) gets them now, so the first search does not pay for
    // them. A failure leaves it to that search, which tries again.
    if (auto r = papers::ensure_search_rows_agree(db); !r) {
      log::warn(kIndexTarget, "the search table could not be mended at open",
                {{"path", path.string()}, {"error", r.error().display()}});
    }
    return {};
  });
  if (!init) return std::unexpected(std::move(init.error()));
  if (!pending.ids.empty()) start_search_update(path, std::move(pending), conn);
  return conn;
}

namespace {

struct ConnCache {
  std::mutex m;
  std::condition_variable cv;
  std::unordered_map<std::string, IndexConnection> map;
  // The indexes being replaced, and the thread replacing each: its own opens pass.
  std::unordered_map<std::string, std::thread::id> rebuilding;
  DamagedIndexRebuild rebuild_damaged;
};

// Created on first use and never dropped: workers may outlive static destruction.
ConnCache& conn_cache() {
  static auto* cache = new ConnCache;
  return *cache;
}


// One key per file: absolute, with symbolic links of the existing part resolved
// and ".", ".." and doubled or trailing separators gone.
std::filesystem::path canonical_index_path(const std::filesystem::path& root) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  if (ec) abs = root;
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  if (ec) canon = abs.lexically_normal();
  std::string s = canon.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return index_path(std::filesystem::path(s));
}

bool passes(const ConnCache& cache, const std::string& key) {
  auto it = cache.rebuilding.find(key);
  return it == cache.rebuilding.end() || it->second == std::this_thread::get_id();
}

// "20261228-171500", local time: the set-aside file's name says when.
std::string stamp_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Moves the damaged file (and its log) aside under a dated name no earlier
// damage took; the shared-memory index of the log is rebuilt by SQLite, so it goes.
Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
  const std::string base = path.string() + ".damaged-" + stamp_now();
  std::filesystem::path kept = base;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(kept, ec) || std::filesystem::exists(kept.string() + "-wal", ec); ++n) {
    kept = base + "-" + std::to_string(n);
  }
  if (std::filesystem::exists(path, ec)) {
    std::filesystem::rename(path, kept, ec);
    if (ec) return std::unexpected(Error::io(ec, "set the damaged index aside: " + path.string()));
  }
  if (std::filesystem::exists(path.string() + "-wal", ec)) {
    std::filesystem::rename(path.string() + "-wal", kept.string() + "-wal", ec);
    if (ec) std::filesystem::remove(path.string() + "-wal", ec);
  }
  std::filesystem::remove(path.string() + "-shm", ec);
  return kept;
}

// An index file with its companions (log, shared memory, rollback journal).
void remove_with_companions(const std::filesystem::path& file) {
  std::error_code ec;
  for (const char* extra : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(file.string() + extra, ec);
}

std::uintmax_t size_or_zero(const std::filesystem::path& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}


// Whether a visible folder below the root holds a paper's "metadata.yaml", the
// way the index's own walk finds papers (no link to a folder followed, no
// dot-folder entered); it stops at the first.
bool holds_a_paper(const std::filesystem::path& root) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().native();
    std::error_code kind;
    if (name.starts_with('.')) {
      if (it->is_directory(kind)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(kind)) continue;
    if (name == "metadata.yaml" && it->is_regular_file(kind) && it.depth() > 0) return true;
  }
  return false;
}

// What is wrong with an index file that SQLite would open as an empty library
// although the library holds paper folders: it is missing, or it and its log
// are empty (a file cut to nothing). Nothing for a library without papers,
// whose first open makes its index.
std::optional<std::string> missing_index(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  std::string why;
  if (st.type() == std::filesystem::file_type::not_found) {
    why = "the index file is missing";
  } else if (st.type() == std::filesystem::file_type::regular && size_or_zero(path) == 0 &&
             size_or_zero(path.string() + "-wal") == 0) {
    why = "the index file is empty";
  } else {
    return std::nullopt;
  }
  if (!holds_a_paper(path.parent_path().parent_path())) return std::nullopt;
  return why;
}

// Its rename lasts: the folder's entry is written out too.
void sync_folder(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Puts the index built at `building` in place as `path`: its log emptied into
// the file (so that the file alone is the whole index), its worker closed, and
// one rename. Handles kept on it serve the index in place afterwards.
Result<IndexConnection> put_in_place(const IndexConnection& built, const std::filesystem::path& building,
                                     const std::filesystem::path& path) {
  auto flushed = built.call([](Db& db) -> Status {
    auto st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    std::int64_t busy = 1;
    if (*row) {
      if (auto g = st->get(0, busy); !g) return g;
    }
    if (busy != 0) return std::unexpected(Error::msg("the rebuilt index could not be written out whole"));
    return {};
  });
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  if (auto closed = built.close(); !closed) return std::unexpected(std::move(closed.error()));
  if (size_or_zero(building.string() + "-wal") != 0) {
    return std::unexpected(Error::msg("the rebuilt index still has a log after its close: " + building.string()));
  }
  rebuild_pause_point("closed");
  std::error_code ec;
  // A log or shared memory left under the name is no part of the new file.
  for (const char* extra : {"-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + extra, ec);
  std::filesystem::rename(building, path, ec);
  if (ec) return std::unexpected(Error::io(ec, "put the rebuilt index in place: " + path.string()));
  detail::IndexAccess::token(built)->channel->moved.store(true);
  sync_folder(path.parent_path());
  for (const char* extra : {"-wal", "-shm"}) std::filesystem::remove(building.string() + extra, ec);
  rebuild_pause_point("in place");
  return open_uncached(path);
}

// With `lock` held and this thread marked as the one replacing `key`. A
// damaged file is set aside (`keep`), a missing or empty one only cleared away.
Result<IndexConnection> replace_damaged(std::unique_lock<std::mutex>& lock, const std::filesystem::path& path,
                                        const std::string& key, std::string reason, bool keep = true) {
  auto& cache = conn_cache();
  cache.rebuilding.insert_or_assign(key, std::this_thread::get_id());
  lock.unlock();
  struct Release {
    std::unique_lock<std::mutex>& lock;
    const std::string& key;
    ~Release() {
      auto& c = conn_cache();
      if (!lock.owns_lock()) lock.lock();
      c.rebuilding.erase(key);
      c.cv.notify_all();
    }
  } release{lock, key};

  if (keep) {
    log::error(kIndexTarget, "the index is damaged; setting it aside and rebuilding it from the paper folders",
               {{"path", key}, {"error", reason}});
  } else {
    log::warn(kIndexTarget, "the index is missing or empty; rebuilding it from the paper folders",
              {{"path", key}, {"error", reason}});
  }
  std::filesystem::path kept;
  if (keep) {
    PL_ASSIGN_OR_RETURN(kept, set_aside(path));
  } else {
    remove_with_companions(path);
  }
  rebuild_pause_point("set aside");
  const std::filesystem::path building = rebuilding_path(path);
  remove_with_companions(building);
  auto fresh = open_uncached(building);
  if (!fresh) return fresh;
  DamagedIndexRebuild rebuild;
  {
    // The rebuild's own opens of the library get the index being built.
    std::lock_guard guard(cache.m);
    cache.map.insert_or_assign(key, *fresh);
    rebuild = cache.rebuild_damaged;
  }
  rebuild_pause_point("opened");
  if (rebuild) rebuild(DamagedIndex{path.parent_path().parent_path(), kept, std::move(reason)}, *fresh);
  rebuild_pause_point("filled");
  auto placed = put_in_place(*fresh, building, path);
  {
    std::lock_guard guard(cache.m);
    if (placed) {
      cache.map.insert_or_assign(key, *placed);
    } else {
      cache.map.erase(key);
    }
  }
  if (!placed) {
    log::error(kIndexTarget, "the rebuilt index could not be put in place",
               {{"path", key}, {"error", placed.error().display()}});
  }
  return placed;
}

}  // namespace

void set_damaged_index_rebuild(DamagedIndexRebuild rebuild) {
  auto& cache = conn_cache();
  std::lock_guard lock(cache.m);
  cache.rebuild_damaged = std::move(rebuild);
}

Result<IndexConnection> open(const std::filesystem::path& root) {
  auto path = canonical_index_path(root);
  auto key = path.string();
  auto& cache = conn_cache();
  std::unique_lock lock(cache.m);
  cache.cv.wait(lock, [&] { return passes(cache, key); });
  if (auto it = cache.map.find(key); it != cache.map.end()) {
    if (it->second.alive()) return it->second;
    const auto& ch = *it->second.token_->channel;
    std::string damage;
    if (ch.damaged.load()) {
      std::lock_guard ch_lock(it->second.token_->channel->m);
      damage = ch.damage;
    }
    cache.map.erase(it);
    if (!damage.empty()) return replace_damaged(lock, path, key, std::move(damage));
    log::warn(kIndexTarget, "index worker has ended; opening the index afresh", {{"path", key}});
  }
  // A rebuild that never finished (the program was killed) left its file:
  // never used, it goes, and the index it was to replace is judged as it is.
  if (const auto building = rebuilding_path(path); std::filesystem::symlink_status(building).type() !=
                                                    std::filesystem::file_type::not_found) {
    log::warn(kIndexTarget, "removing the index of a rebuild that did not finish", {{"path", building.string()}});
    remove_with_companions(building);
  }
  if (cache.rebuild_damaged) {
    if (auto missing = missing_index(path)) return replace_damaged(lock, path, key, std::move(*missing), false);
  }
  auto conn = open_uncached(path);
  if (!conn) {
    if (is_damage(conn.error())) return replace_damaged(lock, path, key, conn.error().display());
    return conn;
  }
  cache.map.emplace(key, *conn);
  check_in_background(conn->token_);
  return conn;
}

Result<IndexConnection> rebuild_from_scratch(const std::filesystem::path& root) {
  auto path = canonical_index_path(root);
  auto key = path.string();
  auto& cache = conn_cache();
  std::optional<IndexConnection> old;
  {
    std::unique_lock lock(cache.m);
    cache.cv.wait(lock, [&] { return passes(cache, key); });
    cache.rebuilding.insert_or_assign(key, std::this_thread::get_id());
    if (auto it = cache.map.find(key); it != cache.map.end()) {
      old = std::move(it->second);
      cache.map.erase(it);
    }
  }
  // Until the fresh connection is cached, other opens of this index wait, so
  // nobody writes into a file that is about to be deleted.
  struct Release {
    ConnCache& cache;
    const std::string& key;
    ~Release() {
      {
        std::lock_guard lock(cache.m);
        cache.rebuilding.erase(key);
      }
      cache.cv.notify_all();
    }
  } release{cache, key};

  if (old) {
    (void)old->close();
    old.reset();
  }
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::filesystem::remove(path, ec);
    std::filesystem::remove(path.string() + "-wal", ec);
    std::filesystem::remove(path.string() + "-shm", ec);
  }
  std::unique_lock lock(cache.m);
  auto conn = open_uncached(path);
  if (!conn) return conn;
  cache.map.insert_or_assign(key, *conn);
  return conn;
}

bool search_index_updating(const std::filesystem::path& root) {
  const auto key = canonical_index_path(root).string();
  auto& u = search_updates();
  std::lock_guard lock(u.m);
  auto it = u.running.find(key);
  return it != u.running.end() && it->second;
}

void wait_for_search_index(const std::filesystem::path& root) {
  const auto key = canonical_index_path(root).string();
  auto& u = search_updates();
  std::unique_lock lock(u.m);
  u.cv.wait(lock, [&] { return !u.running.contains(key); });
}

void set_index_task_sink(events::SinkPtr sink) {
  auto& u = search_updates();
  std::lock_guard lock(u.m);
  u.sink = std::move(sink);
}

std::size_t cached_connection_count() {
  auto& cache = conn_cache();
  std::lock_guard lock(cache.m);
  return cache.map.size();
}

}  // namespace paperloom_core::db
