// The process-wide registry of long-running background jobs, so the front end can
// list them with their progress and cancel those that allow it. Every change that
// matters goes out as "task:update" with the task's snapshot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/events.h"
#include "core/json/read.h"

namespace paperloom_core::tasks {

using json::Json;

enum class TaskStatus { Queued, Running, Done, Error, Cancelled };

struct TaskProgress {
  std::optional<std::string> message;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  std::optional<double> fraction;
  // The step under way once the counted part is done, which has no counts of
  // its own ("Giving the disk space back…").
  std::optional<std::string> step;
};

// What a task adds for the front end: the batch whose progress messages are the
// task's, or for a note import its job and the folder it reads.
struct TaskMeta {
  std::optional<std::uint64_t> batch_id;
  std::optional<std::uint64_t> job_id;
  std::optional<std::string> vault_path;
  std::optional<std::string> export_path;
  // A discovery run's numbers of queries and catalogues.
  std::optional<std::uint64_t> query_count;
  std::optional<std::uint64_t> source_count;
  // Where an import or a sync reads from ("web", "local").
  std::optional<std::string> source;
};

struct TaskSnapshot {
  std::string id;
  std::string kind;
  std::string label;
  TaskStatus status = TaskStatus::Running;
  std::optional<TaskProgress> progress;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  bool cancellable = false;
  std::optional<std::string> root_path;
  std::optional<TaskMeta> meta;
};

struct TaskRecord;  // the shared state of one task

// A worker's view of a task; copy freely, every copy shares the task.
class TaskCtx {
 public:
  explicit TaskCtx(std::shared_ptr<TaskRecord> task) : task_(std::move(task)) {}
  // Records the counts; emits at most one snapshot per 100 ms until completed reaches total.
  void progress(std::uint64_t completed, std::uint64_t total) const;
  // Sets the message and emits (unless it is unchanged).
  void message(const std::string& text) const;
  // Names the step that follows the counted part and emits (unless unchanged).
  void step(const std::string& text) const;
  // True once cancellation was requested; read without locking.
  bool is_cancelled() const;
  const std::string& id() const;

 private:
  std::shared_ptr<TaskRecord> task_;
};

// The owner's reference. Finishing consumes it; dropping it unfinished ends the
// task as cancelled (when cancellation was requested) or as "task aborted unexpectedly".
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<TaskRecord> task) : task_(std::move(task)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();

  void done();
  void fail(const std::string& message);
  void message(const std::string& text) const;
  void step(const std::string& text) const;
  void progress(std::uint64_t completed, std::uint64_t total) const;
  bool is_cancelled() const;
  TaskCtx ctx() const { return TaskCtx(task_); }
  const std::string& id() const;
  TaskSnapshot snapshot() const;

 private:
  void abandon();
  std::shared_ptr<TaskRecord> task_;
};

struct TaskBuilder {
  std::string kind;
  std::string label;
  bool cancellable = false;
  std::optional<std::string> root_path;
  std::optional<TaskMeta> meta;

  // Registers the task (after pruning old ones), emits its first snapshot.
  TaskHandle start(events::SinkPtr sink) const;
};

bool cancel(const std::string& id);
void prune();
// Every registered task, newest start first (after pruning): the answer of `task_list`.
std::vector<TaskSnapshot> snapshots();
// The same as JSON.
Json list();
std::optional<TaskSnapshot> get(const std::string& id);

// Milliseconds since the epoch on the real-time clock (0 before the epoch). Tests
// may replace the clock; pass an empty function to restore the real one.
std::int64_t now_ms();
void set_clock_for_tests(std::function<std::int64_t()> clock);
// The monotonic clock that paces progress snapshots; replaceable the same way, so
// a test of the pacing moves time on by hand instead of sleeping.
void set_steady_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace paperloom_core::tasks

namespace paperloom_core::json {
template <>
struct Variants<tasks::TaskStatus> {
  static constexpr std::string_view name = "TaskStatus";
  static constexpr std::array<std::pair<std::string_view, tasks::TaskStatus>, 5> values{{
      {"queued", tasks::TaskStatus::Queued},
      {"running", tasks::TaskStatus::Running},
      {"done", tasks::TaskStatus::Done},
      {"error", tasks::TaskStatus::Error},
      {"cancelled", tasks::TaskStatus::Cancelled},
  }};
};

template <>
struct Record<tasks::TaskProgress> {
  using T = tasks::TaskProgress;
  static constexpr std::string_view name = "TaskProgress";
  static constexpr auto fields = std::make_tuple(
      field("message", &T::message).omit_if_absent(), field("completed", &T::completed).omit_if_absent(),
      field("total", &T::total).omit_if_absent(), field("fraction", &T::fraction).omit_if_absent(),
      field("step", &T::step).omit_if_absent());
};

template <>
struct Record<tasks::TaskMeta> {
  using T = tasks::TaskMeta;
  static constexpr std::string_view name = "TaskMeta";
  static constexpr auto fields = std::make_tuple(
      field("batchId", &T::batch_id).omit_if_absent(), field("jobId", &T::job_id).omit_if_absent(),
      field("vaultPath", &T::vault_path).omit_if_absent(), field("exportPath", &T::export_path).omit_if_absent(),
      field("queryCount", &T::query_count).omit_if_absent(), field("sourceCount", &T::source_count).omit_if_absent(),
      field("source", &T::source).omit_if_absent());
};

template <>
struct Record<tasks::TaskSnapshot> {
  using T = tasks::TaskSnapshot;
  static constexpr std::string_view name = "TaskSnapshot";
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("kind", &T::kind), field("label", &T::label), field("status", &T::status),
      field("progress", &T::progress).omit_if_absent(), field("startedAt", &T::started_at),
      field("completedAt", &T::completed_at).omit_if_absent(), field("error", &T::error).omit_if_absent(),
      field("cancellable", &T::cancellable), field("rootPath", &T::root_path).omit_if_absent(),
      field("meta", &T::meta).omit_if_absent());
};
}  // namespace paperloom_core::json
