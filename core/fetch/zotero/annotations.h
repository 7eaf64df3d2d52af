// Zotero's PDF annotations as the paper's own `annotations.json` records
// (highlights with areas in percent of the page, free-text notes), and a block
// of `notes.md` for what cannot be placed on a page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fetch/zotero/records.h"
#include "core/json/read.h"

namespace paperloom_core::fetch::zotero::annotations {

namespace fs = std::filesystem;

inline constexpr std::string_view kStart = "<!-- zotero-annotations:start -->";
inline constexpr std::string_view kEnd = "<!-- zotero-annotations:end -->";

using PageSizes = std::vector<std::pair<double, double>>;

struct FallbackEntry {
  std::optional<std::string> text, comment, page_label;
  ZoteroAnnotationKind kind = ZoteroAnnotationKind::Other;
};

struct ConvertedAnnotations {
  std::vector<json::Json> highlights;
  std::vector<json::Json> free_text;
  std::vector<FallbackEntry> fallback;
  void push_fallback_or_skip(const ZoteroAnnotation& a);
};

std::string_view kind_label(ZoteroAnnotationKind k);
std::string source_hash(const ZoteroAnnotation& a);
std::int64_t created_at_ms(const std::optional<std::string>& date);
ConvertedAnnotations convert(const std::vector<ZoteroAnnotation>& list, const std::optional<PageSizes>& pages);
std::string render_fallback_section(const std::vector<FallbackEntry>& entries);
std::optional<PageSizes> page_sizes_for(const std::optional<fs::path>& pdf);
// The written form: keys sorted at every level, two-space indentation.
std::string render_sidecar(const json::Json& object);

// (records added to annotations.json, annotations written to the fallback block).
std::pair<std::uint64_t, std::uint64_t> import_item_annotations(const fs::path& folder, const ZoteroItem& item,
                                                                const std::optional<fs::path>& pdf,
                                                                const std::optional<std::string>& preferred_key);

// The synchronisation's form: records of annotations changed in Zotero are
// replaced, those of deleted ones removed, unchanged ones left as the user left
// them (with `force`, none is replaced). (new key-to-hash map, whether a file changed).
std::pair<std::map<std::string, std::string>, bool> sync_item_annotations(
    const std::optional<fs::path>& pdf, const std::optional<std::string>& preferred_key, const fs::path& folder,
    const ZoteroItem& item, const std::map<std::string, std::string>& previous, bool force);

}  // namespace paperloom_core::fetch::zotero::annotations
