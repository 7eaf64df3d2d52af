/*
 * Builds the JSON descriptions of types from small non-template pieces that the templates in
 * shape.h call while walking a type. Nested shapes are passed by value and moved into their
 * parent, so a description grows from the inside out and no state is kept between calls.
 */
#include "core/json/shape.h"

namespace paperloom_core::json {

Json field_shape(std::string_view key, std::string_view presence, Json type) {
  return Json{{"key", std::string(key)}, {"presence", std::string(presence)}, {"type", std::move(type)}};
}

Json record_shape(std::string_view name, std::vector<Json> fields) {
  // Starting from an array, not a default null, makes a record without fields give [].
  Json list = Json::array();
  for (auto& f : fields) list.push_back(std::move(f));
  return detail::record_of(name, std::move(list));
}

// With tag "kind" and value "a", a record with field x becomes one with fields kind, x, where kind
// is an enum whose values are ["a"]. That enum takes the record's own name.
Json tagged_variant(std::string_view tag, std::string_view value, Json record) {
  Json fields = Json::array();
  fields.push_back(field_shape(
      tag, "required", Json{{"type", "enum"}, {"name", record["name"]}, {"values", Json::array({std::string(value)})}}));
  for (auto& f : record["fields"]) fields.push_back(std::move(f));
  // The old list holds only moved-from elements by now, so it must be replaced.
  record["fields"] = std::move(fields);
  return record;
}

Json union_shape(std::string_view name, std::string_view tag, std::vector<Json> variants) {
  Json list = Json::array();
  for (auto& v : variants) list.push_back(std::move(v));
  return Json{{"type", "union"}, {"name", std::string(name)}, {"tag", std::string(tag)}, {"variants", std::move(list)}};
}

Json path_text_shape() { return Json{{"type", "string"}, {"path", true}}; }

namespace detail {

Json type_shape(std::string_view type) { return Json{{"type", std::string(type)}}; }

Json ref_shape(std::string_view name) { return Json{{"type", "ref"}, {"name", std::string(name)}}; }

Json items_shape(std::string_view type, std::string_view key, Json inner) {
  Json out = type_shape(type);
  out[std::string(key)] = std::move(inner);
  return out;
}

// Reads exactly `count` entries and copies their text, so the caller's array may be a local.
Json enum_shape(std::string_view name, const std::string_view* values, std::size_t count) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(std::string(values[i]));
  return Json{{"type", "enum"}, {"name", std::string(name)}, {"values", std::move(list)}};
}

Json record_of(std::string_view name, Json fields) {
  return Json{{"type", "record"}, {"name", std::string(name)}, {"fields", std::move(fields)}};
}

void add_field(Json& fields, std::string_view key, std::string_view presence, Json type) {
  fields.push_back(field_shape(key, presence, std::move(type)));
}

// Changes the shape in place, keeping its other keys.
void set_nullable(Json& shape) { shape["nullable"] = true; }

}  // namespace detail

}  // namespace paperloom_core::json
