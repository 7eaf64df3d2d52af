/*
 * Reads strings out of loaded YAML nodes without throwing on a wrong shape: text judges a single
 * node by its tag or its classified type, texts applies it to a sequence, and member finds the
 * value that has uses.
 */
#include "core/pipeline/yaml_fields.h"

#include <exception>

#include "core/fetch/yaml_scalar.h"

namespace paperloom_core::pipeline::yaml_fields {

namespace mw = paperloom_core::fetch::metadata_writer;

namespace {

// "?" marks a plain scalar and "!" a quoted one, so neither is a tag the writer of the file chose.
bool plain_tag(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

bool tag_is(const std::string& tag, std::string_view kind) {
  return tag == std::string("tag:yaml.org,2002:") + std::string(kind) || tag == std::string("!!") + std::string(kind);
}

}  // namespace

std::optional<std::string> text(const YAML::Node& node) {
  if (!node.IsDefined() || !node.IsScalar()) return std::nullopt;
  const std::string& tag = node.Tag();
  if (!plain_tag(tag)) {
    if (tag_is(tag, "str")) return node.Scalar();
    if (tag_is(tag, "int") || tag_is(tag, "float") || tag_is(tag, "bool") || tag_is(tag, "null")) return std::nullopt;
    // Any other tag: the value is read as if it were not there.
    YAML::Node copy = YAML::Clone(node);
    copy.SetTag("?");
    return text(copy);
  }
  mw::Scalar s = mw::classify(node);
  if (s.type != mw::ScalarType::String) return std::nullopt;
  return s.text;
}

YAML::Node member(const YAML::Node& map, std::string_view key) {
  if (!map.IsDefined() || !map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  try {
    for (const auto& kv : map) {
      if (kv.first.IsScalar() && kv.first.Scalar() == key) return kv.second;
    }
  } catch (const std::exception&) {
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

bool has(const YAML::Node& map, std::string_view key) { return member(map, key).IsDefined(); }

std::vector<std::string> texts(const YAML::Node& node) {
  std::vector<std::string> out;
  if (!node.IsDefined() || !node.IsSequence()) return out;
  for (const auto& item : node) {
    // Items that are not strings are dropped, so positions may shift.
    if (auto t = text(item)) out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace paperloom_core::pipeline::yaml_fields
