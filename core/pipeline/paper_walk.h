// Finding a library's paper folders on disk: the one walk that the index rebuild,
// the reconciliation at every library open and the one-shot migrations share, so
// that what one of them indexes the next never takes for vanished.
//
// A paper folder is a folder (by its own entry: a symbolic link is never
// followed, so a link cannot pull a folder from outside into the library) whose
// name does not begin with "." and that holds `metadata.yaml`. Papers live
// directly under the root or in the user's folders below it; the walk descends
// into every other visible folder, but never into a paper folder, and the root is
// never a paper folder itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace paperloom_core::pipeline::paper_walk {

struct PaperFolder {
  std::string id;                 // the folder's name (bytes that are not UTF-8 replaced)
  std::filesystem::path path;     // root-joined path as the walk met it
  // Modification time of its metadata.yaml in milliseconds, as the walk found it
  // there (the walk has to look the file up anyway).
  std::int64_t metadata_mtime_ms = 0;
};

struct Walk {
  std::vector<PaperFolder> folders;  // the root's papers first, then each sub-folder's
  // False when some folder (the root included) could not be listed in full: a
  // paper folder may be missing from `folders`, so nothing may be judged gone.
  bool complete = true;
  std::optional<std::string> problem;  // the first listing failure, for the answer
};

// Folders nested deeper than this below the root are not looked into.
inline constexpr std::size_t kMaxDepth = 12;

// Lists the paper folders under `root`. Two folders of one name: the first met is
// kept (its id is the key of the index row).
Walk walk(const std::filesystem::path& root);

// Whether `dir` (followed if it is a link) holds an entry `metadata.yaml` that can
// be looked up.
bool holds_metadata(const std::filesystem::path& dir);

// Tests make the listing of chosen folders fail (with EIO), as a failing disk or
// a folder the process may not read would; an empty function restores the real one.
void set_list_failure_for_tests(std::function<bool(const std::filesystem::path&)> fails);

}  // namespace paperloom_core::pipeline::paper_walk
