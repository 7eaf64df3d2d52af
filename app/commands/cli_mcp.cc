// The page's answer to a tool call that an agent command-line tool made through
// the agent tool server.
#include "app/assistant/cli_mcp/server.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::cli_mcp {
namespace {

struct ToolResultArgs {
  std::string id;
  bool ok = false;
  std::string payload;
};

Result<std::nullptr_t> cmd_ai_chat_tool_result(CommandContext&, const ToolResultArgs& a) {
  ai_chat_tool_result(a.id, a.ok, a.payload);
  return nullptr;
}

}  // namespace
}  // namespace paperloom_lib::commands::cli_mcp

PL_ARGS_RECORD(paperloom_lib::commands::cli_mcp::ToolResultArgs, field("id", &T::id), field("ok", &T::ok),
               field("payload", &T::payload));

namespace paperloom_lib::commands::cli_mcp {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"ai_chat_tool_result", Mode::Sync, command<&cmd_ai_chat_tool_result>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::cli_mcp
