// The per-root background loops of the git synchronisation (LOOPS), their
// failure memos, the run lock every git operation of the synchronisation on a
// root takes (RUN_LOCKS), and the event "universe:autocommit" through which
// each outcome reaches the front end once.
//
// Both maps are keyed by the root's canonical path, so "/lib" and "/lib/" (or
// a path through a symbolic link) can never run two cycles on one repository
// at once; events still carry the root as the caller spelled it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/universe/sync_status.h"
#include "app/universe/timing.h"
#include "core/events.h"
#include "core/universe_settings.h"

namespace paperloom_lib::universe::git_autocommit {

// The log target of every file of the git synchronisation.
inline constexpr std::string_view kTarget = "paperloom_lib::universe::git_autocommit";

using Settings = paperloom_core::universe_settings::GitAutocommitSettings;
using paperloom_core::events::SinkPtr;

inline constexpr std::string_view kEvent = "universe:autocommit";

struct LoopHandle {
  Settings settings;
  std::optional<std::int64_t> last_pull_at, last_push_at;
  std::optional<std::string> last_pull_error, last_push_error, last_commit_error;
  std::optional<std::string> last_conflict;  // upstream commit; set while sync is paused
  std::shared_ptr<Notify> wake = std::make_shared<Notify>();
};

// One spelling per folder: absolute, symbolic links followed where the folder
// exists, no trailing separator.
std::string loop_key(const std::string& root);

// The application's sink, used by loops started without one (a settings save).
void set_default_sink(SinkPtr sink);
SinkPtr default_sink();

void reconcile(const SinkPtr& sink, const std::string& root, const Settings& settings);
void stop_for_root(const std::string& root);
std::optional<Settings> current_settings(const std::string& root);
std::shared_ptr<std::mutex> run_lock_for(const std::string& root);
std::optional<sync_status::LoopSyncInfo> loop_sync_info(const std::string& root);
bool has_loop(const std::string& root);
void wake_loop(const std::string& root);
std::optional<std::string> last_conflict(const std::string& root);

void record_pull(const std::string& root);
void record_push(const std::string& root);
void clear_last_commit_error(const std::string& root);
void clear_last_pull_error(const std::string& root);
void clear_last_push_error(const std::string& root);
void clear_last_conflict(const std::string& root);
void clear_error_memos(const std::string& root);

// Each reports a failure once per distinct text while the root's loop runs.
// Without a loop (a cycle run on demand) every failure is logged and emitted.
void surface_commit_error(const SinkPtr& sink, const std::string& root, const std::string& error);
void surface_pull_error(const SinkPtr& sink, const std::string& root, const std::string& error);
void surface_push_error(const SinkPtr& sink, const std::string& root, const std::string& error);
void surface_conflict(const SinkPtr& sink, const std::string& root, const std::string& upstream,
                      const std::vector<std::string>& files);

void emit_committed(const SinkPtr& sink, const std::string& root, const std::string& message, bool pushed,
                    std::uint64_t files_changed);
void emit_pulled(const SinkPtr& sink, const std::string& root);
void emit_hard_reset(const SinkPtr& sink, const std::string& root, const std::optional<std::string>& backup);

// The clock the loops read and wait on; tests swap in a manual one (null restores).
void set_clock(std::shared_ptr<Clock> clock);
std::shared_ptr<Clock> clock();
// Tests: waits until no loop task runs any more.
bool wait_loops_ended(std::chrono::milliseconds limit);

}  // namespace paperloom_lib::universe::git_autocommit
