// The backend session: the bearer token and site address the front end hands over
// after sign-in, and what git needs from them to reach the backend's repositories
// (an authorization header for the site, and for pushes a rewrite to the local
// push relay with the relay's access header). The token is never logged and
// leaves this module only inside the authorization pair and current_session.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace paperloom_core::account::session {

struct Session {
  std::optional<std::string> token;     // trimmed, never empty
  std::optional<std::string> site_url;  // trimmed, no trailing "/", never empty
};

// Both fields replaced at once. A blank or null value clears its field; so does a
// site address that is neither https nor a loopback address, since the token
// would otherwise travel in the clear.
void store_session(const std::optional<std::string>& token, const std::optional<std::string>& site_url);
// A copy when both fields are set.
std::optional<Session> current_session();

struct ConfigPair {
  std::string key, value;
  bool operator==(const ConfigPair&) const = default;
};

std::optional<ConfigPair> git_auth_config();
// The pairs for one git command, given git's arguments without leading pairs.
std::vector<ConfigPair> git_config_for(const std::vector<std::string>& args);
std::optional<std::pair<std::string, std::string>> host_and_path(std::string_view url);
bool is_backend_url(std::string_view url);
// git's output with the relay's loopback address shown as the backend's.
std::string hide_push_relay(std::string text);

// The push relay's address and access value, set once when it listens.
struct RelayEndpoint {
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string secret;
};
// False when an endpoint was set already (it is never replaced).
bool set_relay_endpoint(RelayEndpoint endpoint);
std::optional<RelayEndpoint> relay_endpoint();

// https, or http to a loopback address.
bool is_safe_site_url(std::string_view url);

}  // namespace paperloom_core::account::session
