// Whole-file reads: the one way the program reads a file into memory.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace paperloom_core::files {

// The whole file as bytes; the OS error (not found, access denied, ...) otherwise.
IoResult<std::string> read_all(const std::filesystem::path& path);

}  // namespace paperloom_core::files
