// Identifiers in lower-case hyphenated form (36 characters).
#pragma once

#include <string>
#include <string_view>

namespace paperloom_core::text {

// A random UUID version 4.
std::string new_uuid_v4();
// The name-based UUID version 5 (SHA-1) of `name` in the URL namespace, the same on every machine.
std::string uuid_v5_url(std::string_view name);

}  // namespace paperloom_core::text
