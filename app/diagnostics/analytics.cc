/*
 * Queues usage events in a SQLite table and posts them in batches to the account site. An event
 * goes from emit through insert_event to the worker thread, which runs the SQL; flush_once then
 * loads the oldest rows, sends them and deletes them once the site has answered with success. The
 * loop that spawn starts calls flush_once after at most 60 seconds, or sooner when the wake flag
 * is raised. Connection, endpoint, wake flag and flushing each have their own mutex, so a slow
 * upload does not block new events.
 */
#include "app/diagnostics/analytics.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/account/site_guard.h"
#include "app/process/paths.h"
#include "core/db/sqlite.h"
#include "core/log.h"
#include "core/net/http.h"

namespace paperloom_lib::diagnostics::analytics {

namespace fs = std::filesystem;
namespace log = paperloom_core::log;
namespace net = paperloom_core::net;
using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;
using paperloom_core::json::Json;
using paperloom_core::db::Db;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::diagnostics::analytics";
// Runs at each open, hence IF NOT EXISTS. AUTOINCREMENT does not reuse ids, so id order is
// insertion order and a list of ids loaded earlier cannot match a newer row.
constexpr const char* kSchema =
    "\nCREATE TABLE IF NOT EXISTS events (\n"
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "  ts_ms INTEGER NOT NULL,\n"
    "  event_type TEXT NOT NULL,\n"
    "  props_json TEXT\n"
    ");\n";

// ---- the connection and its worker thread -----------------------------------------

class Worker {
 public:
  explicit Worker(Db db) : db_(std::move(db)), thread_([this] { run(); }) {}
  // Jobs already queued still run before join returns, so no caller is left waiting on its future.
  // Must be reached from a thread other than the worker, which cannot join itself.
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Runs `job` on the worker, units one at a time in submission order.
  template <class R>
  R call(std::function<R(Db&)> job) {
    // std::function needs a copyable callable and a packaged_task can only be moved, so the task
    // is shared by pointer.
    auto task = std::make_shared<std::packaged_task<R(Db&)>>(std::move(job));
    auto fut = task->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([task](Db& db) { (*task)(db); });
    }
    cv_.notify_one();
    // Blocks until the job has run, which is why jobs may capture the caller's locals by
    // reference. An exception from the job is rethrown here. A job must not use call on its own
    // worker: it would wait for itself.
    return fut.get();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "analytics-db");
    for (;;) {
      std::function<void(Db&)> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        // Reached with an empty queue only when stop_ is set; with jobs left, stopping is put off
        // until they are done.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, so other threads can queue jobs during a long statement.
      job(db_);
    }
  }
  Db db_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void(Db&)>> jobs_;
  bool stop_ = false;
  // Declared last: members are built in declaration order, and run() uses all the others as soon
  // as the thread starts.
  std::thread thread_;
};

// Guards the path and the connection. Callers work on their own shared_ptr copy, so a connection
// dropped from g_conn lives on until the last call using it has finished.
std::mutex g_state_mutex;
std::optional<fs::path> g_db_path;
std::shared_ptr<Worker> g_conn;
std::function<std::int64_t()> g_clock;

std::mutex g_endpoint_mutex;
Endpoint g_endpoint;

std::mutex g_wake_mutex;
std::condition_variable g_wake_cv;
bool g_wake = false;

// Flushes never overlap, so no batch is sent twice.
std::mutex g_flush_mutex;

// The flag stays up until someone takes it, so a wake raised while the loop is busy flushing is
// not lost, and several in a row count as one.
void raise_wake() {
  {
    std::lock_guard lock(g_wake_mutex);
    g_wake = true;
  }
  g_wake_cv.notify_all();
}

// The path with g_state_mutex held.
std::optional<fs::path> db_path_locked() {
  // A path that was set wins over the user data folder, and that over HOME. An empty HOME counts
  // as unset, as it would give a path relative to the working directory.
  if (g_db_path) return g_db_path;
  if (auto data = user_data_dir()) return *data / "paperloom" / "analytics.db";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / "paperloom" / "analytics.db";
  return std::nullopt;
}

