// Reading the few keys of a paper's `metadata.yaml` that the catalogue
// matchers need, straight from the YAML text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_core::pipeline::meta_yaml {

struct Fields {
  std::map<std::string, std::string, std::less<>> texts;  // only keys that carry a value
  std::vector<std::string> authors;                       // empty when the key is missing

  std::optional<std::string> text(std::string_view key) const {
    auto it = texts.find(key);
    if (it == texts.end()) return std::nullopt;
    return it->second;
  }
};

// The text values of `text_keys` (scalars taken as text, whatever their YAML
// form) and the `authors` sequence. Nothing when the text is not a mapping,
// repeats a key, or gives one of these keys a value of another shape; a key
// without a value counts as missing.
std::optional<Fields> read(std::string_view yaml_text, const std::vector<std::string_view>& text_keys);

}  // namespace paperloom_core::pipeline::meta_yaml
