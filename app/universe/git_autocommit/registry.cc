/*
 * Keeps one background thread per library root that runs the commit and sync cycle, and remembers
 * what each root last did or failed at. reconcile starts, updates or ends a loop; the thread
 * rereads its handle around each cycle and leaves once the handle is gone. The record, clear and
 * surface functions write to that handle, and the status readers copy from it. One mutex guards
 * the handles, the sink and the clock, so code that holds it must not call back into functions
 * that lock it.
 */
#include "app/universe/git_autocommit/registry.h"

#include <condition_variable>
#include <map>
#include <thread>

#include "app/universe/git_autocommit/cycle.h"
#include "core/log.h"

namespace paperloom_lib::universe::git_autocommit {

namespace log = paperloom_core::log;
using paperloom_core::json::Json;

namespace {


// All fields are guarded by mu. The running count covers threads and not map entries, because a
// stopped handle leaves the map before its thread has finished.
struct Loops {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<LoopHandle>> loops;  // LOOPS
  SinkPtr sink;
  std::shared_ptr<Clock> clock;
  std::size_t running = 0;
  std::condition_variable ended;
};
// Allocated once and never deleted, so detached threads can still use the mutex while the process
// shuts down.
Loops& LOOPS() {
  static Loops* l = new Loops;
  return *l;
}

// Entries are never removed, so a root keeps the same mutex for the life of the process.
struct RunLocks {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::mutex>> locks;  // RUN_LOCKS
};
RunLocks& RUN_LOCKS() {
  static RunLocks* r = new RunLocks;
  return *r;
}

// Runs `f` on the root's handle under LOOPS; false when the root has none.
template <class F>
bool with_handle(const std::string& root, F&& f) {
  // Computed before locking, because resolving the path reads the file system.
  const std::string key = loop_key(root);
  auto& l = LOOPS();
  std::lock_guard g(l.mu);
  auto it = l.loops.find(key);
  if (it == l.loops.end()) return false;
  // Runs with the mutex held, and std::mutex isn't recursive: a callback that calls clock() or
  // with_handle would deadlock.
  f(*it->second);
  return true;
}

void emit(const SinkPtr& sink, Json payload) {
  if (sink) sink->emit_json(std::string(kEvent), std::move(payload));
}

Json failure_event(std::string_view kind, const std::string& root, const std::string& error) {
  Json j = Json::object();
  j["kind"] = kind;
  j["rootPath"] = root;
  j["error"] = error;
  return j;
}

// The loop of one handle: it ends once its handle left LOOPS (stopped, switched
// off, or replaced by a later start), so one root never has two loops.
void loop_task(SinkPtr sink, std::string root, std::string key, std::shared_ptr<LoopHandle> mine) {
  // Comparing the handle as well as the key matters after a stop and a quick restart: the key is
  // back but belongs to another thread. The settings are copied under the lock because reconcile
  // may change them at any time.
  auto current = [&]() -> std::optional<Settings> {
    auto& l = LOOPS();
    std::lock_guard g(l.mu);
    auto it = l.loops.find(key);
    if (it == l.loops.end() || it->second != mine) return std::nullopt;
    return mine->settings;
  };
  for (;;) {
    auto settings = current();
    if (!settings || !settings->enabled) break;
    run_once(sink, root, *settings);
    // An interval of 0 becomes one minute; otherwise the wait would end at once and the loop would
    // run without pause.
    const auto minutes = settings->interval_minutes == 0 ? 1u : settings->interval_minutes;
    // A stop that arrived during the cycle ends the loop here instead of after a full interval.
    if (!current()) break;
    // Fetched anew for each wait, so a replaced clock applies from the next round. Whether the
    // wait timed out or was woken doesn't matter, as the settings are read again either way.
    auto c = clock();
    (void)mine->wake->wait_until(*c, c->now() + std::chrono::minutes(minutes));
  }
  auto& l = LOOPS();
  std::lock_guard g(l.mu);
  --l.running;
  l.ended.notify_all();
}

}  // namespace

// Different spellings of a folder must give one key. Relative paths and links are resolved as far
// as the path exists, and trailing slashes go, so "/lib/" and "/lib" match while "/" stays.
std::string loop_key(const std::string& root) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(root), ec);
  if (ec) p = fs::path(root);
  auto c = fs::weakly_canonical(p, ec);
  std::string s = (ec ? p.lexically_normal() : c).string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Loops that are already running keep the sink they were started with.
