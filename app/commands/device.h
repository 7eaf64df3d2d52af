// The name this computer goes by, tidied so that the same machine reads the same
// whatever its resolver appends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace paperloom_lib::commands::device {

// Trims blanks, drops trailing dots and one ".local" or ".localdomain" ending;
// nothing is left for an empty name or "localhost" (in any case), since such a
// name tells no two computers apart.
std::optional<std::string> tidy_host_name(std::string_view raw);

}  // namespace paperloom_lib::commands::device
