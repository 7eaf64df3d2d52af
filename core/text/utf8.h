#pragma once

#include <string>
#include <string_view>

namespace paperloom_core::text {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace paperloom_core::text