void set_default_sink(SinkPtr sink) {
  auto& l = LOOPS();
  std::lock_guard g(l.mu);
  l.sink = std::move(sink);
}

SinkPtr default_sink() {
  auto& l = LOOPS();
  std::lock_guard g(l.mu);
  return l.sink ? l.sink : paperloom_core::events::null_sink();
}

void set_clock(std::shared_ptr<Clock> c) {
  auto& l = LOOPS();
  std::lock_guard g(l.mu);
  l.clock = std::move(c);
}

std::shared_ptr<Clock> clock() {
  auto& l = LOOPS();
  std::lock_guard g(l.mu);
  return l.clock ? l.clock : system_clock();
}

void reconcile(const SinkPtr& sink, const std::string& root, const Settings& settings) {
  const std::string key = loop_key(root);
  auto& l = LOOPS();
  std::shared_ptr<LoopHandle> h;
  {
    std::lock_guard g(l.mu);
    auto it = l.loops.find(key);
    if (it != l.loops.end()) {
      it->second->settings = settings;
      // The woken thread has to take the same mutex to read its settings, so it sees the finished
      // change, including the removal below.
      it->second->wake->notify_one();
      if (!settings.enabled) l.loops.erase(it);
      return;
    }
    if (!settings.enabled) return;
    h = std::make_shared<LoopHandle>();
    h->settings = settings;
    l.loops.emplace(key, h);
    // Counted together with the insertion and before the thread exists, so wait_loops_ended can't
    // see zero in between.
    ++l.running;
  }
  // Must stay outside the block above, because default_sink() takes the same mutex.
  std::thread(loop_task, sink ? sink : default_sink(), root, key, std::move(h)).detach();
}

// Doesn't wait for the thread: a cycle in progress runs to its end, and the loop then finds its
// handle gone.
void stop_for_root(const std::string& root) {
  const std::string key = loop_key(root);
  auto& l = LOOPS();
  {
    std::lock_guard g(l.mu);
    auto it = l.loops.find(key);
    if (it == l.loops.end()) return;
    it->second->wake->notify_one();
    l.loops.erase(it);
  }
  log::info(kTarget, "git autocommit loop stopped (universe closed)", {{"root", root}});
}

std::optional<Settings> current_settings(const std::string& root) {
  std::optional<Settings> out;
  with_handle(root, [&](LoopHandle& h) { out = h.settings; });
  return out;
}

