// The lock of a library root: a small JSON file in the root's ".paperloom" that
// names the instance working on the root and carries its heartbeat, so that two
// running instances (on one machine or on several sharing a folder) never write
// the same root at once. A stale lock, or one left by an exited process of this
// machine, is taken over silently; a live one only with `force`. An instance
// displaced that way notices it at its next beat, stops using the root and tells
// the front end with "universe:lock-lost".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/universe/timing.h"
#include "core/error.h"
#include "core/events.h"
#include "core/json/record.h"

namespace paperloom_lib::universe::lock {

namespace fs = std::filesystem;
using paperloom_core::json::Json;

inline constexpr std::int64_t kStaleMs = 120000;
inline constexpr std::string_view kLockLostEvent = "universe:lock-lost";

struct LockInfo {
  std::uint32_t pid = 0;
  std::string hostname;
  std::string app_version;
  std::int64_t acquired_at_ms = 0;
  std::int64_t heartbeat_at_ms = 0;
  bool operator==(const LockInfo&) const = default;
};

struct LockFile {
  LockInfo info;
  std::optional<std::string> machine_id;
  std::optional<std::int64_t> process_started_at_ms;  // read, never written
};

struct LockAcquireResult {
  bool acquired = false;
  std::optional<LockInfo> holder;
  std::optional<std::int64_t> heartbeat_age_ms;
};

Json to_json(const LockInfo& info);
Json to_json(const LockAcquireResult& result);

fs::path lock_path(const fs::path& root);
// The file's text: pretty JSON, the five holder keys then `machineId` when known.
std::string lock_file_text(const LockFile& file);
// Nothing when the text is no lock file (not an object, a key missing, repeated
// or of the wrong type).
std::optional<LockFile> parse_lock_file(std::string_view text);
std::optional<LockFile> read_lock_file(const fs::path& path);
std::optional<LockInfo> read_lock(const fs::path& path);
paperloom_core::Status write_lock(const fs::path& path, const LockInfo& info);

std::int64_t now_ms();
std::string host_name();  // "unknown-host" when it cannot be read
LockInfo our_info();
bool is_ours(const LockInfo& info);
bool left_by_exited_local_process(const LockFile& file);

// This machine's id, read or created once per process in <config>/paperloom/machine-id.
std::optional<std::string> machine_id();
// The computation behind it, for one configuration folder.
std::optional<std::string> machine_id_in(const std::optional<fs::path>& config_dir);

struct AcquireEnv {
  std::string app_version;
  paperloom_core::events::SinkPtr events;  // where a lost lock is reported
};

paperloom_core::Result<LockAcquireResult> acquire(const std::string& root, bool force, const AcquireEnv& env);
// acquire for opening a library: once the lock is held, what killed writers left
// in the library (their staging folders, staged copies and temporaries) goes, so
// none of it is ever synced.
paperloom_core::Result<LockAcquireResult> acquire_for_opening(const std::string& root, bool force,
                                                              const AcquireEnv& env);
void release(const std::string& root);
// At exit: every held root is let go, deleting each lock file still ours.
void release_all_blocking();
bool is_held(const std::string& root);

// Tests: the clock of now_ms and the heartbeat, and the beat period. A null
// clock restores the system clock.
void set_clock(std::shared_ptr<Clock> clock);
// Tests: fixes this process's machine id instead of the per-user file.
void set_machine_id(std::optional<std::string> id);
void set_heartbeat_period(std::chrono::milliseconds period);
std::chrono::milliseconds heartbeat_period();

}  // namespace paperloom_lib::universe::lock

PL_JSON_RECORD(paperloom_lib::universe::lock::LockInfo, field("pid", &T::pid), field("hostname", &T::hostname),
               field("appVersion", &T::app_version), field("acquiredAtMs", &T::acquired_at_ms),
               field("heartbeatAtMs", &T::heartbeat_at_ms));
PL_JSON_RECORD(paperloom_lib::universe::lock::LockAcquireResult, field("acquired", &T::acquired),
               field("holder", &T::holder), field("heartbeatAgeMs", &T::heartbeat_age_ms));
