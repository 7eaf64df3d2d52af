// The one note import that the Obsidian and Notion readers run on: the issue,
// progress and report records, the name functions, the walk of the folder being
// imported, the safe placing of the import folder under the library's `notes`
// folder, and the run itself (convert, merge into papers, copy attachments,
// write, report). A reader says only what its notes are and how one converts.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/note_import/match.h"
#include "core/error.h"
#include "core/json/record.h"
#include "core/tasks.h"


namespace paperloom_lib::note_import {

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
// The folder or archive an import reads, as the page names it: only one in the
// places a page may read (a library, the program's own folders, a place picked
// in a dialog or dropped). Refused otherwise, saying to choose it with the
// page's button (`button`, its label), which grants what is picked; `what`
// names it ("the vault", "the export").
Result<void> guard_import_source(const std::string& path, std::string_view what, std::string_view button = "Choose…");
Result<void> check_paths(const std::string& source_path, std::string_view source_missing, const std::string& root_path,
                         std::string_view source_is_file = " is a file, not a folder.");


// An image by its lower-cased extension: linked as a picture, not as a file.
bool is_image_ext(std::string_view ext);

// The names of one note's attachment folder: a file keeps its own name unless
// another file of this note or one already on disk holds it; then it is
// "stem (N).ext" for the first free N from 2 to 999. The same file keeps the
// name it was given. `dot_name_is_stem`: a name whose only dot leads it (".png")
// is all stem, else all extension.
class AttachmentNames {
 public:
  AttachmentNames(fs::path folder, bool dot_name_is_stem) : folder_(std::move(folder)), dot_name_is_stem_(dot_name_is_stem) {}
  const fs::path& folder() const { return folder_; }
  std::string take(const fs::path& source, const std::string& name);

 private:
  fs::path folder_;
  bool dot_name_is_stem_;
  std::unordered_map<std::string, fs::path> given_;  // target name → the source it was given for
};

// Cuts `text` at fenced code blocks (a line whose first non-blank characters are
// three or more "`" or "~" opens one; a line of at least as many of the same
// character closes it when `closes` accepts what follows them): `outside` gets
// each stretch outside a fence, the fences stay as written.
std::string by_fences(std::string_view text, const std::function<std::string(std::string_view)>& outside,
                      bool (*closes)(std::string_view rest));

using CopyList = std::vector<std::pair<fs::path, fs::path>>;

// One note as its reader converted it.
struct ConvertedNote {
  std::string text;
  CopyList copies;  // (file to copy, its place in the import folder)
  std::vector<ImportIssue> issues;
  // The "key: value" lines that name a library paper, when matching.
  std::optional<std::string> metadata;
  // What merges into the paper's notes when that is not `text`.
  std::optional<std::string> merge_text;
};

// What an import did; each importer's answer is one.
struct ImportReport {
  std::uint64_t job_id = 0;
  std::uint64_t imported_notes = 0;
  std::uint64_t merged_notes = 0;
  std::uint64_t copied_attachments = 0;
  std::uint64_t skipped = 0;
  std::string dest_path;
  std::vector<ImportIssue> issues;
  // Unfinished imports of the same source (killed runs) that this one replaced.
  std::uint64_t replaced_unfinished = 0;
};

// What differs between the imports beyond their notes: texts and rules.
struct ImportKind {
  std::string_view source_missing;  // check_paths' texts
  std::string_view source_is_file;
  std::string_view scanning;  // the task's messages
  std::string_view importing;
  std::string_view default_name;  // the import folder's name when the source gives none
  bool copy_attachments = false;
  bool copy_each_place_once = false;   // a second copy to the same place is not made
  bool copies_named_by_real_path = false;  // a failed copy's source is below the resolved folder
};

// The source's own part of an import.
class NoteReader {
 public:
  virtual ~NoteReader() = default;
  // Each file of the walk that is within the size limit, in walk order.
  virtual void found(const fs::path& file) = 0;
  // The import folder's cleaned name from the source `folder`; empty for the default.
  virtual std::string import_name(const fs::path& folder) const = 0;
  // Places every note in the import folder `dest`; the notes in the order they are converted.
  virtual std::vector<fs::path> plan(const fs::path& folder, const fs::path& canonical, const fs::path& dest) = 0;
  // The note's file in the import folder; none when its name cleaned to nothing.
  virtual std::optional<fs::path> output_of(const fs::path& note) const = 0;
  // `matching`: fill in the metadata a paper match reads.
  virtual ConvertedNote convert(const fs::path& note, const fs::path& output, std::string_view text, bool matching) = 0;
  // An attachment copy of `from` was made.
  virtual void copied(const fs::path& from) { (void)from; }
};

// The whole import of `source` (a folder) into the library at `root`, blocking.
// `staged_as` names what the user imports when that is not the folder (an
// unpacked archive); `match` is present only when merging.
Result<ImportReport> run(NoteReader& reader, const ImportKind& kind, const ProgressSink& sink,
                         const paperloom_core::tasks::TaskCtx& task, std::uint64_t job_id, const std::string& source,
                         const std::string& root, const std::optional<std::string>& dest_subpath,
                         const std::optional<commands::import_match::PaperMatchIndex>& match,
                         const std::optional<fs::path>& staged_as = std::nullopt);

// What the command body reads from the index before a run: the title map, and
// the paper match index when merging. A failure is logged as
// "<command>: skipping title-match (db unavailable)" (or "paper-merge") and the
// run goes on without it.
struct IndexLookups {
  std::unordered_map<std::string, std::string> title_map;
  std::optional<commands::import_match::PaperMatchIndex> match;
};
IndexLookups index_lookups(const std::string& root, bool merge, std::string_view log_target, std::string_view command);

// A run as the background task `builder` starts: the task fails with the run's
// error text, or is done.
template <class R, class Body>
Result<R> as_task(const paperloom_core::tasks::TaskBuilder& builder, paperloom_core::events::SinkPtr events, Body&& body) {
  auto task = builder.start(events ? std::move(events) : paperloom_core::events::null_sink());
  Result<R> r = body(task.ctx());
  if (!r) {
    task.fail(r.error().display());
  } else {
    task.done();
  }
  return r;
}

}  // namespace paperloom_lib::note_import

PL_JSON_RECORD(paperloom_lib::note_import::ImportIssue, field("kind", &T::kind),
                 field("source", &T::source), field("detail", &T::detail));
PL_JSON_RECORD(paperloom_lib::note_import::NoteImportProgress, field("jobId", &T::job_id),
                 field("phase", &T::phase), field("completed", &T::completed), field("total", &T::total),
                 field("currentPath", &T::current_path));
