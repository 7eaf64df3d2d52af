// The MCP client's side: a server's event stream cut into events, each answer
// read for its result or error, and a tool list's tools.
#include "app/assistant/mcp_client/desktop.h"
#include "app/assistant/mcp_client/http.h"
#include "core/json/read.h"
#include "core/text/utf8.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mcp = paperloom_lib::commands::mcp_client;
  namespace pj = paperloom_core::json;
  const auto text = paperloom_fuzz::bytes(data, size);
  auto drained = mcp::drain_sse_events(text);
  drained.events.emplace_back(text);  // a plain JSON answer, as a POST may give
  for (const auto& event : drained.events) {
    auto answer = pj::parse_value(paperloom_core::text::to_valid_utf8(event), pj::ParseOptions{pj::Duplicates::LastWins});
    if (!answer) continue;
    auto result = mcp::rpc_result(*answer);
    if (!result || !result->is_object()) continue;
    if (auto tools = result->find("tools"); tools != result->end() && tools->is_array()) {
      for (const auto& t : *tools) {
        if (auto tool = mcp::read_tool(t)) (void)pj::dump_compact(pj::write(*tool));
      }
    }
  }
  return 0;
}
