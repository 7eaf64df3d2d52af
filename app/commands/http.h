// The command layer's shared HTTP client (one connection pool, 60 s per request).
#pragma once

namespace paperloom_core::net {
class Client;
}

namespace paperloom_lib::commands::http {
const paperloom_core::net::Client& client();
}  // namespace paperloom_lib::commands::http
