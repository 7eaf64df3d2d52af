// Namespace paperloom_lib::commands::mcp_server, the path its callers name; it lives in app/mcp/.
// The answer forms of the program's loopback MCP servers (JSON-RPC 2.0, one
// message per POST): the success and error envelopes, the fixed "initialize"
// result, one catalog tool as MCP describes it, and a tool call's result.
// Every body is compact JSON with the members of each object in byte order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/servers/http.h"
#include "core/json/record.h"

namespace paperloom_lib::commands::mcp_server {

using paperloom_core::json::Json;

// One tool of the local server's catalog, as the front end hands it over.
struct McpToolMeta {
  std::string name;
  std::string description;
  Json input_schema;
  bool write = false;  // changes the user's data: the front end asks before running it
  bool operator==(const McpToolMeta&) const = default;
};

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// 200, application/json, {"id","jsonrpc","result"}.
servers::Response rpc_ok(Json id, Json result);
// 200 as well: a JSON-RPC error travels in a successful HTTP answer.
servers::Response rpc_error(Json id, std::int32_t code, std::string_view message);
// rpc_ok with {"content": [{"type": "text", "text": text}], "isError": is_error}.
servers::Response tool_result(Json id, bool is_error, std::string_view text);
Json tool_to_mcp(const McpToolMeta& tool);
// `version` is the application's own version text.
Json initialize_result(std::string_view version);

// ---- request side, shared by both loopback servers ---------------------------------

// The token after "Bearer " or "bearer " of a visible Authorization header, or nothing.
std::optional<std::string> presented_bearer(const servers::Request& request);
// Equal length and equal bytes, every byte pair compared (no early exit on a difference).
bool same_token(std::string_view presented, std::string_view stored);
// A fresh version-4 UUID from the system's random source as 32 lower-case hex digits.
std::string new_token();

// One POST body taken apart as a JSON-RPC message.
struct RpcMessage {
  std::string method;       // empty when absent or not a string
  std::optional<Json> id;   // present (null included) for a request
  Json params;              // null when absent
};
// Parses a body: the parse (-32700) or batch (-32600) refusal as an answer, else the message.
std::variant<RpcMessage, servers::Response> read_message(const std::string& body);

}  // namespace paperloom_lib::commands::mcp_server

PL_JSON_RECORD(paperloom_lib::commands::mcp_server::McpToolMeta, field("name", &T::name),
               field("description", &T::description), field("inputSchema", &T::input_schema),
               field("write", &T::write));
