// How a failed file operation reads to the user.
#pragma once

#include <string>

#include "core/error.h"

namespace paperloom_core::files {

// The operating system's message followed by " (os error N)" for a system
// failure; the carried text when there is one.
std::string os_error_text(const IoError& err);

}  // namespace paperloom_core::files
