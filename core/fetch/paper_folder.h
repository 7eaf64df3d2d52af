// The new paper folder every import creates: `<parent>/<fresh uuid>`, removed
// again when the import fails, and never one that existed before. Inside a
// library it is built in the hidden staging folder (`.paperloom/staging`) and
// moved to its place in one rename once complete, so a crash never leaves a
// half-made paper among the library's folders.
#pragma once

#include <mutex>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::fetch::paper_folder {

namespace fs = std::filesystem;

// A path as text for the front end: bytes that are not UTF-8 replaced.
std::string path_text(const fs::path& p);

// The lock of one paper folder's files (metadata.yaml, its PDF,
// attachments.json), keyed by the folder's canonical path: writers that read,
// merge and replace them hold it so that two rewrites never lose each other.
std::mutex& folder_lock(const fs::path& folder);

// `parent` must lie at or below a library root (links resolved), and not in
// its hidden data folder; the message for the user otherwise. Nothing is created.
Result<fs::path> confine_to_library(std::string_view parent);

// The staging folder of the library at `root`, and the name prefix of this
// process's folders in it ("<pid>-"), by which a sweep tells a dead writer's.
inline constexpr std::string_view kStagingFolder = "staging";
fs::path staging_dir(const fs::path& root);

// Whether a rename from `a` to `b` can work: one file system and one mount of it.
bool same_mount(const fs::path& a, const fs::path& b);

// A staging folder of a note import ("<pid>-import-<uuid>") holds this file,
// naming what it imports, beside the folder of notes it builds. The sweep at
// open leaves a dead writer's one for a week, so that the next import of the
// same source can say that it replaced an unfinished one.
inline constexpr std::string_view kImportSourceFile = "import-source";

// What killed writers left in the library at `root`: staging folders, staged
// copies in `.paperloom/partial` and temporaries of atomic writes in the hidden
// folder and the paper folders, each only when its writing process is gone.
// Gives how many entries went. Run when a library is opened.
std::size_t sweep_stale(const fs::path& root);

class NewFolder {
 public:
  // Creates the parents as needed and then the folder itself (in the staging
  // folder when `parent` is in a library on the same file system), whose place
  // must not exist yet; the operating system's error (kind Io) on failure.
  static Result<NewFolder> create(const fs::path& parent);

  NewFolder(NewFolder&&) noexcept;
  NewFolder& operator=(NewFolder&&) = delete;
  // Removes the folder with everything in it unless kept.
  ~NewFolder();

  // Where the files are written until `keep`, its place afterwards.
  const fs::path& path() const { return path_; }
  // Where the folder will be (and is, once kept).
  const fs::path& place() const { return place_; }
  const std::string& uuid() const { return uuid_; }
  fs::path file(std::string_view name) const { return path_ / fs::path(std::string(name)); }
  // A path below `path()` taken before `keep`, as it is after it.
  fs::path placed(const fs::path& staged) const;
  // The import completed: the folder moves to its place (failing, with the
  // operating system's error, when that place was taken meanwhile).
  [[nodiscard]] Status keep();

 private:
  NewFolder(fs::path path, fs::path place, std::string uuid)
      : path_(std::move(path)), place_(std::move(place)), uuid_(std::move(uuid)) {}
  fs::path path_;
  fs::path place_;
  fs::path staged_;  // the staging path, or empty when built in place
  std::string uuid_;
  bool kept_ = false;
};

// The answer of one import flow (arXiv, OpenReview, NeurIPS, PMLR) before the
// dispatcher names its mode; paths as text for the front end.
struct FlowResult {
  bool ok = false;
  std::optional<std::string> folder_path;
  std::optional<std::string> pdf_path;
  std::optional<std::string> metadata_path;
  std::optional<std::string> error;
  std::optional<std::string> code;
};

// `ok` false with the message and code; `folder` names an existing paper (a duplicate).
FlowResult failure(std::string message, std::string code, std::optional<std::string> folder = std::nullopt);

// The "duplicate-title" answer naming the library's paper with this title and
// first author (none when `authors` is empty), if the library holds one.
std::optional<FlowResult> duplicate_title(const fs::path& parent, const std::string& title,
                                          const std::vector<std::string>& authors);

// A new folder holding the paper's `metadata.yaml`, rendered from the folder's
// UUID; on failure the answer with the bare error text and code "unknown".
struct WithMetadata {
  NewFolder folder;
  fs::path metadata;
};
std::expected<WithMetadata, FlowResult> create_with_metadata(const fs::path& parent,
                                                             const std::function<std::string(const std::string& uuid)>& render);

// What a caller adds to a new paper before it enters the library (its own
// sidecars), given the folder while it is still staged and the stored PDF there.
using Complete = std::function<void(const NewFolder& folder, const fs::path& pdf_file)>;

// The last steps of a flow that stored its PDF: `attachments.json` with that one
// PDF (a failure to write it is only the warning `warning` under `log_target`),
// then `complete` when given, the folder kept (moved to its place), and the
// success answer naming the three paths; the failure answer when the folder
// could not be moved.
FlowResult finish_with_pdf(NewFolder& folder, const fs::path& pdf_file, const fs::path& metadata,
                           const std::string& pdf_url, std::string_view log_target, std::string_view warning,
                           const Complete& complete = {});

}  // namespace paperloom_core::fetch::paper_folder
