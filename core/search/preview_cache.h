// The disk cache of page preview images: a flat folder of files named by a
// key derived from the source file's identity (path, size, modification time)
// and a variant, an atomic store, and a size-bounded pruning that deletes the
// least recently used entries. Blocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_core::search::preview_cache {

inline constexpr std::uint64_t kPruneLimit = 268435456;   // 256 MiB
inline constexpr std::uint64_t kPruneTarget = 201326592;  // 192 MiB
inline constexpr std::uint64_t kPruneEvery = 32;

// Successful stores of this process.
extern std::atomic<std::uint64_t> PUTS;

// The 64-character key of a source with this size and modification time (nanoseconds since the epoch).
std::string key_for(std::string_view variant, std::string_view source_path, std::uint64_t size,
                    unsigned __int128 mtime_ns);
// Exactly 64 characters of 0-9 and a-f.
bool valid_key(std::string_view key);

// 1 followed by the cached bytes (a hit, which also marks the entry as used
// now), or 0 followed by the key. Fails when the source cannot be examined.
Result<std::string> lookup(const std::filesystem::path& cache_dir, const std::string& source_path,
                           std::string_view variant);
Status store(const std::filesystem::path& cache_dir, const std::string& key, std::string_view bytes);
// Removes temporary files older than an hour; when the other files exceed
// `limit` bytes, deletes the oldest until at most `target` remain.
void prune(const std::filesystem::path& cache_dir, std::uint64_t limit, std::uint64_t target);
// store, then prune on the first and every 32nd successful store of the process.
Status put(const std::filesystem::path& cache_dir, const std::string& key, std::string_view bytes);

}  // namespace paperloom_core::search::preview_cache
