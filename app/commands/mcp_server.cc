// The local MCP server's commands: start, stop and state, the bearer token for
// the clients' configuration, the catalog the front end publishes, and the front
// end's answers to tool calls.
#include "app/mcp/server.h"

#include "app/commands/args.h"
#include "app/shell/host.h"
#include "app/state.h"
#include "app/process/config.h"

namespace paperloom_lib::commands::mcp_server {
namespace {

// The command handlers below call this first, so a context without state or without a server ends
// in an error answer and not in a null dereference. The pointer is borrowed: the state keeps
// owning the server.
Result<McpServer*> server_of(const CommandContext& ctx) {
  if (!ctx.state || !ctx.state->mcp) return std::unexpected(Error::msg("the MCP server is not available in this process"));
  return ctx.state->mcp.get();
}

// Tool calls go to the page labelled "main"; without one the call cannot be run.
EmitToMain emit_via(shell::ShellHost* host) {
  // Both checks run at each tool call and not when the closure is built, so a main window closed
  // after the start turns into an error for that call. The closure holds the bare host pointer, so
  // the host must outlive it.
  return [host](const Json& payload) -> Status {
    if (!host) return std::unexpected(Error::msg("no desktop"));
    if (!host->window("main")) return std::unexpected(Error::msg("no window labelled main"));
    return host->emit_to("main", "mcp:tool-call", payload);
  };
}

Result<std::uint16_t> mcp_start(CommandContext& ctx, const NoArgs&) {
  PL_ASSIGN_OR_RETURN(McpServer * server, server_of(ctx));
  // Without a loaded configuration the server is started with an empty version string.
  return start(*server, ctx.paths, emit_via(ctx.host), ctx.config ? ctx.config->version : std::string());
}

Result<std::nullptr_t> mcp_stop(CommandContext& ctx, const NoArgs&) {
  PL_ASSIGN_OR_RETURN(McpServer * server, server_of(ctx));
  stop(*server);
  return nullptr;
}

Result<bool> mcp_is_running(CommandContext& ctx, const NoArgs&) {
  PL_ASSIGN_OR_RETURN(McpServer * server, server_of(ctx));
  return is_running(*server);
}

// What the settings show as the address while the server is off, too.
Result<std::optional<std::uint16_t>> mcp_port(CommandContext& ctx, const NoArgs&) {
  PL_ASSIGN_OR_RETURN(McpServer * server, server_of(ctx));
  return port_in_force(*server);
}

Result<std::string> mcp_get_token(CommandContext& ctx, const NoArgs&) {
  PL_ASSIGN_OR_RETURN(McpServer * server, server_of(ctx));
  return token_in_force(*server, ctx.paths);
}

Result<std::string> mcp_regenerate_token(CommandContext& ctx, const NoArgs&) {
  PL_ASSIGN_OR_RETURN(McpServer * server, server_of(ctx));
  return regenerate_token(*server);
}

struct SetCatalogArgs {
  std::vector<McpToolMeta> catalog;
};

Result<std::nullptr_t> mcp_set_catalog(CommandContext& ctx, const SetCatalogArgs& args) {
  PL_ASSIGN_OR_RETURN(McpServer * server, server_of(ctx));
  set_catalog(*server, args.catalog);
  return nullptr;
}

struct DeliverArgs {
  std::string id;
  bool ok = false;
  std::string payload;
};

// The way back for a call that emit_via sent out as "mcp:tool-call": the front end answers with an
// id, a success flag and the payload as text. The only error this handler itself reports is a
// missing server; otherwise it answers null.
Result<std::nullptr_t> mcp_deliver_result(CommandContext& ctx, const DeliverArgs& args) {
  PL_ASSIGN_OR_RETURN(McpServer * server, server_of(ctx));
  deliver_result(*server, args.id, args.ok, args.payload);
  return nullptr;
}

}  // namespace
}  // namespace paperloom_lib::commands::mcp_server

PL_ARGS_RECORD(paperloom_lib::commands::mcp_server::SetCatalogArgs, field("catalog", &T::catalog));
PL_ARGS_RECORD(paperloom_lib::commands::mcp_server::DeliverArgs, field("id", &T::id), field("ok", &T::ok),
               field("payload", &T::payload));

namespace paperloom_lib::commands::mcp_server {

std::span<const CommandSpec> table() {
  // The array is static because the returned span only points at it; a plain local would be gone
  // when the caller reads it. Entries marked Async are wrapped in blocking_command and Sync ones
  // in command, so a change of mode means changing the wrapper as well.
  static const CommandSpec t[] = {
      {"mcp_deliver_result", Mode::Sync, command<&mcp_deliver_result>},
      {"mcp_get_token", Mode::Async, blocking_command<&mcp_get_token>},
      {"mcp_is_running", Mode::Sync, command<&mcp_is_running>},
      {"mcp_port", Mode::Sync, command<&mcp_port>},
      {"mcp_regenerate_token", Mode::Async, blocking_command<&mcp_regenerate_token>},
      {"mcp_set_catalog", Mode::Sync, command<&mcp_set_catalog>},
      {"mcp_start", Mode::Async, blocking_command<&mcp_start>},
      {"mcp_stop", Mode::Sync, command<&mcp_stop>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::mcp_server
