// Namespace paperloom_lib::commands::system_profile, the path its callers name; it lives in app/diagnostics/.
// What the feedback and the diagnostics report of the machine: the system, its
// memory, and the memory this program's processes use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace paperloom_lib::commands::system_profile {

struct SystemProfile {
  std::string os = "linux";
  std::optional<std::string> os_version;
  std::string arch = "x86_64";
  std::uint64_t total_memory_bytes = 0;
};

// This machine's profile, from /etc/os-release, /etc/lsb-release and /proc/meminfo.
SystemProfile read_profile();

// "ubuntu-24" from os-release (or lsb-release for the version); nothing when no identifier is left.
std::optional<std::string> os_version_from(std::optional<std::string> os_release, std::optional<std::string> lsb_release);

// The resident bytes of process `root` and all its descendants, each process
// counted once (threads are not processes), from a /proc-like folder.
std::optional<std::uint64_t> memory_in_use(const std::filesystem::path& proc, long root);

}  // namespace paperloom_lib::commands::system_profile
