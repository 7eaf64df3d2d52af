// The JSON shape of a type the typed reader reads, as a JSON description, so a
// tool can tell another program (the front end's bridge) what a value looks like:
//
//   {"type": "string"} | {"type": "boolean"} | {"type": "integer"} | {"type": "number"}
//   {"type": "array", "items": S}      {"type": "map", "values": S}
//   {"type": "enum", "name": N, "values": ["a", ...]}
//   {"type": "record", "name": N, "fields": [{"key": K, "presence": P, "type": S}, ...]}
//   {"type": "json"}                   any value (also types with a reader of their own,
//                                      unless the reader gives its `static Json shape()`,
//                                      such as the per-call channel's {"type": "channel"})
//
// "nullable": true is added where null reads as absent (std::optional). Presence is
// "required", "optional" (absent or null: empty) or "defaulted" (absent: default).
#pragma once

#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json/read.h"

namespace paperloom_core::json {

template <class T>
Json shape();

namespace detail {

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

template <class T>
Json record_shape() {
  Json fields = Json::array();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
              fields.push_back(Json{{"key", std::string(f.key)},
                                    {"presence", std::string(presence_name(f.presence))},
                                    {"type", shape<M>()}});
            }(),
            ...);
      },
      Record<T>::fields);
  return Json{{"type", "record"}, {"name", std::string(Record<T>::name)}, {"fields", std::move(fields)}};
}

}  // namespace detail

template <class T>
Json shape() {
  if constexpr (is_optional<T>::value) {
    Json s = shape<typename T::value_type>();
    s["nullable"] = true;
    return s;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Json{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return Json{{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    return Json{{"type", "integer"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return Json{{"type", "number"}};
  } else if constexpr (detail::shape_vector<T>::value) {
    return Json{{"type", "array"}, {"items", shape<typename detail::shape_vector<T>::element>()}};
  } else if constexpr (detail::is_string_map<T>::value) {
    return Json{{"type", "map"}, {"values", shape<typename detail::is_string_map<T>::element>()}};
  } else if constexpr (is_variants<T>::value) {
    Json values = Json::array();
    for (const auto& [name, v] : Variants<T>::values) values.push_back(std::string(name));
    return Json{{"type", "enum"}, {"name", std::string(Variants<T>::name)}, {"values", std::move(values)}};
  } else if constexpr (is_record<T>::value) {
    return detail::record_shape<T>();
  } else if constexpr (requires { ValueReader<T>::shape(); }) {
    return ValueReader<T>::shape();
  } else {
    return Json{{"type", "json"}};
  }
}

}  // namespace paperloom_core::json
