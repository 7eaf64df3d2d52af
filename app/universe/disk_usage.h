// Namespace paperloom_lib::commands::system_profile, the path its callers name; it lives in app/universe/.
// What the system profile measures of a folder: its bytes split into content
// and git history, walked with an entry and a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json/record.h"

namespace paperloom_lib::commands::system_profile {

struct DiskUsage {
  std::uint64_t content_bytes = 0;
  std::uint64_t history_bytes = 0;
  std::uint64_t files = 0;
  bool complete = true;
  bool operator==(const DiskUsage&) const = default;
};

paperloom_core::json::Json to_json(const DiskUsage& u);

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// Synchronous: run it on the blocking pool. `.paperloom` directly below the
// root is not entered; files under the root's `.git` count as history.
DiskUsage disk_usage(const std::filesystem::path& root, std::uint64_t entry_limit, std::chrono::milliseconds time_limit,
                     const SteadyNow& now = {});

}  // namespace paperloom_lib::commands::system_profile

PL_JSON_RECORD(paperloom_lib::commands::system_profile::DiskUsage, field("contentBytes", &T::content_bytes),
               field("historyBytes", &T::history_bytes), field("files", &T::files), field("complete", &T::complete));
