// The MCP client's commands: connect to an outside MCP server (a program run
// over standard I/O, or a service over HTTP) and list its tools, call one, and
// disconnect.
#include "app/assistant/mcp_client/desktop.h"

#include "app/commands/args.h"
#include "app/process/config.h"

namespace paperloom_lib::commands::mcp_client {
namespace {

struct ConnectArgs {
  McpClientConfig config;
};

Result<std::vector<McpClientTool>> mcp_client_connect(CommandContext& ctx, const ConnectArgs& a) {
  auto tools = desktop::connect(a.config, ctx.config ? ctx.config->version : std::string());
  if (!tools) return std::unexpected(Error::msg(std::move(tools.error())));
  return std::move(*tools);
}

struct McpClientCallArgs {
  std::string server_id;
  std::string tool;
  Json args;
};
struct CallArgs {
  McpClientCallArgs call;
};
struct CallAnswer {
  Json result;
};

Result<CallAnswer> mcp_client_call(CommandContext&, const CallArgs& a) {
  auto r = desktop::call(a.call.server_id, a.call.tool, a.call.args);
  if (!r) return std::unexpected(Error::msg(std::move(r.error())));
  return CallAnswer{std::move(*r)};
}

struct DisconnectArgs {
  std::string server_id;
};

Result<std::nullptr_t> mcp_client_disconnect(CommandContext&, const DisconnectArgs& a) {
  desktop::disconnect(a.server_id);
  return nullptr;
}

}  // namespace
}  // namespace paperloom_lib::commands::mcp_client

PL_ARGS_RECORD(paperloom_lib::commands::mcp_client::ConnectArgs, field("config", &T::config));
PL_ARGS_RECORD(paperloom_lib::commands::mcp_client::McpClientCallArgs, field("serverId", &T::server_id),
               field("tool", &T::tool), field("args", &T::args));
PL_ARGS_RECORD(paperloom_lib::commands::mcp_client::CallArgs, field("call", &T::call));
PL_ANSWER_RECORD(paperloom_lib::commands::mcp_client::CallAnswer, field("result", &T::result));
PL_ARGS_RECORD(paperloom_lib::commands::mcp_client::DisconnectArgs, field("serverId", &T::server_id));

namespace paperloom_lib::commands::mcp_client {

// Each waits on an outside server (a tool call up to five minutes): off the runtime's few threads.
std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"mcp_client_call", Mode::Blocking, command<&mcp_client_call>},
      {"mcp_client_connect", Mode::Blocking, command<&mcp_client_connect>},
      {"mcp_client_disconnect", Mode::Blocking, command<&mcp_client_disconnect>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::mcp_client
