// Looking up text values in the paper's YAML sidecars (`metadata.yaml`,
// `tags.yaml`) without going through a record: a value counts only when it is a
// YAML string under the core schema (a quoted scalar, or a plain one that is no
// null, boolean or number); a tag on a value is looked through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/yaml/load.h"

namespace paperloom_core::pipeline::yaml_fields {

// The node's string value, if it is one.
std::optional<std::string> text(const YAML::Node& node);
// The value of `key` of a mapping (nothing when `map` is no mapping or lacks the key).
YAML::Node member(const YAML::Node& map, std::string_view key);
// Whether a mapping holds `key` (whatever its value).
bool has(const YAML::Node& map, std::string_view key);
// The string items of a sequence, in order; empty when `node` is no sequence.
std::vector<std::string> texts(const YAML::Node& node);

}  // namespace paperloom_core::pipeline::yaml_fields
