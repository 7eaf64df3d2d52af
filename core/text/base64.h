// Standard base64 (RFC 4648 alphabet with "+" and "/", padded with "=").
#pragma once

#include <string>
#include <string_view>

namespace paperloom_core::text {

std::string base64_encode(std::string_view bytes);

}  // namespace paperloom_core::text
