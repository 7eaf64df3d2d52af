// How large a library root is: files, folders and bytes of the whole tree,
// walked on the blocking pool up to a fixed number of entries so that a huge or
// slow folder answers with partial numbers instead of never.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/json/record.h"

namespace paperloom_lib::universe::stats {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kEntryLimit = 2000000;

struct UniverseStats {
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t dir_count = 0;
  bool truncated = false;
  bool operator==(const UniverseStats&) const = default;
};

paperloom_core::json::Json to_json(const UniverseStats& s);

UniverseStats walk_size(const fs::path& root, std::uint64_t entry_limit = kEntryLimit);

// The walk both size commands share: depth-first from the root (yielded first),
// symbolic links never followed, entries that cannot be read skipped. `top` is
// the first component of the entry's path below the root (empty for the root).
enum class EntryKind { Dir, File, Other };
struct WalkEntry {
  const fs::path& path;
  EntryKind kind;
  const std::string& top;
};
// `visit` returns false to stop the walk; `enter` (optional) returns false to
// leave a folder out, unvisited.
void walk_tree(const fs::path& root, const std::function<bool(const WalkEntry&)>& visit,
               const std::function<bool(const fs::path& dir, const std::string& top)>& enter = {});

}  // namespace paperloom_lib::universe::stats

PL_JSON_RECORD(paperloom_lib::universe::stats::UniverseStats, field("total_bytes", &T::total_bytes),
               field("file_count", &T::file_count), field("dir_count", &T::dir_count),
               field("truncated", &T::truncated));