// Opens the queue on first use, with the lock held throughout so that two threads cannot both open
// it. A failure is not remembered: the next call tries again.
Result<std::shared_ptr<Worker>> db() {
  std::lock_guard lock(g_state_mutex);
  if (g_conn) return g_conn;
  auto path = db_path_locked();
  if (!path) return std::unexpected(Error::msg("no user data dir"));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(Error::msg(ec.message()));
  auto opened = Db::open(*path);
  if (!opened) return std::unexpected(Error::msg(opened.error().display()));
  // The synchronous setting belongs to the connection, not the file, so it is made at every open.
  // With WAL, NORMAL can lose the latest commits in a power cut but does not corrupt the database.
  for (const char* sql : {kSchema, "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    if (auto st = opened->exec(sql); !st) return std::unexpected(Error::msg(st.error().display()));
  }
  g_conn = std::make_shared<Worker>(std::move(*opened));
  return g_conn;
}

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Callers append a path starting with a slash, so "host//  " has to become "host". Text made only
// of slashes ends up empty and counts as no site.
std::string site_of(std::string_view text) {
  std::string s = trim(text);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Compact JSON with object keys in ascending byte order at every level.
Json sorted(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    // Keys go in already sorted, so the order holds whether Json keeps insertion order or sorts by
    // itself.
    for (const auto& k : keys) out[k] = sorted(v.at(k));
    return out;
  }
  // The order of elements carries meaning and stays; only objects inside them are sorted.
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted(e));
    return out;
  }
  return v;
}

// The replace handler turns invalid UTF-8 into the replacement character, where dump would
// otherwise throw.
std::string compact(const Json& v) { return sorted(v).dump(-1, ' ', false, Json::error_handler_t::replace); }

void flush_loop(const net::Client& client) {
  pthread_setname_np(pthread_self(), "analytics");
  for (;;) {
    {
      std::unique_lock lock(g_wake_mutex);
      // Returns at once if the flag is already up. It is lowered before the flush, so a wake
      // raised by that flush for a further batch starts the next round without the wait.
      g_wake_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_wake; });
      g_wake = false;
    }
    flush_once(client);
  }
}

}  // namespace

void emit(std::string_view event_type, const std::optional<Json>& in_props) {
  const std::string type = trim(event_type);
  // Counts bytes, not characters: 40 two-byte letters make 80 and are dropped.
  if (type.empty() || type.size() > 64) return;
  std::optional<std::string> props;
  // A JSON null is stored like absent properties, as SQL NULL.
  if (in_props && !in_props->is_null()) props = compact(*in_props);
  // Taken before the database is touched, so time spent waiting for the worker does not shift the
  // event.
  const std::int64_t ts = now_ms();
  auto conn = db();
  if (!conn) {
    log::debug(kTarget, "analytics: db unavailable, dropping event: " + conn.error().display());
    return;
  }
  auto count = insert_event(ts, type, props);
  if (!count) log::debug(kTarget, "analytics: insert failed: " + count.error().display());
  else if (*count >= 100) raise_wake();
}

Status purge() {
  auto conn = db();
  if (!conn) return std::unexpected(conn.error());
  if (auto st = purge_events(); !st) return std::unexpected(Error::msg(st.error().display()));
  return {};
}

void set_endpoint(const Endpoint& a) {
  std::lock_guard lock(g_endpoint_mutex);
  // Folds absent and blank into nullopt, so that flush_once has only to test whether a value is
  // there.
  auto present = [](const std::optional<std::string>& v, bool site) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    std::string s = site ? site_of(*v) : trim(*v);
    if (s.empty()) return std::nullopt;
    return s;
  };
  g_endpoint.site_url = present(a.site_url, true);
  g_endpoint.api_key = present(a.api_key, false);
  if (auto v = present(a.app_version, false)) g_endpoint.app_version = v;
  if (auto v = present(a.platform, false)) g_endpoint.platform = v;
}

