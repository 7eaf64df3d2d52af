// The process-wide log: standard output (coloured unless NO_COLOR is set to a
// non-empty value) and daily files "paperloom.log.YYYY-MM-DD" in the log folder,
// at most 14 kept, written by a background thread so callers never wait on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace paperloom_lib {

// The level filter from SPDLOG_LEVEL: trace, debug, info, warn, error, critical or
// off; "info" when the variable is unset or holds anything else.
std::string log_level_from_env(const char* value);

// Installs the log; fails when the file writer cannot be made.
paperloom_core::Status install_logging(const std::filesystem::path& log_dir);

}  // namespace paperloom_lib

namespace paperloom_lib {
// Writes out what the background writer still holds (at the end of the process).
void shutdown_logging();
}  // namespace paperloom_lib
