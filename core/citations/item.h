// CSL-JSON items: built from a library paper's folder (metadata.yaml, crossref.json,
// openalex.json), and cleaned before any item reaches the CSL processor. Items keep
// their members in ascending byte order of the member names.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fetch/metadata_writer.h"
#include "core/json/read.h"

namespace paperloom_core::citations::item {

using json::Json;

// A paper's metadata.yaml as the import code reads it.
using MetadataRecord = fetch::metadata_writer::MetadataYaml;

Result<Json> csl_item_for_paper(const std::filesystem::path& folder, const std::string& id);
Json build_item(const std::string& id, const MetadataRecord& record, const std::optional<Json>& crossref,
                const std::optional<Json>& openalex);
std::optional<Json> sanitize_item(const Json& value);
Json split_name(std::string_view name);
std::optional<Json> date_parts_from_iso(std::string_view text);
std::optional<std::string> str_at(const std::optional<Json>& value, std::initializer_list<std::string_view> path);
std::optional<std::string> first_str(const std::optional<Json>& value, std::string_view member);
std::optional<Json> read_json(const std::filesystem::path& file);
// "10.1/x" from "https://doi.org/10.1/x", "doi: 10.1/x", ...; nothing when empty.
std::optional<std::string> normalize_doi(std::string_view text);

struct Batch {
  std::vector<Json> items;
  std::vector<std::string> missing;
};
// The library-items request: items in pair order, and the ids whose item failed.
Batch items_for_papers(const std::vector<std::pair<std::string, std::filesystem::path>>& papers);

}  // namespace paperloom_core::citations::item
