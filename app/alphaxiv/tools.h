// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
// Calls of alphaXiv's MCP tools: one cached session per bearer token, a token
// refreshed before it expires, and one forced refresh and retry when the
// service refuses it. The other alphaXiv operations reach the service only
// through `call_text` and `call_json`. Everything blocks its thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/alphaxiv/state.h"

namespace paperloom_lib::commands::alphaxiv {

using ConnectionError = mcp_client::http::HttpRpcError;  // the refusal, or a message

std::expected<std::shared_ptr<mcp_client::http::HttpConnection>, ConnectionError> connection();
Result<Json> call_tool(std::string_view tool, Json arguments);
Result<std::string> call_text(std::string_view tool, Json arguments);
Result<Json> call_json(std::string_view tool, Json arguments);
// The text items of a tool result joined by line feeds; the text as a failure
// when the result is flagged as an error.
Result<std::string> result_text(const Json& result);

// The service's tools, cached for an hour.
Result<std::vector<mcp_client::McpClientTool>> list_tools();
// `call_tool` for the front end, dropping the feeds the tool may have changed.
Result<Json> call_for_page(std::string_view tool, Json arguments);

}  // namespace paperloom_lib::commands::alphaxiv
