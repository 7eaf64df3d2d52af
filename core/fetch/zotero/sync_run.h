// The two-way synchronisation of a library root's linked papers with their
// Zotero items: what changed on each side since the bases a link stores, the
// field-by-field merge, the guarded PATCH of the Zotero side, the local files,
// and the run over a whole library with its state file and report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fetch/zotero/files.h"
#include "core/fetch/zotero/import.h"
#include "core/fetch/zotero/link.h"
#include "core/fetch/zotero/records.h"
#include "core/fetch/zotero/sync.h"
#include "core/json/record.h"
#include "core/tasks.h"

namespace paperloom_core::fetch::zotero::sync {

struct ZoteroSyncArgs {
  std::string root_path;
  std::string source;
  std::string user_id;
  std::string api_key;
  std::string data_dir;
  std::string mode;
  std::string conflict;
  bool import_new = true;
  std::map<std::string, std::vector<std::string>> membership;
  bool full = false;
  // The batch the caller took for the run (and named in its task); never read from a call.
  std::optional<std::uint64_t> batch_id;
};

struct ZoteroSyncConflict {
  std::string paper_id, title, field, local, remote, winner;
};
struct ZoteroSyncPaper {
  std::string paper_id;
  std::vector<std::string> collections, added, removed;
};
// A paper whose Zotero item was deleted or trashed: it stays, marked in its link.
struct ZoteroRemovedPaper {
  std::string paper_id, title;
};
struct ZoteroSyncResult {
  bool ok = true;
  std::optional<std::string> error;
  bool full = false;
  std::uint64_t checked = 0, updated = 0, pushed = 0, imported = 0, linked = 0, removed_in_zotero = 0, duplicates = 0,
                annotations_changed = 0, notes_updated = 0, pdfs_added = 0, attachments_added = 0,
                linked_files_missing = 0;
  std::vector<ZoteroSyncConflict> conflicts;
  std::vector<ZoteroFailure> failures;
  std::vector<std::string> changed_paper_ids;
  std::vector<ZoteroSyncCollection> collections;
  std::vector<std::string> deleted_collections;
  std::vector<ZoteroSyncPaper> papers;
  std::vector<ZoteroRemovedPaper> removed_papers;
};
ZoteroSyncResult fatal_result(std::string message);

// ---- change detection ----

using AnnotationMap = std::map<std::string, std::string>;
std::string notes_text(const ZoteroItem& item);
std::string attachment_line(const ZoteroAttachment& a);
std::string attachments_hash(const ZoteroItem& item);
AnnotationMap annotation_map(const ZoteroItem& item);
std::string remote_hash(const link::FieldView& view, const std::string& notes_hash, const std::string& attachments_hash,
                        const AnnotationMap& annotations);
bool local_changed(const link::FieldView& current, const link::FieldView& base, const std::set<std::string>& keys);
std::vector<std::string> changed_fields(const link::FieldView& a, const link::FieldView& b);
std::pair<link::FieldView, link::FieldView> first_link_bases(const link::FieldView& local, const link::FieldView& remote);

// ---- patch and unpush ----

struct ItemPatch {
  json::Json body = json::Json::object();
  std::vector<std::string> unsent;
};
ItemPatch build_patch(const json::Json& data, const link::FieldView& current, const link::FieldView& target);
void unpush(link::MergeOutcome& outcome, const link::FieldView& current, const link::FieldView& old_base_local,
            const std::vector<std::string>& names, bool keep_pending);

// ---- one run ----

struct Ctx {
  explicit Ctx(const ZoteroSyncArgs& a);
  ZoteroSyncResult result;
  const ZoteroSyncArgs& args;
  std::unordered_map<std::string, std::vector<std::string>> paper_collections;
  std::set<std::string> membership_collections;
  std::unordered_map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> collection_changes;
  std::set<std::string> changed_papers;
  bool local_wins = false;
  bool push = false;
  bool incomplete = false;
  // Where local attachments are copied from (local source) and linked files resolve.
  ImportSource source;
  std::function<bool()> cancelled;

