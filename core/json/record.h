// Declaring a record's field table in one line, for the headers and files that
// describe records (core/json/read.h has the rules).
#pragma once

#include <string_view>
#include <tuple>

#include "core/json/read.h"

namespace paperloom_core::json {

namespace detail {
constexpr std::string_view last_name(std::string_view qualified) {
  const auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}
}  // namespace detail

}  // namespace paperloom_core::json

// The field table of a record named after its type, written at the global scope
// after the type:
//   PL_JSON_RECORD(paperloom_lib::universe::stats::UniverseStats, field("total_bytes", &T::total_bytes));
#define PL_JSON_RECORD(Type, ...)                                                               \
  template <>                                                                                   \
  struct paperloom_core::json::Record<Type> {                                                   \
    using T = Type;                                                                             \
    static constexpr std::string_view name = ::paperloom_core::json::detail::last_name(#Type);  \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);                                \
  }
