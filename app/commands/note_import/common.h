// What the Obsidian and Notion imports share: their issue and progress records,
// the name functions, the walk of the folder being imported, and the safe
// placing of the import folder under the library's `notes` folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/args.h"
#include "core/error.h"

namespace paperloom_lib::commands::note_import {

using paperloom_core::Result;
namespace fs = std::filesystem;

struct ImportIssue {
  std::string kind;
  std::string source;
  std::string detail;
};

struct NoteImportProgress {
  std::uint64_t job_id = 0;
  std::string phase;  // "scan", "transform", "done"
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::optional<std::string> current_path;
};

// Where an import's progress messages go (the call's channel in the application).
using ProgressSink = std::function<void(const NoteImportProgress&)>;

inline constexpr std::size_t kMaxIssues = 500;
inline constexpr std::uint64_t kMaxFileBytes = 52428800;  // 50 MiB

// Appends unless the list holds 500 already.
void push_issue(std::vector<ImportIssue>& issues, ImportIssue issue);
// Sends through the sink, ignoring every failure.
void emit(const ProgressSink& sink, const NoteImportProgress& p);

// Trimmed, leading dots removed, `"*/:<>?\|` deleted, cut to 200 bytes.
std::string sanitize_node_name(std::string_view name);
// " " "#" "%" "?" escaped for a Markdown link target.
std::string url_encode_path(std::string_view path);
// The path below `base` (whole components), else the whole path; as UTF-8 text.
std::string relative_to(const fs::path& base, const fs::path& path);
// The path's text, bytes that are not UTF-8 replaced.
std::string lossy(const fs::path& p);
// Leading components two paths share.
std::size_t common_prefix(const fs::path& a, const fs::path& b);

// Every regular file below `root`, depth first in listing order: entries whose
// name begins with "." are skipped (the root itself too), links below the root
// are never followed, unreadable folders are passed over. `root` itself may be
// a link to a folder.
void walk_files(const fs::path& root, const std::function<void(const fs::path& file, std::uint64_t size)>& visit);

// The folder under R/notes that an import's folder is created in: R/notes joined
// with `dest_subpath` when it is plain relative folder names (no "..", ".", empty
// segment, absolute path or NUL), created as needed and resolving inside R.
Result<fs::path> base_folder(const fs::path& root, const std::optional<std::string>& dest_subpath);

// Creates `base/name`, or `base/name N` for N = 2..999 when taken, each with one
// mkdir that fails on an existing entry, so two imports never share a folder.
Result<fs::path> claim_import_folder(const fs::path& base, const std::string& name);

// An import's folder, built in the library's staging folder and moved to its
// place under `notes` in one rename when the run ends (a cancelled run too): a
// killed import leaves no part of a vault among the notes, and the next import
// of the same source discards what the killed one left. Where no staging is
// possible (the notes folder on another file system) the folder is claimed in
// its place at once, as `claim_import_folder` does.
class StagedImport {
 public:
  // `source` names what is imported (the vault or export as the caller gives it).
  static Result<StagedImport> begin(const fs::path& root, const fs::path& base, std::string name, const fs::path& source);
  StagedImport(StagedImport&&) noexcept;
  StagedImport& operator=(StagedImport&&) = delete;
  ~StagedImport();  // removes the staged folder unless finished

  // Where the notes are written until `finish`.
  const fs::path& folder() const { return folder_; }
  // Unfinished imports of the same source that were discarded.
  std::uint64_t discarded() const { return discarded_; }
  // Moves the folder to `base/name`, or `base/name N` for the first N from 2
  // to 999 that is free then, and gives that place.
  Result<fs::path> finish();
  // Finishes as `finish`, but an import that wrote nothing (every note merged
  // into a paper) leaves no empty folder behind: that folder goes, and the
  // place it would have had is given.
  Result<fs::path> finish_or_drop_empty();

 private:
  StagedImport() = default;
  fs::path base_, name_dir_, folder_;
  std::string name_;
  std::uint64_t discarded_ = 0;
  bool staged_ = false, done_ = false;
};

// A file an import may copy: `candidate` resolved (links included) lies inside
// the resolved `within`, is a regular file and passes the credential guard.
std::optional<fs::path> confined_file(const fs::path& within_canonical, const fs::path& candidate);

// The checks both commands run before anything is written: the folder to import
// exists, the root exists and is a library, and the folder passes the guard.
// `source_missing` prefixes the path of a source that does not exist;
// `source_is_file` follows the path of a source that is a file.
Result<void> check_paths(const std::string& source_path, std::string_view source_missing, const std::string& root_path,
                         std::string_view source_is_file = " is a file, not a folder.");

}  // namespace paperloom_lib::commands::note_import

PL_ANSWER_RECORD(paperloom_lib::commands::note_import::ImportIssue, field("kind", &T::kind),
                 field("source", &T::source), field("detail", &T::detail));
PL_ANSWER_RECORD(paperloom_lib::commands::note_import::NoteImportProgress, field("jobId", &T::job_id),
                 field("phase", &T::phase), field("completed", &T::completed), field("total", &T::total),
                 field("currentPath", &T::current_path));
