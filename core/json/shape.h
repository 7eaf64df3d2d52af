// The JSON shape of a type the typed reader reads, as a JSON description, so a
// tool can tell another program (the front end's bridge) what a value looks like:
//
//   {"type": "string"} | {"type": "boolean"} | {"type": "integer"} | {"type": "number"}
//   {"type": "array", "items": S}      {"type": "map", "values": S}
//   {"type": "enum", "name": N, "values": ["a", ...]}
//   {"type": "record", "name": N, "fields": [{"key": K, "presence": P, "type": S}, ...]}
//   {"type": "ref", "name": N}         the record N that encloses this value (recursion)
//   {"type": "union", "name": N, "tag": K, "variants": [record, ...]}
//                                      an object told apart by its key K: each variant is
//                                      a record whose first field is K, required, an enum
//                                      of its one value; made with `union_shape` and
//                                      `tagged_variant`; the bridge names it N
//   {"type": "json"}                   any value (also types with a reader of their own,
//                                      unless the reader gives its `static Json shape()`,
//                                      such as the per-call channel's {"type": "channel"})
//
// "nullable": true is added where null reads as absent (std::optional). Presence is
// "required", "optional" (absent or null: empty) or "defaulted" (absent: default).
//
// `written_shape<T>()` describes what the JSON writer makes of a T instead (an
// answer): every field is "required" except an optional one that the writer leaves
// out when empty (`omit_if_absent`), which is "optional" and never null; an empty
// optional written as null is a required, nullable field. std::nullptr_t is
// {"type": "null"}.
//
// A value that a module reads by hand, for texts of its own, is held as
// `ReadByHand<D>` (taken as it comes, any JSON) and described as D: D's field table
// when D is a record, else D's `static Json shape()`, written with the builders
// below. Only the object form is described where a reader also takes an array.
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/read.h"

namespace paperloom_core::json {

template <class T>
Json shape();
template <class T>
Json written_shape();

// ---- builders, for the shapes of values read by hand ----
inline Json field_shape(std::string_view key, std::string_view presence, Json type) {
  return Json{{"key", std::string(key)}, {"presence", std::string(presence)}, {"type", std::move(type)}};
}

inline Json record_shape(std::string_view name, std::vector<Json> fields) {
  Json list = Json::array();
  for (auto& f : fields) list.push_back(std::move(f));
  return Json{{"type", "record"}, {"name", std::string(name)}, {"fields", std::move(list)}};
}

// The record `record` as one variant of a union told apart by `tag`: the tag first,
// with its one value.
inline Json tagged_variant(std::string_view tag, std::string_view value, Json record) {
  Json fields = Json::array();
  fields.push_back(field_shape(
      tag, "required", Json{{"type", "enum"}, {"name", record["name"]}, {"values", Json::array({std::string(value)})}}));
  for (auto& f : record["fields"]) fields.push_back(std::move(f));
  record["fields"] = std::move(fields);
  return record;
}

inline Json union_shape(std::string_view name, std::string_view tag, std::vector<Json> variants) {
  Json list = Json::array();
  for (auto& v : variants) list.push_back(std::move(v));
  return Json{{"type", "union"}, {"name", std::string(name)}, {"tag", std::string(tag)}, {"variants", std::move(list)}};
}

// A value taken as it comes, for a module that reads it with texts of its own;
// described to the bridge as D (see the top of this file).
template <class D>
struct ReadByHand {
  Json value;
};

template <class D>
struct ValueReader<ReadByHand<D>> {
  static ReadResult<ReadByHand<D>> read(const Json& v, const Ctx&) { return ReadByHand<D>{v}; }
  static std::string expected() { return "any valid JSON value"; }
  static Json shape() {
    if constexpr (requires { D::shape(); }) {
      return D::shape();
    } else {
      return ::paperloom_core::json::shape<D>();
    }
  }
};

namespace detail {

template <class T, bool Written>
Json shape_of();

inline std::string_view presence_name(Presence p) {
  switch (p) {
    case Presence::Required: return "required";
    case Presence::Defaulted: return "defaulted";
    default: return "optional";
  }
}

template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {
  using element = T;
};

template <class T>
struct shape_vector : std::false_type {};
template <class T>
struct shape_vector<std::vector<T>> : std::true_type {
  using element = T;
};

// Set while a record's own fields are described, so that a record holding itself
// (a tree node's children) is described once and referred to by name inside.
template <class T>
bool& describing() {
  thread_local bool on = false;
  return on;
}

template <class T, bool Written>
Json record_shape() {
  if (describing<T>()) return Json{{"type", "ref"}, {"name", std::string(Record<T>::name)}};
  describing<T>() = true;
  struct Done {
    ~Done() { describing<T>() = false; }
  } done;
  Json fields = Json::array();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
              std::string_view presence = presence_name(f.presence);
              Json type;
              if constexpr (Written && is_optional<M>::value) {
                // Left out when empty, so never null; otherwise always there, null when empty.
                presence = f.omit_absent ? "optional" : "required";
                type = f.omit_absent ? shape_of<typename M::value_type, Written>() : shape_of<M, Written>();
              } else {
                if constexpr (Written) presence = "required";
                type = shape_of<M, Written>();
              }
              fields.push_back(Json{{"key", std::string(f.key)},
                                    {"presence", std::string(presence)},
                                    {"type", std::move(type)}});
            }(),
            ...);
      },
      Record<T>::fields);
  return Json{{"type", "record"}, {"name", std::string(Record<T>::name)}, {"fields", std::move(fields)}};
}

template <class T, bool Written>
Json shape_of() {
  if constexpr (is_optional<T>::value) {
    Json s = shape_of<typename T::value_type, Written>();
    s["nullable"] = true;
    return s;
  } else if constexpr (Written && std::is_same_v<T, std::nullptr_t>) {
    return Json{{"type", "null"}};
  } else if constexpr (Written && requires { ValueWriter<T>::shape(); }) {
    return ValueWriter<T>::shape();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json{{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return Json{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json{{"type", "number"}};
  } else if constexpr (shape_vector<T>::value) {
    return Json{{"type", "array"}, {"items", shape_of<typename shape_vector<T>::element, Written>()}};
  } else if constexpr (is_string_map<T>::value) {
    return Json{{"type", "map"}, {"values", shape_of<typename is_string_map<T>::element, Written>()}};
  } else if constexpr (is_variants<T>::value) {
    Json values = Json::array();
    for (const auto& [name, v] : Variants<T>::values) values.push_back(std::string(name));
    return Json{{"type", "enum"}, {"name", std::string(Variants<T>::name)}, {"values", std::move(values)}};
  } else if constexpr (is_record<T>::value) {
    return record_shape<T, Written>();
  } else if constexpr (requires { ValueReader<T>::shape(); }) {
    return ValueReader<T>::shape();
  } else {
    return Json{{"type", "json"}};
  }
}

}  // namespace detail

template <class T>
Json shape() {
  return detail::shape_of<T, false>();
}

template <class T>
Json written_shape() {
  return detail::shape_of<T, true>();
}

}  // namespace paperloom_core::json
