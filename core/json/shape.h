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
// "path": true marks a text that names a file or a folder on this computer
// (`path_text_shape`): the table of the commands that take a path must list it.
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
// (Compiled once, in shape.cc: building JSON from initializer lists is heavy code,
// and every record's description would repeat it.)
Json field_shape(std::string_view key, std::string_view presence, Json type);
Json record_shape(std::string_view name, std::vector<Json> fields);
// The record `record` as one variant of a union told apart by `tag`: the tag first,
// with its one value.
Json tagged_variant(std::string_view tag, std::string_view value, Json record);
Json union_shape(std::string_view name, std::string_view tag, std::vector<Json> variants);
// A text that names a file or a folder on this computer: {"type": "string", "path": true}.
Json path_text_shape();

namespace detail {
Json type_shape(std::string_view type);                 // {"type": T}
Json ref_shape(std::string_view name);                  // {"type": "ref", "name": N}
Json items_shape(std::string_view type, std::string_view key, Json inner);  // {"type": T, K: inner}
Json enum_shape(std::string_view name, const std::string_view* values, std::size_t count);
Json record_of(std::string_view name, Json fields);     // {"type": "record", "name": N, "fields": F}
void add_field(Json& fields, std::string_view key, std::string_view presence, Json type);
void set_nullable(Json& shape);
}  // namespace detail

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
  if (describing<T>()) return ref_shape(Record<T>::name);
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
              add_field(fields, f.key, presence, std::move(type));
            }(),
            ...);
      },
      Record<T>::fields);
  return record_of(Record<T>::name, std::move(fields));
}

template <class T, bool Written>
Json shape_of() {
  if constexpr (is_optional<T>::value) {
    Json s = shape_of<typename T::value_type, Written>();
    set_nullable(s);
    return s;
  } else if constexpr (Written && std::is_same_v<T, std::nullptr_t>) {
    return type_shape("null");
  } else if constexpr (Written && requires { ValueWriter<T>::shape(); }) {
    return ValueWriter<T>::shape();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return type_shape("string");
  } else if constexpr (std::is_same_v<T, bool>) {
    return type_shape("boolean");
  } else if constexpr (std::is_integral_v<T>) {
    return type_shape("integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    return type_shape("number");
  } else if constexpr (shape_vector<T>::value) {
    return items_shape("array", "items", shape_of<typename shape_vector<T>::element, Written>());
  } else if constexpr (is_string_map<T>::value) {
    return items_shape("map", "values", shape_of<typename is_string_map<T>::element, Written>());
  } else if constexpr (is_variants<T>::value) {
    constexpr auto& values = Variants<T>::values;
    std::array<std::string_view, values.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = values[i].first;
    return enum_shape(Variants<T>::name, names.data(), names.size());
  } else if constexpr (is_record<T>::value) {
    return record_shape<T, Written>();
  } else if constexpr (requires { ValueReader<T>::shape(); }) {
    return ValueReader<T>::shape();
  } else {
    return type_shape("json");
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
