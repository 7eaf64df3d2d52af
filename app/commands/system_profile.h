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

namespace paperloom_lib::commands::system_profile {

// "ubuntu-24" from os-release (or lsb-release for the version); nothing when no identifier is left.
std::optional<std::string> os_version_from(std::optional<std::string> os_release, std::optional<std::string> lsb_release);

// The resident bytes of process `root` and all its descendants, each process
// counted once (threads are not processes), from a /proc-like folder.
std::optional<std::uint64_t> memory_in_use(const std::filesystem::path& proc, long root);

}  // namespace paperloom_lib::commands::system_profile
