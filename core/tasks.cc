/*
 * Runs the life of a task from start to a single final state. TaskBuilder::start fills a
 * TaskRecord, puts it in the sharded registry and returns the owning TaskHandle; workers report
 * through TaskCtx, and cancel reaches the same record by id. Changes are made under the record's
 * mutex, then a copy of the snapshot is emitted after unlocking. Locks are taken in the order
 * shard, task, clock, and new code must keep to it. Finished tasks stay listed until prune drops
 * them, which happens on each start and each listing.
 */
#include "core/tasks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/events_emit.h"
#include "core/text/uuid.h"

namespace paperloom_core::tasks {

// The mutex guards snapshot, last_emit and finished. The sink and the snapshot's id are set before
// the record is shared and are read without it.
struct TaskRecord {
  events::SinkPtr sink;
  std::mutex mutex;
  TaskSnapshot snapshot;
  std::optional<std::chrono::steady_clock::time_point> last_emit;
  // Once true, progress, message, step and cancel leave the record alone, and a second ending is
  // ignored.
  bool finished = false;
  // Atomic so that a worker can poll it in a tight loop without taking the mutex.
  std::atomic<bool> cancel_requested{false};
};

namespace {

// Ten minutes.
constexpr std::int64_t kKeepFinishedMs = 600000;
constexpr std::size_t kKeepFinished = 50;
constexpr auto kThrottle = std::chrono::milliseconds(100);

// A sharded map: readers of different tasks rarely meet on one lock.
class Registry {
 public:
  static constexpr std::size_t kShards = 16;

  void insert(const std::string& id, std::shared_ptr<TaskRecord> task) {
    auto& s = shard(id);
    std::unique_lock lock(s.mutex);
    s.map[id] = std::move(task);
  }

  // The returned pointer shares ownership, so the record stays valid even if it is erased from the
  // map right afterwards.
  std::shared_ptr<TaskRecord> find(const std::string& id) {
    auto& s = shard(id);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(id);
    return it == s.map.end() ? nullptr : it->second;
  }

  void erase(const std::string& id) {
    auto& s = shard(id);
    std::unique_lock lock(s.mutex);
    s.map.erase(id);
  }

  // Visits every task under its shard's read lock.
  template <class F>
  void for_each(F&& f) {
    // The callback must not call insert or erase: they need the exclusive lock on a shard whose
    // shared lock this thread may already hold, and would deadlock. Shards are locked one after
    // another, so the visit is not a picture of one single moment.
    for (auto& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (auto& [id, task] : s.map) f(id, *task);
    }
  }

 private:
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<TaskRecord>> map;
  };
  Shard& shard(const std::string& id) { return shards_[std::hash<std::string>{}(id) % kShards]; }
  std::array<Shard, kShards> shards_;
};

Registry& TASKS() {
  static Registry* r = new Registry();  // never dropped: tasks may outlive static destruction
  return *r;
}

// Guards both replacement clocks. A replacement runs while this lock is held, so it must not read
// the time through now_ms or set a clock itself.
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<std::int64_t()>& test_clock() {
  static std::function<std::int64_t()> c;
  return c;
}
std::function<std::chrono::steady_clock::time_point()>& test_steady_clock() {
  static std::function<std::chrono::steady_clock::time_point()> c;
  return c;
}
std::chrono::steady_clock::time_point steady_now() {
  {
    std::lock_guard lock(clock_mutex());
    if (test_steady_clock()) return test_steady_clock()();
  }
  return std::chrono::steady_clock::now();
}

// Copies under the lock and emits without it, so a slow sink does not block the worker, and a sink
// that asks for this task again does not deadlock.
void emit_snapshot(TaskRecord& task) {
  TaskSnapshot copy;
  {
    std::lock_guard lock(task.mutex);
    copy = task.snapshot;
  }
  events::emit(task.sink, "task:update", copy);
}

void finish(TaskRecord& task, TaskStatus status, std::optional<std::string> error) {
  {
    std::lock_guard lock(task.mutex);
    // The first ending wins; later ones change nothing and emit nothing.
    if (task.finished) return;
    task.finished = true;
    task.snapshot.status = status;
    task.snapshot.completed_at = now_ms();
    task.snapshot.error = std::move(error);
  }
  emit_snapshot(task);
}

}  // namespace

