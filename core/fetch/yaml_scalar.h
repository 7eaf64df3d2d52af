// What a YAML node is under the core schema: quoted scalars are strings, plain
// scalars are resolved (null, booleans, numbers, else strings), explicitly
// tagged values are "other". The metadata writer and the other readers of a
// paper's YAML files share it.
#pragma once

#include <string>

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

}  // namespace paperloom_core::fetch::metadata_writer