  std::vector<std::string> membership_of(const std::string& paper_id) const;
  void fail(const std::string& key, const std::optional<std::string>& title, std::string reason);
};

std::optional<WebCreds> web_creds(const ZoteroSyncArgs& args);

// The paper's highlights from the item's annotations against the hashes of the
// last run: (whether anything changed, the new map). `force` adds what is missing
// and replaces nothing, for a paper linked for the first time.
std::pair<bool, AnnotationMap> sync_item_annotations(const std::optional<fs::path>& main_pdf,
                                                     const std::optional<std::string>& pdf_key, const fs::path& folder,
                                                     const ZoteroItem& item, const AnnotationMap& known, bool force);

Status sync_linked(Ctx& ctx, LinkedPaper& paper, const ZoteroItem& item);
void record_placement(Ctx& ctx, const std::string& paper_id, const fs::path& folder, const files::PlaceOutcome& outcome);
Result<std::optional<LinkedPaper>> link_or_import(Ctx& ctx, DedupIndex& index,
                                                  const std::unordered_map<std::string, LinkedPaper>& linked_papers,
                                                  const ZoteroItem& item);

using SyncProgressFn = std::function<void(const ZoteroProgress&)>;
// The run over one root; `state` is changed in memory only.
ZoteroSyncResult run(const ZoteroSyncArgs& args, SyncState& state, const SyncProgressFn& progress,
                     const tasks::TaskHandle* task, bool state_was_damaged = false);
// Reserves the root, loads the state, runs, saves the state.
ZoteroSyncResult sync(ZoteroSyncArgs args, const SyncProgressFn& progress, const tasks::TaskHandle* task);

}  // namespace paperloom_core::fetch::zotero::sync

PL_JSON_RECORD(paperloom_core::fetch::zotero::sync::ZoteroSyncArgs, field("rootPath", &T::root_path),
               field("source", &T::source), opt_field("userId", &T::user_id), opt_field("apiKey", &T::api_key),
               opt_field("dataDir", &T::data_dir), field("mode", &T::mode), opt_field("conflict", &T::conflict),
               opt_field("importNew", &T::import_new), opt_field("membership", &T::membership),
               opt_field("full", &T::full));
PL_JSON_RECORD(paperloom_core::fetch::zotero::sync::ZoteroSyncConflict, field("paperId", &T::paper_id),
               field("title", &T::title), field("field", &T::field), field("local", &T::local),
               field("remote", &T::remote), field("winner", &T::winner));
PL_JSON_RECORD(paperloom_core::fetch::zotero::sync::ZoteroSyncPaper, field("paperId", &T::paper_id),
               field("collections", &T::collections), field("added", &T::added), field("removed", &T::removed));
PL_JSON_RECORD(paperloom_core::fetch::zotero::sync::ZoteroRemovedPaper, field("paperId", &T::paper_id),
               field("title", &T::title));
PL_JSON_RECORD(paperloom_core::fetch::zotero::sync::ZoteroSyncResult, field("ok", &T::ok), field("error", &T::error),
               field("full", &T::full), field("checked", &T::checked), field("updated", &T::updated),
               field("pushed", &T::pushed), field("imported", &T::imported), field("linked", &T::linked),
               field("removedInZotero", &T::removed_in_zotero), field("duplicates", &T::duplicates),
               field("annotationsChanged", &T::annotations_changed), field("notesUpdated", &T::notes_updated),
               field("pdfsAdded", &T::pdfs_added), field("attachmentsAdded", &T::attachments_added),
               field("linkedFilesMissing", &T::linked_files_missing), field("conflicts", &T::conflicts),
               field("failures", &T::failures), field("changedPaperIds", &T::changed_paper_ids),
               field("collections", &T::collections), field("deletedCollections", &T::deleted_collections),
               field("papers", &T::papers), field("removedPapers", &T::removed_papers));