KeyCheck verify_key(const net::Client& client, std::string_view site_url, std::string_view api_key) {
  const std::string site = site_of(site_url), key = trim(api_key);
  KeyCheck r;
  if (site.empty() || key.empty()) {
    r.reason = "missing_key";
    return r;
  }
  const std::string url = site + "/api/keys/verify";
  // Decided before the request is built, so the key is not sent to a site that fails the test.
  if (!account::site_guard::may_carry_token(url)) {
    r.reason = "insecure_site";
    return r;
  }
  paperloom_core::net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + key}, {"Accept", "application/json"}};
  auto resp = client.send(req);
  if (!resp) {
    r.reason = "network";
    return r;
  }
  // A body that broke off is treated as empty. The status is judged first, so an error status
  // still gives "http_<status>"; with a success status the empty text does not parse and gives
  // "network".
  const std::string body = resp->body_error ? std::string() : resp->body;
  if (!resp->ok()) {
    r.reason = "http_" + std::to_string(resp->status);
    return r;
  }
  auto j = paperloom_core::json::parse_value(body, {paperloom_core::json::Duplicates::LastWins});
  if (!j) {
    r.reason = "network";
    return r;
  }
  // Only the boolean true counts; 1 or "true" falls through to the refusal below.
  if (j->is_object() && j->contains("valid") && j->at("valid").is_boolean() && j->at("valid").get<bool>()) {
    r.valid = true;
    r.reason = "ok";
    auto integer = [&](const char* k) -> std::optional<std::int64_t> {
      auto it = j->find(k);
      if (it == j->end()) return std::nullopt;
      // is_number_integer also accepts unsigned values, and one above INT64_MAX, such as
      // 9223372036854775808, would turn negative in the cast. It is reported as absent.
      if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
        return it->get<std::int64_t>();
      }
      return std::nullopt;
    };
    r.user_id = integer("user_id");
    r.key_id = integer("key_id");
    if (auto n = j->find("name"); n != j->end() && n->is_string()) r.name = n->get<std::string>();
    return r;
  }
  if (j->is_object() && j->contains("reason") && j->at("reason").is_string()) r.reason = j->at("reason").get<std::string>();
  else r.reason = "invalid";
  return r;
}

std::optional<fs::path> analytics_db_path() {
  std::lock_guard lock(g_state_mutex);
  return db_path_locked();
}

std::int64_t now_ms() {
  if (g_clock) return g_clock();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives 0 instead of a negative time.
  return ms < 0 ? 0 : ms;
}

Result<std::int64_t> insert_event(std::int64_t ts, const std::string& type, const std::optional<std::string>& props) {
  auto conn = db();
  if (!conn) return std::unexpected(conn.error());
  // Insert, count and trim form one job, so no other queue operation comes between them.
  return (*conn)->call<Result<std::int64_t>>([&](Db& d) -> Result<std::int64_t> {
    if (auto r = d.execute("INSERT INTO events(ts_ms, event_type, props_json) VALUES (?, ?, ?)", ts, type, props); !r) {
      return std::unexpected(r.error());
    }
    std::int64_t n = 0;
    {
      auto q = d.query("SELECT COUNT(*) FROM events");
      if (!q) return std::unexpected(q.error());
      auto row = q->step();
      if (!row) return std::unexpected(row.error());
      auto count = q->i64(0);
      if (!count) return std::unexpected(count.error());
      n = *count;
    }
    // Trims from the oldest end: at 5001 rows the limit is 1. The result stays the count before
    // trimming, here 5001.
    if (n > 5000) {
      if (auto r = d.execute("DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY id ASC LIMIT ?)", n - 5000); !r) {
        return std::unexpected(r.error());
      }
    }
    return n;
  });
}

Result<std::vector<QueuedEvent>> load_batch() {
  auto conn = db();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->call<Result<std::vector<QueuedEvent>>>([](Db& d) -> Result<std::vector<QueuedEvent>> {
    // The limit of 200 is tied to the size test at the end of flush_once, which takes a full batch
    // as a sign of more rows; change both together.
    auto q = d.query("SELECT id, ts_ms, event_type, props_json FROM events ORDER BY id ASC LIMIT ?", 200);
    if (!q) return std::unexpected(q.error());
    std::vector<QueuedEvent> out;
    for (;;) {
      auto row = q->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = q->i64(0);
      auto ts = q->i64(1);
      auto type = q->text(2);
      auto props = q->opt_text(3);
      // One unreadable row is left out without failing the rest of the batch.
      if (!id || !ts || !type || !props) continue;
      out.push_back({*id, *ts, std::move(*type), std::move(*props)});
    }
    return out;
  });
}

Status delete_events(const std::vector<std::int64_t>& ids) {
  auto conn = db();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->call<Status>([&](Db& d) -> Status {
    // Stops at the first failure; ids deleted before it stay deleted. An empty list succeeds.
    for (auto id : ids) {
      if (auto r = d.execute("DELETE FROM events WHERE id = ?", id); !r) return std::unexpected(r.error());
    }
    return {};
  });
}

