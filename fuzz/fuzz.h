// Shared pieces of the fuzz targets. Each target file defines
// LLVMFuzzerTestOneInput for one parser; the replay program links them all
// (each entry point renamed by the build) and AFL++ builds one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "testing/fixtures.h"

namespace paperloom_fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken promise of the code under test: reported like a sanitizer finding,
// so the fuzzer keeps the input and the replay fails.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// True when nothing below `root` (links not followed) lies outside `inside`,
// and nothing is a link, a device or anything else than a file or folder.
inline bool only_files_below(const std::filesystem::path& root, const std::filesystem::path& inside) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) return false;
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) return false;
    // Allowed: the folders leading to `inside`, `inside` itself and what lies below it.
    const auto below = it->path().lexically_relative(inside);
    const auto above = inside.lexically_relative(it->path());
    const bool in = !below.empty() && *below.begin() != "..";
    const bool leads_there = !above.empty() && *above.begin() != "..";
    if (!in && !leads_there) return false;
  }
  return !ec;
}

}  // namespace paperloom_fuzz
