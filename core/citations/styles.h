// The citation styles the program knows: fifteen built-in CSL styles (parsed once
// per process) and custom style documents supplied by callers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/record.h"

namespace pugi {
class xml_node;
}

namespace paperloom_core::citations::styles {

// What the program reads of a parsed style, and the document the processor formats with.
struct ParsedStyle {
  std::string id;   // the style's own info id
  std::string xml;  // the document after the names repair
  std::string key;  // identity of `xml`, for the processor's engine cache
  bool note = false;
  bool numeric = false;
  bool has_bibliography = false;
  bool hanging_indent = false;
  std::uint16_t line_spacing = 1;
  std::uint16_t entry_spacing = 1;
  bool second_field_align = false;
  std::optional<std::string> default_locale;
};

struct BuiltinStyle {
  std::string_view id;
  std::string_view title;
  std::string_view short_title;
};
// The table, in its fixed order.
const std::vector<BuiltinStyle>& builtin_styles();

struct StyleInfo {
  std::string id;
  std::string title;
  std::string shortTitle;
  bool note = false;
  bool numeric = false;
};
json::Json to_json(const StyleInfo& info);

// The parsed built-in style, or nothing (unknown id, or its document did not parse).
std::shared_ptr<const ParsedStyle> parsed(std::string_view id);

// The style document of a built-in style, exactly as shipped; nothing for another id.
std::optional<std::string_view> style_xml(std::string_view id);

struct CustomStyle {
  std::shared_ptr<const ParsedStyle> style;
  std::optional<std::string> locale;  // a dependent style's own default locale
};
// An independent style, or a dependent one whose parent is built in. Invalid errors.
Result<CustomStyle> parse_custom(std::string_view document);

std::vector<StyleInfo> list_styles();

namespace add_default_names {
// Gives every `names` element without a `name` child an empty `name` as its first
// child, down through substitutes, groups and choose branches.
void walk(pugi::xml_node first_of_list);
}  // namespace add_default_names

}  // namespace paperloom_core::citations::styles

PL_JSON_RECORD(paperloom_core::citations::styles::StyleInfo, field("id", &T::id), field("title", &T::title),
               field("shortTitle", &T::shortTitle), field("note", &T::note), field("numeric", &T::numeric));
