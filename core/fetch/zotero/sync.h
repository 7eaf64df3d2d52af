// What the Zotero import and the sending of papers share with the
// synchronisation: one Zotero job per library root at a time, the scan of the
// root's linked papers and the link written after an import.
#pragma once

#include <cstdint>
#include <filesystem>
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

struct LinkedPaper {
  std::string paper_id;
  fs::path folder;
  link::ZoteroLink link;
};
// The root's direct folders holding both `zotero.json` (a readable link) and
// `metadata.yaml`, in name order.
std::vector<LinkedPaper> scan_links(const fs::path& root);

// The paper's current fields (metadata.yaml, tags.yaml) and the item's, for a link's bases.
link::FieldView local_view(const fs::path& folder, const std::vector<std::string>& collections);
link::FieldView remote_view(const ZoteroItem& item);

// Writes the folder's link for the item. The attachment keys already in a link
// of the same item stay with this run's keys: a merge that placed nothing new
// still knows what earlier runs placed.
Status link_after_import(const fs::path& folder, const ZoteroItem& item, const std::vector<std::string>& placed_keys);

}  // namespace paperloom_core::fetch::zotero::sync

namespace paperloom_core::fetch::zotero::sync {

// `.paperloom/zotero-sync.json` of a root. Members this version does not use
// (`collections`, `known`) are kept as read.
struct SyncState {
  std::string source;
  std::string library;
  std::uint64_t library_version = 0;
  std::string last_sync;
  std::optional<std::string> last_error;
  std::map<std::string, std::string> collection_folders;
  json::Json collections = json::Json::array();
  json::Json known = json::Json::object();
};

// The default state for a missing, unreadable or unparsable file.
SyncState load_state(const fs::path& root);
Status save_state(const fs::path& root, const SyncState& state);

struct SyncStatus {
  std::string library;
  std::string source;
  std::uint64_t library_version = 0;
  std::string last_sync;
  std::optional<std::string> last_error;
  std::uint64_t linked_papers = 0;
  std::map<std::string, std::string> collection_folders;
};
SyncStatus status(const fs::path& root);
// Stores the mapping of collections to folders; every folder a relative path inside the root.
Status set_collection_folders(const fs::path& root, const std::map<std::string, std::string>& folders);

}  // namespace paperloom_core::fetch::zotero::sync

PL_JSON_RECORD(paperloom_core::fetch::zotero::sync::SyncStatus, field("library", &T::library),
               field("source", &T::source), field("libraryVersion", &T::library_version),
               field("lastSync", &T::last_sync), field("lastError", &T::last_error),
               field("linkedPapers", &T::linked_papers), field("collectionFolders", &T::collection_folders));
