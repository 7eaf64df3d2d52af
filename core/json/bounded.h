// JSON written by others (a request body, a service's answer, a line of a
// stream, a file another program wrote) is parsed here and nowhere else.
//
// nlohmann's own parser has no bound on nesting: a text of a few hundred
// kilobytes nested 100,000 deep parses, and then every walk of the value
// (a copy, `dump`, comparing, sorting) recurses once per level until the stack
// ends. This parse stops at the first level past the bound, before any such
// value exists, and says so; the typed reader (read.h) has the same bound.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace paperloom_core::json {

// Arrays and objects may nest this many levels deep, as in the typed reader.
inline constexpr std::size_t kMaxNesting = 127;

// The value, or a message: nlohmann's for a text that is not JSON, and
// "JSON nested more than 127 levels deep" for one nested deeper.
// J is nlohmann::json or nlohmann::ordered_json.
template <class J>
std::expected<J, std::string> parse_outside(std::string_view text, std::size_t max_nesting = kMaxNesting);

// The same for callers that only tell JSON from not-JSON: a refused text gives
// a discarded value, like nlohmann's parse(text, nullptr, false).
template <class J>
J parse_outside_or_discarded(std::string_view text, std::size_t max_nesting = kMaxNesting);

extern template std::expected<nlohmann::json, std::string> parse_outside<nlohmann::json>(std::string_view, std::size_t);
extern template std::expected<nlohmann::ordered_json, std::string> parse_outside<nlohmann::ordered_json>(std::string_view,
                                                                                                       std::size_t);
extern template nlohmann::json parse_outside_or_discarded<nlohmann::json>(std::string_view, std::size_t);
extern template nlohmann::ordered_json parse_outside_or_discarded<nlohmann::ordered_json>(std::string_view, std::size_t);

}  // namespace paperloom_core::json
