// What the Zotero import and the sending of papers share with the
// synchronisation: one Zotero job per library root at a time, the scan of the
// root's linked papers and the link written after an import.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fetch/zotero/link.h"
#include "core/fetch/zotero/records.h"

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
