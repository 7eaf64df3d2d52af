// Readers of git's machine output for merges computed without touching the
// work tree (merge-tree, cat-file, status in NUL form), the conflict records
// built from them, the check of the user's answers and the temporary index of
// a merge. Pure functions over bytes except TempIndex, which owns a file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/universe/git_autocommit/calls.h"
#include "app/universe/sync_status.h"

namespace paperloom_lib::universe::git_autocommit {

struct ConflictSide {
  std::string mode;
  std::string oid;
  bool operator==(const ConflictSide&) const = default;
};

struct ConflictEntry {
  std::string path;
  std::optional<ConflictSide> base, ours, theirs;
  bool operator==(const ConflictEntry&) const = default;
};

struct ComputedMerge {
  std::string tree;
  std::vector<ConflictEntry> conflicts;
};

using BlobMap = std::map<std::string, std::string>;
using Pairing = std::vector<std::pair<ConflictEntry, sync_status::FileResolution>>;

Result<ComputedMerge> parse_merge_tree(std::string_view out);
BlobMap parse_cat_file_batch(std::string_view out);
bool is_readable_mode(std::string_view mode);
sync_status::ConflictedFile conflicted_file(const ConflictEntry& entry, const BlobMap& blobs);
Result<Pairing> check_resolutions(const std::vector<ConflictEntry>& conflicts,
                                    const std::vector<sync_status::FileResolution>& resolutions);
bool paths_touch(std::string_view a, std::string_view b);
std::vector<std::string> porcelain_paths(std::string_view out);

// A temporary index file in the git folder; removed (with its ".lock") when dropped.
class TempIndex {
 public:
  explicit TempIndex(fs::path path) : path_(std::move(path)) {}
  ~TempIndex();
  TempIndex(const TempIndex&) = delete;
  TempIndex& operator=(const TempIndex&) = delete;
  const fs::path& path() const { return path_; }
  // "orvanta-merge-index-<pid>-<ns since the epoch>" inside `git_folder`.
  static fs::path name_in(const fs::path& git_folder);

 private:
  fs::path path_;
};

}  // namespace paperloom_lib::universe::git_autocommit
