// Where the account service's bearer token may go: an https address, or plain
// http on this machine's loopback interface (local stand-ins). Any other
// address is refused before anything is sent.
#pragma once

#include <string_view>

namespace paperloom_lib::account::site_guard {

bool may_carry_token(std::string_view url);

}  // namespace paperloom_lib::account::site_guard
