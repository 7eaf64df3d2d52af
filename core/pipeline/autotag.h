// Auto-tagging: the tags of the library's registry whose words all occur in a
// paper's abstract are added to the paper's `tags.yaml`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace paperloom_core::pipeline::autotag {

// The registry tags (in registry order, as spelled there) whose hyphen-separated
// parts all occur in the lower-cased text.
std::vector<std::string> match_auto_tags(std::string_view text, const std::vector<std::string>& registry);
// The file's text: "tags:" and one double-quoted item a line, or "tags: []".
std::string build_tags_yaml(const std::vector<std::string>& tags);
bool equal_string_arrays(const std::vector<std::string>& a, const std::vector<std::string>& b);

// The tags of a `tags.yaml` text: the string items of `tags` (or of a top-level
// sequence), trimmed, empty ones dropped. Nothing when the text is not a tag
// list this program can read back (not YAML, another shape, merge-conflict
// markers): such a file must not be rewritten from what could be read of it.
std::optional<std::vector<std::string>> parse_tags_yaml(std::string_view text);

// True when `tags.yaml` was written. A `tags.yaml` that exists but cannot be
// read is left as it is and reported as an error.
Result<bool> apply_to_paper(const std::filesystem::path& folder, const std::vector<std::string>& registry);

// The registry of `<root>/.paperloom/tag-registry.json`: sorted distinct tags
// from its `tags` array and every array of its `papers` object; empty when the
// file is missing or not JSON.
std::vector<std::string> read_registry_tags(const std::filesystem::path& root);

}  // namespace paperloom_core::pipeline::autotag
