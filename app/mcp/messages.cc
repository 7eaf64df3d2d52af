// Namespace paperloom_lib::commands::mcp_server, the path its callers name; it lives in app/mcp/.
#include "app/mcp/messages.h"

#include <openssl/crypto.h>

#include <variant>

#include "app/crypto/random.h"
#include "core/json/output.h"

namespace paperloom_lib::commands::mcp_server {

namespace json = paperloom_core::json;

// The order of the assignments has no effect on the output, because json::sorted arranges the
// members before the body is written.
servers::Response rpc_ok(Json id, Json result) {
  Json body = Json::object();
  body["id"] = std::move(id);
  body["jsonrpc"] = "2.0";
  body["result"] = std::move(result);
  return servers::Response::json(200, json::sorted(body));
}

servers::Response rpc_error(Json id, std::int32_t code, std::string_view message) {
  Json body = Json::object();
  body["error"] = Json{{"code", code}, {"message", std::string(message)}};
  body["id"] = std::move(id);
  body["jsonrpc"] = "2.0";
  return servers::Response::json(200, json::sorted(body));
}

// A failed tool still travels as a JSON-RPC result with isError set; rpc_error is kept for
// requests that never became a tool call.
servers::Response tool_result(Json id, bool is_error, std::string_view text) {
  Json part = Json::object();
  part["text"] = std::string(text);
  part["type"] = "text";
  Json result = Json::object();
  result["content"] = Json::array({std::move(part)});
  result["isError"] = is_error;
  return rpc_ok(std::move(id), std::move(result));
}

Json tool_to_mcp(const McpToolMeta& tool) {
  Json out = Json::object();
  // The hint is the inverse of the flag: a tool with write = true is announced with readOnlyHint
  // false.
  out["annotations"] = Json{{"readOnlyHint", !tool.write}};
  out["description"] = tool.description;
  out["inputSchema"] = tool.input_schema;
  out["name"] = tool.name;
  return out;
}

Json initialize_result(std::string_view version) {
  Json out = Json::object();
  out["capabilities"] = Json{{"tools", Json{{"listChanged", true}}}};
  out["instructions"] =
      "These tools act on the user's currently open research universe in the running desktop app. Read tools run "
      "immediately; write tools prompt the user for approval in-app before running.";
  // The client's requested version plays no part: mcp_post passes no params here, so each client
  // gets the same answer.
  out["protocolVersion"] = std::string(kProtocolVersion);
  out["serverInfo"] = Json{{"name", "orvanta"}, {"version", std::string(version)}};
  return out;
}

std::optional<std::string> presented_bearer(const servers::Request& request) {
  auto value = servers::visible_header(request, "authorization");
  if (!value) return std::nullopt;
  if (!value->starts_with("Bearer ") && !value->starts_with("bearer ")) return std::nullopt;
  // Both accepted prefixes are 7 characters long, so one offset serves for either. "Bearer abc"
  // gives "abc", and "Bearer " alone gives an empty string rather than nothing.
  return std::string(value->substr(7));
}

bool same_token(std::string_view presented, std::string_view stored) {
  if (presented.size() != stored.size()) return false;
  // Two empty values count as equal, so a caller must rule out an empty stored token first, as
  // require_bearer does.
  if (stored.empty()) return true;
  return CRYPTO_memcmp(presented.data(), stored.data(), stored.size()) == 0;
}

std::string new_token() {
  auto bytes = crypto::random_bytes(16);
  // Sets the version nibble to 4 and keeps the low four random bits: 0xab becomes 0x4b.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  // Sets the two top bits to the UUID variant 10 and keeps the other six: 0xff becomes 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::variant<RpcMessage, servers::Response> read_message(const std::string& body) {
  auto parsed = json::parse_value(body, json::ParseOptions{json::Duplicates::LastWins});
  if (!parsed) return rpc_error(nullptr, -32700, "Parse error");
  if (parsed->is_array()) return rpc_error(nullptr, -32600, "Batch requests are not supported");
  RpcMessage m;
  m.params = nullptr;
  // A valid body that is no object, such as 5, yields a message without an id, which mcp_post
  // acknowledges with 202 like a notification.
  if (!parsed->is_object()) return m;
  if (auto it = parsed->find("method"); it != parsed->end() && it->is_string()) m.method = it->get<std::string>();
  // An explicit null id still fills the optional, so such a message is answered as a request,
  // unlike one with no id member.
  if (auto it = parsed->find("id"); it != parsed->end()) m.id = std::move(*it);
  if (auto it = parsed->find("params"); it != parsed->end()) m.params = std::move(*it);
  return m;
}

}  // namespace paperloom_lib::commands::mcp_server
