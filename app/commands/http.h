// The command layer's shared HTTP client (one connection pool, 60 s per request).
#pragma once

#include <string>
#include <string_view>

namespace paperloom_core::net {
class Client;
}

namespace paperloom_lib::commands::http {
const paperloom_core::net::Client& client();
// The "charset" parameter of a content type, unquoted; empty when it names none.
std::string charset_of(std::string_view content_type);
}  // namespace paperloom_lib::commands::http