Status purge_events() {
  auto conn = db();
  if (!conn) return std::unexpected(conn.error());
  return (*conn)->call<Status>([](Db& d) -> Status { return d.exec("DELETE FROM events"); });
}

void flush_once(const net::Client& client) {
  // Held from loading to deletion: a second flush waits here, then finds only the rows the first
  // one left.
  std::lock_guard serial(g_flush_mutex);
  Endpoint e;
  {
    std::lock_guard lock(g_endpoint_mutex);
    if (!g_endpoint.site_url || !g_endpoint.api_key) return;
    // Copied so that the endpoint lock is free during the upload and the whole batch uses one site
    // and key, even if set_endpoint runs meanwhile.
    e = g_endpoint;
  }
  const std::string url = *e.site_url + "/api/events/batch";
  if (!account::site_guard::may_carry_token(url)) {
    log::debug(kTarget, "analytics: batch not sent: the site is neither https nor this machine");
    return;
  }
  auto batch = load_batch();
  if (!batch || batch->empty()) return;
  std::vector<std::int64_t> ids;
  Json events = Json::array();
  for (const auto& row : *batch) {
    ids.push_back(row.id);
    Json ev = Json::object();
    if (row.props_json) {
      auto p = paperloom_core::json::parse_value(*row.props_json, {paperloom_core::json::Duplicates::LastWins});
      // Properties that do not parse are omitted, but the event itself still goes out.
      if (p) ev["props"] = *p;
    }
    ev["ts"] = row.ts_ms;
    ev["type"] = row.event_type;
    events.push_back(std::move(ev));
  }
  Json body = Json::object();
  if (e.app_version) body["app_version"] = *e.app_version;
  body["events"] = std::move(events);
  if (e.platform) body["platform"] = *e.platform;
  paperloom_core::net::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + *e.api_key}, {"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = compact(body);
  auto resp = client.send(req);
  // No answer counts as not delivered: the rows stay queued for a later flush, as they do after an
  // error status.
  if (!resp) {
    log::debug(kTarget, "analytics: batch send failed: " + resp.error().display());
    return;
  }
  if (!resp->ok()) {
    log::debug(kTarget, "analytics: batch rejected", {{"status", std::to_string(resp->status)}});
    return;
  }
  const bool deleted = static_cast<bool>(delete_events(ids));
  log::info(kTarget, "analytics: batch shipped", {{"count", std::to_string(ids.size())}});
  // After a failed deletion the same rows would go out again at once, without end.
  if (deleted && ids.size() == 200) raise_wake();
}

void spawn(const AppPaths& paths, const net::Client& client) {
  {
    std::lock_guard lock(g_state_mutex);
    // Keeps a path that is already set, such as a test's.
    if (!g_db_path) g_db_path = paths.app_data_dir / "paperloom" / "analytics.db";
  }
  static std::once_flag started;
  // Later calls start no second loop, and their client is not used by it. The detached thread
  // keeps a reference, so the first client must live as long as the process.
  std::call_once(started, [&client] { std::thread(flush_loop, std::cref(client)).detach(); });
}

namespace {
// Holds a function, not a client, so the client is first asked for when a call needs it.
std::atomic<const net::Client& (*)()> g_process_client{nullptr};
}  // namespace

void set_process_client(const net::Client& (*client)()) { g_process_client.store(client); }

void spawn(const AppPaths& paths) {
  if (auto client = g_process_client.load()) spawn(paths, client());
}

void flush_once() {
  if (auto client = g_process_client.load()) flush_once(client());
}

void set_db_path_for_tests(std::optional<fs::path> path) {
  // Outlives the locked block on purpose: dropping the last reference joins the worker, which may
  // still have jobs to finish, and that should not happen under g_state_mutex.
  std::shared_ptr<Worker> old;
  {
    std::lock_guard lock(g_state_mutex);
    g_db_path = std::move(path);
    old = std::move(g_conn);
    g_conn.reset();
  }
}

void set_clock_for_tests(std::function<std::int64_t()> now) { g_clock = std::move(now); }

bool take_wake_for_tests() {
  std::lock_guard lock(g_wake_mutex);
  return std::exchange(g_wake, false);
}

void clear_endpoint_for_tests() {
  std::lock_guard lock(g_endpoint_mutex);
  g_endpoint = {};
}

}  // namespace paperloom_lib::diagnostics::analytics