// Hands out the mutex unlocked; the caller locks it. Sharing ownership keeps it valid without
// holding the table's lock.
std::shared_ptr<std::mutex> run_lock_for(const std::string& root) {
  const std::string key = loop_key(root);
  auto& r = RUN_LOCKS();
  std::lock_guard g(r.mu);
  auto& slot = r.locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::optional<sync_status::LoopSyncInfo> loop_sync_info(const std::string& root) {
  std::optional<sync_status::LoopSyncInfo> out;
  with_handle(root, [&](LoopHandle& h) {
    sync_status::LoopSyncInfo i;
    i.last_pull_at = h.last_pull_at;
    i.last_push_at = h.last_push_at;
    i.last_pull_error = h.last_pull_error;
    i.last_push_error = h.last_push_error;
    i.last_commit_error = h.last_commit_error;
    // Paused isn't stored on its own: it holds as long as a conflict is remembered.
    i.paused = h.last_conflict.has_value();
    out = std::move(i);
  });
  return out;
}

bool has_loop(const std::string& root) {
  return with_handle(root, [](LoopHandle&) {});
}

void wake_loop(const std::string& root) {
  with_handle(root, [](LoopHandle& h) { h.wake->notify_one(); });
}

std::optional<std::string> last_conflict(const std::string& root) {
  std::optional<std::string> out;
  with_handle(root, [&](LoopHandle& h) { out = h.last_conflict; });
  return out;
}

void record_pull(const std::string& root) {
  // Read first, because clock() takes the mutex that with_handle holds during the callback.
  const auto now = clock()->wall_ms();
  with_handle(root, [&](LoopHandle& h) { h.last_pull_at = now; });
}

void record_push(const std::string& root) {
  const auto now = clock()->wall_ms();
  with_handle(root, [&](LoopHandle& h) { h.last_push_at = now; });
}

void clear_last_commit_error(const std::string& root) {
  with_handle(root, [](LoopHandle& h) { h.last_commit_error.reset(); });
}
void clear_last_pull_error(const std::string& root) {
  with_handle(root, [](LoopHandle& h) { h.last_pull_error.reset(); });
}
void clear_last_push_error(const std::string& root) {
  with_handle(root, [](LoopHandle& h) { h.last_push_error.reset(); });
}
void clear_last_conflict(const std::string& root) {
  with_handle(root, [](LoopHandle& h) { h.last_conflict.reset(); });
}
// Forgetting the memos also means that the next failure is announced again, even with the same
// text.
void clear_error_memos(const std::string& root) {
  with_handle(root, [](LoopHandle& h) {
    h.last_commit_error.reset();
    h.last_pull_error.reset();
    h.last_push_error.reset();
    h.last_conflict.reset();
  });
}

namespace {

// True when the failure is new for the memo (and stores it); true without a handle.
bool memo_is_new(const std::string& root, std::optional<std::string> LoopHandle::*memo, const std::string& text) {
  bool fresh = true;
  with_handle(root, [&](LoopHandle& h) {
    // An empty memo equals no text, so a first failure counts as new. The errors "x", "x", "y"
    // give true, false, true.
    if (h.*memo == text) fresh = false;
    else h.*memo = text;
  });
  return fresh;
}

void surface(const SinkPtr& sink, const std::string& root, const std::string& error,
             std::optional<std::string> LoopHandle::*memo, std::string_view message, std::string_view kind) {
  // A loop that fails the same way in every cycle logs and emits once, until the text changes or
  // the memo is cleared.
  if (!memo_is_new(root, memo, error)) return;
  log::warn(kTarget, message, {{"root", root}, {"error", error}});
  emit(sink, failure_event(kind, root, error));
}

}  // namespace

void surface_commit_error(const SinkPtr& sink, const std::string& root, const std::string& error) {
  surface(sink, root, error, &LoopHandle::last_commit_error, "git autocommit could not commit", "commitFailed");
}

void surface_pull_error(const SinkPtr& sink, const std::string& root, const std::string& error) {
  surface(sink, root, error, &LoopHandle::last_pull_error, "git autocommit pull failed", "pullFailed");
}

void surface_push_error(const SinkPtr& sink, const std::string& root, const std::string& error) {
  surface(sink, root, error, &LoopHandle::last_push_error, "git autocommit push failed", "pushFailed");
}

// The memo holds the upstream and not the file list, so a conflict is announced again only when
// the upstream differs or the memo was cleared.
void surface_conflict(const SinkPtr& sink, const std::string& root, const std::string& upstream,
                      const std::vector<std::string>& files) {
  if (!memo_is_new(root, &LoopHandle::last_conflict, upstream)) return;
  log::warn(kTarget, "git autocommit: local and remote conflict, sync paused",
            {{"root", root}, {"files", std::to_string(files.size())}});
  Json j = Json::object();
  j["kind"] = "syncConflict";
  j["rootPath"] = root;
  j["upstream"] = upstream;
  j["files"] = files;
  emit(sink, std::move(j));
}

void emit_committed(const SinkPtr& sink, const std::string& root, const std::string& message, bool pushed,
                    std::uint64_t files_changed) {
  Json j = Json::object();
  j["kind"] = "committed";
  j["rootPath"] = root;
  j["message"] = message;
  j["pushed"] = pushed;
  j["filesChanged"] = files_changed;
  emit(sink, std::move(j));
}

void emit_pulled(const SinkPtr& sink, const std::string& root) {
  Json j = Json::object();
  j["kind"] = "pulled";
  j["rootPath"] = root;
  emit(sink, std::move(j));
}

void emit_hard_reset(const SinkPtr& sink, const std::string& root, const std::optional<std::string>& backup) {
  Json j = Json::object();
  j["kind"] = "hardResetToRemote";
  j["rootPath"] = root;
  // Without a backup the key is still present, with null as its value.
  j["backup"] = backup ? Json(*backup) : Json(nullptr);
  emit(sink, std::move(j));
}

// Only waits; the loops must be stopped or switched off separately. Returns false if some are
// still running when the limit passes.
bool wait_loops_ended(std::chrono::milliseconds limit) {
  auto& l = LOOPS();
  std::unique_lock g(l.mu);
  return l.ended.wait_for(g, limit, [&] { return l.running == 0; });
}

}  // namespace paperloom_lib::universe::git_autocommit
