// The workspace commands: a window subscribes to a library root's workspace
// state, changes it through actions and unsubscribes (see app/workspace/state.h);
// the front end watches library roots for changes on disk (app/watcher/watcher.h).
#include "app/watcher/watcher.h"
#include "app/workspace/actions_json.h"
#include "app/workspace/state.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::workspace {

namespace ws = paperloom_lib::workspace;

namespace {

struct WorkspaceSubscribeArgs {
  std::string root;
};

Result<ws::actions::RootStateDTO> workspace_subscribe(CommandContext& ctx, const WorkspaceSubscribeArgs& args) {
  ws::state::start_subscribe_boot(ctx.host, args.root);
  return ws::state::handle_for_root(ctx.host, args.root).subscribe(ctx.webview_label, args.root);
}

struct WorkspaceMutateArgs {
  std::string root;
  paperloom_core::json::ReadByHand<ws::actions::ActionShape> action;  // read by the actions module, with its own texts
};

Result<ws::actions::RootStateDTO> workspace_mutate(CommandContext& ctx, const WorkspaceMutateArgs& args) {
  // The action is read before any owner is looked up or started.
  auto action = ws::actions::read_action(args.action.value);
  if (!action) return std::unexpected(bad_arg(ctx.command, "action", action.error().display()));
  return ws::state::handle_for_root(ctx.host, args.root).mutate(std::move(*action));
}

struct WorkspaceUnsubscribeArgs {
  std::string root;
};

Result<std::nullptr_t> workspace_unsubscribe(CommandContext& ctx, const WorkspaceUnsubscribeArgs& args) {
  // Only a running owner has subscribers; starting one here would make the
  // folder a library just to say goodbye to it.
  if (auto handle = ws::state::try_handle_for_root(args.root)) handle->unsubscribe(ctx.webview_label);
  return nullptr;
}

struct WorkspaceWatchArgs {
  std::string root;
};

Result<std::uint64_t> workspace_watch(CommandContext& ctx, const WorkspaceWatchArgs& args) {
  return paperloom_lib::watcher::start_watch(args.root, ctx.events);
}

struct WorkspaceUnwatchArgs {
  std::uint64_t id = 0;
};

Result<std::nullptr_t> workspace_unwatch(CommandContext&, const WorkspaceUnwatchArgs& args) {
  paperloom_lib::watcher::stop_watch(args.id);
  return nullptr;
}

}  // namespace

}  // namespace paperloom_lib::commands::workspace

PL_ARGS_RECORD(paperloom_lib::commands::workspace::WorkspaceSubscribeArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::workspace::WorkspaceMutateArgs, field("rootPath", &T::root), field("action", &T::action));
PL_ARGS_RECORD(paperloom_lib::commands::workspace::WorkspaceUnsubscribeArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::workspace::WorkspaceWatchArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::workspace::WorkspaceUnwatchArgs, field("id", &T::id));

namespace paperloom_lib::commands::workspace {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"workspace_mutate", Mode::Async, command<&workspace_mutate>},
      {"workspace_subscribe", Mode::Async, command<&workspace_subscribe>},
      {"workspace_unsubscribe", Mode::Async, command<&workspace_unsubscribe>},
      {"workspace_watch", Mode::Async, command<&workspace_watch>},
      {"workspace_unwatch", Mode::Async, command<&workspace_unwatch>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::workspace
