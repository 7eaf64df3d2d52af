// Filling the gaps of a paper's `metadata.yaml` (a placeholder title, no
// authors, no abstract, date or journal) from the Crossref and OpenAlex
// sidecars that the matching stages keep beside it. Present values never change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace paperloom_core::pipeline::backfill {

struct MetadataCandidate {
  std::optional<std::string> title;
  std::vector<std::string> authors;
  std::optional<std::string> abstract;
  std::optional<std::string> published;
  std::optional<std::string> venue;
  bool operator==(const MetadataCandidate&) const = default;
};

// Empty, "Untitled", or beginning "Untitled (doi:" (after trimming; case-sensitive).
bool is_placeholder_title(std::string_view title);
MetadataCandidate candidate_from_crossref_message(const nlohmann::ordered_json& record);
// One OpenAlex authorship's author name, trimmed of Unicode white space; nothing when unusable.
std::optional<std::string> authorship_display_name(const nlohmann::ordered_json& authorship);
MetadataCandidate candidate_from_openalex_work(const nlohmann::ordered_json& work);

// True when `metadata.yaml` was rewritten.
Result<bool> backfill_metadata_from_sidecars(const std::filesystem::path& folder);

}  // namespace paperloom_core::pipeline::backfill
