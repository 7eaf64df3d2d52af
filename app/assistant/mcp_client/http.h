// Namespace paperloom_lib::commands::mcp_client, the path its callers name; it lives in app/assistant/mcp_client/.
// The MCP client over streamable HTTP: JSON-RPC messages POSTed to one endpoint,
// each answer a JSON body or a stream of server-sent events read as it arrives.
// One HttpConnection is one session with one outside server; several requests
// may run on it at once. Every call blocks its thread (the blocking pool's).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/read.h"
#include "core/net/http.h"

namespace paperloom_lib::commands::mcp_client {

using paperloom_core::json::Json;

inline constexpr std::string_view kClientProtocolVersion = "2025-03-26";
// The largest single event of a stream; a server that sends more is not followed.
inline constexpr std::size_t kMaxEventBytes = 16u << 20;

// {"capabilities": {}, "clientInfo": {"name": "Orvanta", "version": ...}, "protocolVersion": ...}
Json initialize_params(std::string_view version);
// The "result" of one answer, or the text of its error.
std::expected<Json, std::string> rpc_result(const Json& answer);

struct Drained {
  std::vector<std::string> events;
  std::string rest;
};
// The data of the events complete at the front of an event-stream buffer, and what is left.
Drained drain_sse_events(std::string_view buffer);

// Whether a URL's host is this computer (localhost, 127.x.x.x, [::1]).
bool url_is_loopback(std::string_view url);
// The refusal of a plain-http address elsewhere than this computer while a token
// would travel with it, in clear text on the network; nothing when it may be used.
std::optional<std::string> clear_text_token_refusal(std::string_view url, bool has_token);

namespace http {

struct Refused {};  // HTTP 401 or 403
using HttpRpcError = std::variant<Refused, std::string>;
std::string error_text(const HttpRpcError& e);  // "" for Refused

// A client for MCP sessions: connect limit 15 s, no overall limit.
paperloom_core::net::Client client();

class HttpConnection {
 public:
  HttpConnection(std::string url, std::optional<std::string> bearer_token, paperloom_core::net::Client http_client,
                 std::string version);

  paperloom_core::net::Request build(const Json& body) const;
  std::expected<Json, HttpRpcError> request(std::string_view method, Json params, std::chrono::milliseconds limit);
  std::expected<void, std::string> notify(std::string_view method);
  std::expected<void, HttpRpcError> initialize(std::chrono::milliseconds limit);

  std::optional<std::string> session_id() const;
  const std::string& url() const { return url_; }

 private:
  std::expected<Json, HttpRpcError> exchange(const Json& message, std::uint64_t id, std::string_view method,
                                             std::chrono::milliseconds limit);

  std::string url_;
  std::optional<std::string> bearer_token_;
  paperloom_core::net::Client http_client_;
  std::string version_;
  mutable std::mutex session_mu_;
  std::optional<std::string> session_id_;
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace http
}  // namespace paperloom_lib::commands::mcp_client
