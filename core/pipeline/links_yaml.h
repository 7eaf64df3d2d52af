// links.yaml: the manual links of one paper to other papers of the same
// library, one optional file per paper folder:
//
//   links:
//     - "2301.01234"
//     - "a0b1c2d3-..."
//
// The writer produces exactly that form (or `links: []` for none); the reader is
// lenient about hand edits (quotes of either kind, bare values, comments, other
// keys) and gives the links sorted and without repeats.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::pipeline::links_yaml {

inline constexpr std::string_view kFileName = "links.yaml";

std::string build_links_yaml(const std::vector<std::string>& links);
std::vector<std::string> parse_links_yaml(std::string_view text);

// Drops `link` from `<folder>/links.yaml`: no file, or no such entry, leaves
// everything untouched; otherwise the file is rewritten (atomically) in the
// written form, which keeps only the list. Blocks the calling thread. Gives
// whether the file was rewritten.
Result<bool> remove_link_from_yaml(const std::filesystem::path& folder, std::string_view link);

}  // namespace paperloom_core::pipeline::links_yaml
