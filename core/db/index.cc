#include "core/db/index.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/db/fts_rank.h"
#include "core/db/fts_snippet.h"
#include "core/db/fts_tokenizer.h"
#include "core/db/migrations.h"
#include "core/db/papers.h"
#include "core/db/schema.h"
#include "core/log.h"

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

namespace detail {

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
}  // namespace

void retire_current_worker() {
  if (!t_current) return;
  std::lock_guard lock(t_current->m);
  t_current->worker_gone = true;
}

Db* inline_db(const std::shared_ptr<SenderToken>& token) {
  Channel& ch = *token->channel;
  if (ch.worker_id != std::this_thread::get_id()) return nullptr;
  return ch.db;
}

namespace {

void worker_main(std::shared_ptr<Channel> ch, std::shared_ptr<std::promise<Status>> opened) {
  pthread_setname_np(pthread_self(), "pl-index");
  Db db;
  {
    auto r = Db::open(ch->path);
    if (r) {
      db = std::move(*r);
      if (auto t = db.set_busy_timeout(5000); !t) r = std::unexpected(std::move(t.error()));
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
      ch->cv.wait(lock, [&] { return !ch->queue.empty() || ch->senders_gone; });
      if (ch->queue.empty()) break;  // every handle dropped
      msg = std::move(ch->queue.front());
      ch->queue.pop_front();
    }
    if (msg.job) {
      if (!msg.job(&db)) {
        // A job that threw may have left a transaction half done: undo it and
        // end, so that nothing runs on a connection in an unknown state.
        db.rollback_quietly();
        log::error(kIndexTarget, "index job failed unexpectedly; the worker ends",
                   {{"path", ch->path.string()}});
        break;
      }
    } else if (msg.close) {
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

  std::deque<Message> dropped;
  {
    std::lock_guard lock(ch->m);
    ch->worker_gone = true;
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
  auto init = conn.call([&path](Db& db) -> Status {
    if (auto r = register_search_tokenizer(db.raw()); !r) return r;
    if (auto r = register_fast_snippet(db); !r) return r;
    if (auto r = register_rank_pass(db); !r) return r;
    if (auto r = apply_schema_and_migrations(db); !r) return r;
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
  return conn;
}

namespace {

struct ConnCache {
  std::mutex m;
  std::condition_variable cv;
  std::unordered_map<std::string, IndexConnection> map;
  std::unordered_set<std::string> rebuilding;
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

}  // namespace

Result<IndexConnection> open(const std::filesystem::path& root) {
  auto path = canonical_index_path(root);
  auto key = path.string();
  auto& cache = conn_cache();
  std::unique_lock lock(cache.m);
  cache.cv.wait(lock, [&] { return !cache.rebuilding.contains(key); });
  if (auto it = cache.map.find(key); it != cache.map.end()) {
    if (it->second.alive()) return it->second;
    log::warn(kIndexTarget, "index worker has ended; opening the index afresh", {{"path", key}});
    cache.map.erase(it);
  }
  auto conn = open_uncached(path);
  if (!conn) return conn;
  cache.map.emplace(key, *conn);
  return conn;
}

Result<IndexConnection> rebuild_from_scratch(const std::filesystem::path& root) {
  auto path = canonical_index_path(root);
  auto key = path.string();
  auto& cache = conn_cache();
  std::optional<IndexConnection> old;
  {
    std::unique_lock lock(cache.m);
    cache.cv.wait(lock, [&] { return !cache.rebuilding.contains(key); });
    cache.rebuilding.insert(key);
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

std::size_t cached_connection_count() {
  auto& cache = conn_cache();
  std::lock_guard lock(cache.m);
  return cache.map.size();
}

}  // namespace paperloom_core::db
