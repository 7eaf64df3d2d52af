// The one way into yaml-cpp for text that comes from outside the program (a
// library's sidecars and notes, synced, shared or imported): the parser's
// exceptions become errors, and aliases may not repeat more than a bounded
// amount of the document. yaml-cpp shares an aliased node instead of copying
// it, so the load itself stays small; every later walk (a copy, an emit, a
// conversion) expands the aliases, and a few hundred bytes of nested aliases
// would expand to gigabytes.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "core/error.h"

namespace paperloom_core::yaml {

// What the aliases of one text may add up to when expanded, over all its
// documents: nodes, and bytes of scalar text.
inline constexpr std::size_t kAliasNodes = 10'000;
inline constexpr std::size_t kAliasBytes = 1u << 20;

// The first document (a null node for empty text). A parse failure or a refused
// alias is a Yaml error; with `source` given (the file's path) its text begins
// "<source>: ".
Result<YAML::Node> load(std::string_view text, std::string_view source = {});
// Every document of the text, under the same rules.
Result<std::vector<YAML::Node>> load_all(std::string_view text, std::string_view source = {});

}  // namespace paperloom_core::yaml
