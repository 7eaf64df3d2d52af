// The UTC stamp the program writes in files and answers: "2026-12-14T18:10:09Z".
#pragma once

#include <chrono>
#include <string>

namespace paperloom_core::time {

// Whole seconds; a time before 1970 counts as 1970-01-01T00:00:00Z.
std::string iso8601_utc(std::chrono::system_clock::time_point t);
inline std::string now_iso8601_utc() { return iso8601_utc(std::chrono::system_clock::now()); }

}  // namespace paperloom_core::time
