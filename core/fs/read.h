// Whole-file reads: the one way the program reads a file into memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace paperloom_core::files {

// The whole file as bytes; the OS error (not found, access denied, ...) otherwise.
IoResult<std::string> read_all(const std::filesystem::path& path);
// As read_all, for a regular file only (links followed): a folder, a pipe or a
// device of that name fails ("not a regular file"), and is never waited on.
IoResult<std::string> read_regular(const std::filesystem::path& path);

// The largest sidecar file of a paper that is read. YAML and JSON files are
// parsed into trees many times their size, so they are held to less.
inline constexpr std::uintmax_t kMaxSidecarBytes = 32u << 20;
inline constexpr std::uintmax_t kMaxYamlSidecarBytes = 4u << 20;
inline constexpr std::uintmax_t kMaxJsonSidecarBytes = 16u << 20;

// A file of a library (a paper's sidecar, the library's own files): read only
// when, links resolved, it lies inside the library that holds it (the nearest
// folder above with a `.paperloom` folder) and is not larger than
// `max_bytes` (and, for ".yaml" and ".json" files, their own bounds above). A link to elsewhere fails as "not found" would (with its own
// text), a file past the bound with "file too large"; a file in no library is
// read as `read_all` reads it, within the same bound.
IoResult<std::string> read_sidecar(const std::filesystem::path& path, std::uintmax_t max_bytes = kMaxSidecarBytes);

// Whether `path`, links resolved, lies inside the library holding it (true
// when it is in no library, or does not exist).
bool inside_its_library(const std::filesystem::path& path);

}  // namespace paperloom_core::files
