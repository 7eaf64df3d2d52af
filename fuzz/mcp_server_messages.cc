// The MCP server's side: a POST body taken apart as a JSON-RPC message, and the
// answers made of it (a refusal's text, an echoed id).
#include "app/mcp/messages.h"
#include "core/json/output.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mcp = paperloom_lib::commands::mcp_server;
  auto read = mcp::read_message(std::string(paperloom_fuzz::bytes(data, size)));
  if (auto* m = std::get_if<mcp::RpcMessage>(&read)) {
    if (m->id) {
      (void)mcp::rpc_ok(*m->id, m->params);
      (void)mcp::rpc_error(*m->id, -32601, "Method not found: " + m->method);
    }
    (void)paperloom_core::json::dump_compact(m->params);
  }
  return 0;
}
