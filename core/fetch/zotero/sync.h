// What the Zotero import and the sending of papers share with the
// synchronisation: one Zotero job per library root at a time, the scan of the
// root's linked papers and the link written after an import.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fetch/zotero/link.h"
#include "core/fetch/zotero/records.h"
#include "core/json/record.h"

namespace paperloom_core::fetch::zotero::sync {

namespace fs = std::filesystem;

// Removes its root from the in-flight set when dropped.
class FlightGuard {
 public:
  explicit FlightGuard(std::string root) : root_(std::move(root)) {}
  FlightGuard(FlightGuard&& o) noexcept : root_(std::move(o.root_)) { o.root_.clear(); }
  FlightGuard& operator=(FlightGuard&&) = delete;
  ~FlightGuard();

 private:
  std::string root_;
};

// Nothing when a Zotero import or synchronisation already runs on this root.
std::optional<FlightGuard> try_begin(const std::string& root);

// Calls `fn(i)` for every i below n on a few threads (as many as the process
// may run on, at most four; one for a short list); returns when all are done.
void for_each_parallel(std::size_t n, const std::function<void(std::size_t)>& fn);

struct LinkedPaper {
  std::string paper_id;
  fs::path folder;
  link::ZoteroLink link;
  // The paper's current fields when the scan read them with its link; inside,
  // nothing when metadata.yaml or tags.yaml did not read.
  std::optional<std::optional<link::FieldView>> local = std::nullopt;
};
// Which linked papers a scan also reads the current fields of, and with which collections.
struct ScanViews {
  std::function<bool(const link::ZoteroLink&)> wanted;
  std::function<std::vector<std::string>(const std::string& paper_id)> collections_of;
};
// The root's direct folders holding both `zotero.json` (a readable link) and
// `metadata.yaml`, in name order; with `views`, the fields of the papers it
// wants too, in the same pass (each paper's files are read once). With
// `sweep`, each folder also loses the temporary files a killed writer left in
// it ("zotero.json.tmp.<pid>.<n>" of a sync that was killed mid-write).
std::vector<LinkedPaper> scan_links(const fs::path& root, const ScanViews* views = nullptr, bool sweep = false);

// The paper's current fields (metadata.yaml, tags.yaml): "paper metadata.yaml is
// unreadable", or "tags.yaml is unreadable" for one that exists but does not
// read back (an empty list there would remove every tag from the item).
Result<link::FieldView> local_view_checked(const fs::path& folder, std::vector<std::string> collections);
std::optional<link::FieldView> local_view(const fs::path& folder, std::vector<std::string> collections);
link::FieldView remote_view(const ZoteroItem& item);

// Writes the folder's link for the item. The attachment keys already in a link
// of the same item stay with this run's keys: a merge that placed nothing new
// still knows what earlier runs placed.
Status link_after_import(const fs::path& folder, const ZoteroItem& item, const std::vector<std::string>& placed_keys);

}  // namespace paperloom_core::fetch::zotero::sync

namespace paperloom_core::fetch::zotero::sync {

struct ZoteroSyncCollection {
  std::string key;
  std::optional<std::string> parent_key;
  std::string name;
  bool operator==(const ZoteroSyncCollection&) const = default;
};

// `.paperloom/zotero-sync.json` of a root.
struct SyncState {
  std::string source;
  std::string library;
  std::uint64_t library_version = 0;
  std::string last_sync;
  std::optional<std::string> last_error;
  std::vector<ZoteroSyncCollection> collections;
  std::map<std::string, std::string> collection_folders;
  // Zotero item key to the paper it was linked to.
  std::map<std::string, std::string> known;
  bool operator==(const SyncState&) const = default;
};

// Nothing for a missing, unreadable or unparsable file; no side effect.
std::optional<SyncState> parse_state(std::string_view text);
// The default state for a missing, unreadable or unparsable file.
SyncState load_state(const fs::path& root);
struct LoadedState {
  SyncState state;
  // Where a file that did not parse was kept ("zotero-sync.json.corrupt-<seconds>").
  std::optional<fs::path> set_aside;
  // The bytes `state` was read from; nothing when no file parsed.
  std::optional<std::string> text;
};
// As load_state, but a file that exists and does not parse is first kept aside.
LoadedState load_state_keeping_damaged(const fs::path& root);
std::string render_state(const SyncState& state);
Status save_state(const fs::path& root, const SyncState& state);
// The save at the end of a run: under the root's state lock, the collection-folder
// map on disk (saved by the folder command during the run) wins over the run's copy.
// `loaded` is the text the run's state was read from: a file still holding exactly
// those bytes has the run's map already, and is not parsed again.
Status save_state_after_run(const fs::path& root, SyncState state, const std::optional<std::string>& loaded = std::nullopt);

struct SyncStatus {
  std::string library;
  std::string source;
  std::uint64_t library_version = 0;
  std::string last_sync;
  std::optional<std::string> last_error;
  std::uint64_t linked_papers = 0;
  std::map<std::string, std::string> collection_folders;
  // The collections the last run saw, so that the folder map can be edited before a run.
  std::vector<ZoteroSyncCollection> collections;
};
SyncStatus status(const fs::path& root);
// Stores the mapping of collections to folders; every folder a relative path inside the root.
// `seen` are collections known from elsewhere (an import): they join the listed ones,
// so that the folder map names them before a sync has run.
Status set_collection_folders(const fs::path& root, const std::map<std::string, std::string>& folders,
                              const std::vector<ZoteroSyncCollection>& seen = {});

}  // namespace paperloom_core::fetch::zotero::sync

PL_JSON_RECORD(paperloom_core::fetch::zotero::sync::ZoteroSyncCollection, field("key", &T::key),
               field("parentKey", &T::parent_key), field("name", &T::name));
PL_JSON_RECORD(paperloom_core::fetch::zotero::sync::SyncStatus, field("library", &T::library),
               field("source", &T::source), field("libraryVersion", &T::library_version),
               field("lastSync", &T::last_sync), field("lastError", &T::last_error),
               field("linkedPapers", &T::linked_papers), field("collectionFolders", &T::collection_folders),
               field("collections", &T::collections));
