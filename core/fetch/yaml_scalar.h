// What a YAML node is under the core schema: quoted scalars are strings, plain
// scalars are resolved (null, booleans, numbers, else strings), explicitly
// tagged values are "other". The metadata writer and the other readers of a
// paper's YAML files share it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace YAML {
class Node;
}

namespace paperloom_core::fetch::metadata_writer {

enum class ScalarType { String, Number, Bool, Null, Other };
struct Scalar {
  ScalarType type = ScalarType::Other;
  std::string text;
};
Scalar classify(const YAML::Node& node);

// The text of a double-quoted scalar that fills `quoted` exactly (the form the
// program's own writers use: one line, the escapes they write). Nothing for any
// other form, so the caller hands the file to the full YAML reader, which gives
// the same text for every input this accepts.
std::optional<std::string> read_double_quoted(std::string_view quoted);

}  // namespace paperloom_core::fetch::metadata_writer
