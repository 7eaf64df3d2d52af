// Bringing a Zotero library into a library root: each item becomes a new paper
// folder (through the arXiv import when it carries an arXiv identifier, else
// from its own fields) or merges into the paper it duplicates; the run is one
// cancellable task with progress messages and a report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fetch/zotero/files.h"
#include "core/fetch/zotero/item.h"
#include "core/fetch/zotero/records.h"
#include "core/json/record.h"
#include "core/tasks.h"

namespace paperloom_core::fetch::zotero {

struct ItemOutcome {
  enum class Kind { Imported, Merged, Failed } kind = Kind::Failed;
  std::string paper_id;
  files::PlaceOutcome placement;
  std::uint64_t annotations_imported = 0;
  std::uint64_t annotations_noted = 0;
  bool pdf = false;
  bool notes = false;
  std::string reason;
};

// Where a run's files come from.
struct ImportSource {
  std::optional<WebCreds> creds;
  files::LocalStorage local;
};

// What the caller adds to a new paper before it enters the library (its link
// record), given the paper's outcome and its folder while that is still staged.
using Seal = std::function<void(const fs::path& staged, const ItemOutcome& outcome)>;

// A new paper is built whole in the library's staging folder, `seal` included,
// and moved in with one rename: a crash leaves no half-made paper, and the next
// run makes it again.
ItemOutcome process_item(const fs::path& root, const ZoteroItem& item, const DedupIndex& index, const ImportSource& source,
                         const Seal& seal = {});
ItemOutcome merge_into_existing(const fs::path& root, const std::string& paper_id, const ZoteroItem& item,
                                const ImportSource& source);
metadata_writer::MetadataYaml standalone_metadata(const fs::path& folder, const std::string& paper_id, const ZoteroItem& item);

struct ZoteroImportArgs {
  std::string root_path;
  std::string source;
  std::string user_id;
  std::string api_key;
  std::string data_dir;
  // The batch the caller took for the run (and named in its task); never read from a call.
  std::optional<std::uint64_t> batch_id;
};

struct ZoteroProgress {
  std::uint64_t batch_id = 0;
  std::string phase;
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::optional<std::string> current_title;
};

struct ZoteroFailure {
  std::string key;
  std::optional<std::string> title;
  std::string reason;
};

// An attachment of an item that the import did not place, and why.
struct ZoteroAttachmentIssue {
  std::string item_key;
  std::optional<std::string> item_title;
  std::string attachment;
  // "failed", "missing" or "skipped".
  std::string kind;
  std::string reason;
};

struct ZoteroCollectionImport {
  std::string key;
  std::optional<std::string> parent_key;
  std::string title;
  std::vector<std::string> paper_ids;
};

struct ZoteroImportReport {
  bool ok = false;
  std::optional<std::string> error;
  std::uint64_t batch_id = 0;
  std::uint64_t total_items = 0, imported = 0, skipped_existing = 0, failed = 0, pdfs_downloaded = 0, files_imported = 0,
                links_imported = 0, standalone_imported = 0, linked_files_missing = 0, snapshots_skipped = 0,
                attachments_failed = 0, notes_written = 0, annotations_imported = 0, annotations_noted = 0,
                collections_imported = 0;
  std::vector<ZoteroCollectionImport> collections;
  std::vector<ZoteroFailure> failures;
  std::vector<ZoteroAttachmentIssue> attachment_issues;
  // A run stopped by its task's cancel: the items it did not reach.
  bool cancelled = false;
  std::uint64_t remaining = 0;
};

using ProgressFn = std::function<void(ZoteroProgress)>;

// The web library's reader for `source` "web"; the API's own (web::fetch_all) when none is given.
using WebFetchFn = std::function<Result<ZoteroLibrary>(const WebCreds&)>;

ZoteroImportReport err_result(std::uint64_t batch_id, std::string message);
ZoteroImportReport import_items(const ZoteroImportArgs& args, const ProgressFn& progress, const tasks::TaskHandle* task,
                                const WebFetchFn& fetch_web = {});

// What went wrong reading Zotero and what to do, in the program's own words:
// the local data folder, or the web library (`step` is what to do again: "import", "sync").
std::string local_failure_text(const std::string& data_dir, const Error& e);
std::string web_failure_text(const Error& e, std::string_view step);

// `rootPath` names a library root (the folder itself, links resolved); its canonical path.
Result<fs::path> library_root(std::string_view root_path);
// A paper id of the root: one plain name whose folder holds `metadata.yaml`.
bool is_paper_of(const fs::path& root, std::string_view paper_id);

}  // namespace paperloom_core::fetch::zotero

PL_JSON_RECORD(paperloom_core::fetch::zotero::ZoteroImportArgs, field("rootPath", &T::root_path),
               field("source", &T::source), opt_field("userId", &T::user_id), opt_field("apiKey", &T::api_key),
               opt_field("dataDir", &T::data_dir));
PL_JSON_RECORD(paperloom_core::fetch::zotero::ZoteroProgress, field("batchId", &T::batch_id), field("phase", &T::phase),
               field("completed", &T::completed), field("total", &T::total), field("currentTitle", &T::current_title));
PL_JSON_RECORD(paperloom_core::fetch::zotero::ZoteroFailure, field("key", &T::key), field("title", &T::title),
               field("reason", &T::reason));
PL_JSON_RECORD(paperloom_core::fetch::zotero::ZoteroAttachmentIssue, field("itemKey", &T::item_key),
               field("itemTitle", &T::item_title), field("attachment", &T::attachment), field("kind", &T::kind),
               field("reason", &T::reason));
PL_JSON_RECORD(paperloom_core::fetch::zotero::ZoteroCollectionImport, field("key", &T::key),
               field("parentKey", &T::parent_key), field("title", &T::title), field("paperIds", &T::paper_ids));
PL_JSON_RECORD(paperloom_core::fetch::zotero::ZoteroImportReport, field("ok", &T::ok), field("error", &T::error),
               field("batchId", &T::batch_id), field("totalItems", &T::total_items), field("imported", &T::imported),
               field("skippedExisting", &T::skipped_existing), field("failed", &T::failed),
               field("pdfsDownloaded", &T::pdfs_downloaded), field("filesImported", &T::files_imported),
               field("linksImported", &T::links_imported), field("standaloneImported", &T::standalone_imported),
               field("linkedFilesMissing", &T::linked_files_missing), field("snapshotsSkipped", &T::snapshots_skipped),
               field("attachmentsFailed", &T::attachments_failed), field("notesWritten", &T::notes_written),
               field("annotationsImported", &T::annotations_imported), field("annotationsNoted", &T::annotations_noted),
               field("collectionsImported", &T::collections_imported), field("collections", &T::collections),
               field("failures", &T::failures), field("attachmentIssues", &T::attachment_issues),
               field("cancelled", &T::cancelled), field("remaining", &T::remaining));
