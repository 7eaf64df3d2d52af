// Is the paper already in the library? Lookups in the library's index by an
// outside identifier and by normalised title plus first author. A library whose
// index cannot be read never blocks an import: every failure finds nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace paperloom_core::fetch::dedup {

enum class ExternalIdKind { ArxivId, OpenReviewId, Doi };

// (paper id, folder path) as stored in the index.
using Found = std::pair<std::string, std::string>;

// The library root at or above `folder`: the nearest folder holding
// `paperloom.json` or the `.paperloom` folder, links resolved. Nothing when
// `folder` lies in no library. `folder` itself need not exist yet.
std::optional<std::filesystem::path> library_root_of(const std::filesystem::path& folder);

// Both take any folder of the library (an import's parent folder) and read the
// index of its root, never an index of their own in a subfolder.
std::optional<Found> find_paper_by_external_id(const std::filesystem::path& library_folder, ExternalIdKind kind,
                                               std::string_view value);
std::optional<Found> find_paper_by_title_author(const std::filesystem::path& library_folder, std::string_view title,
                                                std::optional<std::string_view> first_author);

// The paper whose metadata names `file_url` (a "file://" address) as where it
// came from: the papers of the root's index and the folders directly in
// `library_folder`, so that a paper imported a moment ago and not indexed yet
// counts too.
std::optional<Found> find_paper_by_source_file(const std::filesystem::path& library_folder, std::string_view file_url);

}  // namespace paperloom_core::fetch::dedup
