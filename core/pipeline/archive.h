// Unpacking of downloaded source archives, built to be safe on hostile input:
// only regular files and folders are written, never an absolute path, a ".."
// step, a link or a device; entry count, file size and total size are limited;
// and a new unpacking goes into a staging folder that replaces the old one only
// once it succeeded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <optional>

#include "core/error.h"

namespace paperloom_core::pipeline::archive {

namespace fs = std::filesystem;

struct Limits {
  std::uint64_t max_entries = 50'000;
  std::uint64_t max_file_bytes = 1ull << 30;   // 1 GiB
  std::uint64_t max_total_bytes = 4ull << 30;  // 4 GiB
};

bool is_gzip(std::string_view bytes);
bool is_zip(std::string_view bytes);

// The longest path an entry may name below its root.
inline constexpr std::size_t kMaxEntryPath = 1024;

// A relative path that stays below its root ("a/./b.tex"); nothing for an
// absolute name, one that climbs out through "..", or one longer than
// kMaxEntryPath. Both '/' and '\' separate.
std::optional<fs::path> safe_relative(std::string_view name, bool backslash_separates);

struct TarOptions {
  bool log_unsafe = true;                    // warn "skipping unsafe tar entry"
  std::string_view write_context = "unpack ";  // context of a failed entry write, before the path
  Limits limits;
};

struct TarResult {
  bool is_tar = false;     // false: the gzip stream held no tar archive (or nothing)
  std::size_t counted = 0;  // entries written
};

// Unpacks the tar archive inside a gzip stream into `dest` (which exists).
Result<TarResult> unpack_tar_gz(std::string_view bytes, const fs::path& dest, const TarOptions& options);

// The whole decompressed gzip stream, at most `max_bytes`.
Result<std::string> gunzip(std::string_view bytes, std::uint64_t max_bytes);

// Files written from a ZIP archive into `dest`; names are checked here.
Result<std::size_t> unpack_zip(std::string_view bytes, const fs::path& dest, const Limits& limits);

// A fresh, empty folder beside `target` for a new unpacking.
Result<fs::path> make_staging(const fs::path& target);
// Puts `staging` in the place of `target`, then removes the old contents.
Status swap_in(const fs::path& staging, const fs::path& target);
// Removes a staging folder that will not be used; failures are ignored.
void discard(const fs::path& staging);

}  // namespace paperloom_core::pipeline::archive