std::int64_t now_ms() {
  {
    std::lock_guard lock(clock_mutex());
    if (test_clock()) return test_clock()();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void set_clock_for_tests(std::function<std::int64_t()> clock) {
  std::lock_guard lock(clock_mutex());
  test_clock() = std::move(clock);
}

void set_steady_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(clock_mutex());
  test_steady_clock() = std::move(clock);
}

TaskHandle TaskBuilder::start(events::SinkPtr sink) const {
  auto task = std::make_shared<TaskRecord>();
  // With the null sink in place of an empty pointer, later emits need no check.
  task->sink = sink ? std::move(sink) : events::null_sink();
  task->snapshot.id = text::new_uuid_v4();
  task->snapshot.kind = kind;
  task->snapshot.label = label;
  task->snapshot.status = TaskStatus::Running;
  task->snapshot.started_at = now_ms();
  task->snapshot.cancellable = cancellable;
  task->snapshot.root_path = root_path;
  task->snapshot.meta = meta;
  prune();
  // Inserted only once the snapshot is filled in, so a concurrent listing cannot see a half-built
  // task. It is also registered before the first emit, so a receiver can already look it up or
  // cancel it.
  TASKS().insert(task->snapshot.id, task);
  emit_snapshot(*task);
  return TaskHandle(std::move(task));
}

// ---- TaskCtx ----
void TaskCtx::progress(std::uint64_t completed, std::uint64_t total) const {
  TaskRecord& t = *task_;
  {
    std::lock_guard lock(t.mutex);
    if (t.finished) return;
    auto& p = t.snapshot.progress;
    // Progress may already exist because of a message or step; those texts are kept.
    if (!p) p.emplace();
    p->completed = completed;
    p->total = total;
    // 3 of 4 gives 0.75. With a total of 0 there is no fraction, and since completed >= total then
    // holds, such calls are not throttled.
    if (total != 0) {
      p->fraction = static_cast<double>(completed) / static_cast<double>(total);
    } else {
      p->fraction.reset();
    }
    auto now = steady_now();
    bool emit = completed >= total || !t.last_emit ||
                std::chrono::duration_cast<std::chrono::milliseconds>(now - *t.last_emit) >= kThrottle;
    // The counts are already stored, so a held-back update is not lost but travels with the next
    // snapshot. After an emit at 0 ms, a call at 60 ms is held and one at 110 ms goes out.
    if (!emit) return;
    t.last_emit = now;
  }
  emit_snapshot(t);
}

void TaskCtx::message(const std::string& text) const {
  TaskRecord& t = *task_;
  {
    std::lock_guard lock(t.mutex);
    if (t.finished) return;
    auto& p = t.snapshot.progress;
    if (!p) {
      p.emplace();
    } else if (p->message && *p->message == text) {
      return;
    }
    p->message = text;
    // Messages are not throttled themselves, but they restart the 100 ms interval for progress,
    // whose latest counts this snapshot carries anyway.
    t.last_emit = steady_now();
  }
  emit_snapshot(t);
}

// Works as message does but fills a separate field, so the last message and counts remain beside
// it.
void TaskCtx::step(const std::string& text) const {
  TaskRecord& t = *task_;
  {
    std::lock_guard lock(t.mutex);
    if (t.finished) return;
    auto& p = t.snapshot.progress;
    if (!p) {
      p.emplace();
    } else if (p->step && *p->step == text) {
      return;
    }
    p->step = text;
    t.last_emit = steady_now();
  }
  emit_snapshot(t);
}

bool TaskCtx::is_cancelled() const { return task_->cancel_requested.load(std::memory_order_acquire); }

const std::string& TaskCtx::id() const { return task_->snapshot.id; }  // the id never changes after start

// ---- TaskHandle ----
TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    // The task held so far is ended before the new one is taken over; self-assignment must not get
    // here, or it would abort its own task.
    abandon();
    task_ = std::move(other.task_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { abandon(); }

void TaskHandle::abandon() {
  if (!task_) return;
  // Moving the pointer out empties the handle, so a later done, fail or destructor finds nothing
  // to end.
  auto task = std::move(task_);
  if (task->cancel_requested.load(std::memory_order_acquire)) {
    finish(*task, TaskStatus::Cancelled, std::nullopt);
  } else {
    finish(*task, TaskStatus::Error, std::string("task aborted unexpectedly"));
  }
}

void TaskHandle::done() {
  if (!task_) return;
  auto task = std::move(task_);
  // A requested cancellation takes precedence even if the work ran to its end. fail makes no such
  // check and reports an error either way.
  finish(*task, task->cancel_requested.load(std::memory_order_acquire) ? TaskStatus::Cancelled : TaskStatus::Done,
         std::nullopt);
}

void TaskHandle::fail(const std::string& message) {
  if (!task_) return;
  auto task = std::move(task_);
  finish(*task, TaskStatus::Error, message);
}

void TaskHandle::message(const std::string& text) const {
  // On a handle already finished or moved from, this does nothing.
  if (task_) TaskCtx(task_).message(text);
}

void TaskHandle::step(const std::string& text) const {
  if (task_) TaskCtx(task_).step(text);
}

void TaskHandle::progress(std::uint64_t completed, std::uint64_t total) const {
  if (task_) TaskCtx(task_).progress(completed, total);
}

bool TaskHandle::is_cancelled() const { return task_ && task_->cancel_requested.load(std::memory_order_acquire); }

const std::string& TaskHandle::id() const {
  static const std::string empty;
  return task_ ? task_->snapshot.id : empty;
}

TaskSnapshot TaskHandle::snapshot() const {
  // An empty handle yields a default snapshot with an empty id, whose status reads Running.
  if (!task_) return {};
  std::lock_guard lock(task_->mutex);
  return task_->snapshot;
}

// ---- registry operations ----
bool cancel(const std::string& id) {
  auto task = TASKS().find(id);  // the registry lock is released before the task is touched
  if (!task) return false;
  {
    std::lock_guard lock(task->mutex);
    // Tested under the lock that finish also takes, so a task cannot end between this check and
    // the request below.
    if (task->finished || !task->snapshot.cancellable) return false;
    // This only asks: the status stays Running until the worker notices the flag and the handle
    // ends the task. Asking again before then also returns true.
    task->cancel_requested.store(true, std::memory_order_release);
    auto& p = task->snapshot.progress;
    if (!p) p.emplace();
    p->message = "Cancelling\u2026";
  }
  emit_snapshot(*task);
  return true;
}

void prune() {
  std::int64_t cutoff = now_ms() - kKeepFinishedMs;
  std::vector<std::pair<std::string, std::int64_t>> finished;
  // Ids are collected first and erased afterwards, because erase needs the exclusive lock that the
  // visit would block.
  TASKS().for_each([&](const std::string& id, TaskRecord& t) {
    std::lock_guard lock(t.mutex);
    if (t.finished) finished.emplace_back(id, t.snapshot.completed_at.value_or(0));
  });
  std::stable_sort(finished.begin(), finished.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < finished.size(); ++i) {
    // Newest first, so with 53 finished tasks indexes 50 to 52 go whatever their age, and the
    // others go once older than ten minutes. Running tasks are not in the list. Erasing drops the
    // registry's reference only; a remaining TaskCtx keeps its record alive.
    if (i >= kKeepFinished || finished[i].second < cutoff) TASKS().erase(finished[i].first);
  }
}

Json list() { return json::write(snapshots()); }

std::vector<TaskSnapshot> snapshots() {
  prune();
  std::vector<TaskSnapshot> all;
  TASKS().for_each([&](const std::string&, TaskRecord& t) {
    std::lock_guard lock(t.mutex);
    all.push_back(t.snapshot);
  });
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.started_at > b.started_at; });
  return all;
}

std::optional<TaskSnapshot> get(const std::string& id) {
  // Does not prune, so a finished task can be found here until the next start or listing removes
  // it.
  auto task = TASKS().find(id);
  if (!task) return std::nullopt;
  std::lock_guard lock(task->mutex);
  return task->snapshot;
}

}  // namespace paperloom_core::tasks
