// The program's version, compiled in: what the configuration carries and what
// the program names itself by to the services it talks to.
#pragma once

#include <string_view>

namespace paperloom_lib {

inline constexpr std::string_view kAppVersion = "1.1.117";

}  // namespace paperloom_lib
