/*
 * Picks the wanted text values and the author list out of a YAML mapping in one pass over its
 * keys. The reading is all or nothing: a wrong shape or an exception gives no result rather than a
 * partial one.
 */
#include "core/pipeline/meta_yaml.h"

#include <algorithm>
#include <set>

#include "core/yaml/load.h"

namespace paperloom_core::pipeline::meta_yaml {

std::optional<Fields> read(std::string_view yaml_text, const std::vector<std::string_view>& text_keys) {
  try {
    auto loaded = yaml::load(yaml_text);
    if (!loaded) return std::nullopt;
    const YAML::Node& root = *loaded;
    if (!root.IsMap()) return std::nullopt;
    Fields out;
    std::set<std::string, std::less<>> seen;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      std::string key = kv.first.Scalar();
      // Tested before the value is looked at, so a repeated key refuses the text even when the key
      // was not asked for or has no value.
      if (!seen.insert(key).second) return std::nullopt;
      const YAML::Node& value = kv.second;
      if (!value.IsDefined() || value.IsNull()) continue;
      if (key == "authors") {
        if (!value.IsSequence()) return std::nullopt;
        for (const auto& item : value) {
          if (!item.IsScalar()) return std::nullopt;
          out.authors.push_back(item.Scalar());
        }
        continue;
      }
      if (std::find(text_keys.begin(), text_keys.end(), key) == text_keys.end()) continue;
      if (!value.IsScalar()) return std::nullopt;
      out.texts.emplace(key, value.Scalar());
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace paperloom_core::pipeline::meta_yaml
