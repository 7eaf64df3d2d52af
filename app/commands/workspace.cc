// The workspace commands: a window subscribes to a library root's workspace
// state, changes it through actions and unsubscribes (see app/workspace/state.h).
#include "app/workspace/state.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::workspace {

namespace ws = paperloom_lib::workspace;

namespace {

Result<Json> workspace_subscribe(CommandContext& ctx, const Json& args) {
  auto root = arg<std::string>(args, "workspace_subscribe", "rootPath");
  if (!root) return std::unexpected(std::move(root.error()));
  ws::state::start_subscribe_boot(ctx.host, *root);
  auto handle = ws::state::handle_for_root(ctx.host, *root);
  auto state = handle.subscribe(ctx.webview_label, *root);
  if (!state) return std::unexpected(std::move(state.error()));
  return ws::actions::to_json(*state);
}

Result<Json> workspace_mutate(CommandContext& ctx, const Json& args) {
  auto root = arg<std::string>(args, "workspace_mutate", "rootPath");
  if (!root) return std::unexpected(std::move(root.error()));
  if (!args.contains("action")) return std::unexpected(missing_arg("workspace_mutate", "action"));
  // The action is read before any owner is looked up or started.
  auto action = ws::actions::read_action(args["action"]);
  if (!action) return std::unexpected(bad_arg("workspace_mutate", "action", action.error()));
  auto state = ws::state::handle_for_root(ctx.host, *root).mutate(std::move(*action));
  if (!state) return std::unexpected(std::move(state.error()));
  return ws::actions::to_json(*state);
}

Result<Json> workspace_unsubscribe(CommandContext& ctx, const Json& args) {
  auto root = arg<std::string>(args, "workspace_unsubscribe", "rootPath");
  if (!root) return std::unexpected(std::move(root.error()));
  ws::state::handle_for_root(ctx.host, *root).unsubscribe(ctx.webview_label);
  return Json(nullptr);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"workspace_mutate", Mode::Async, command<&workspace_mutate>},
      {"workspace_subscribe", Mode::Async, command<&workspace_subscribe>},
      {"workspace_unsubscribe", Mode::Async, command<&workspace_unsubscribe>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::workspace
