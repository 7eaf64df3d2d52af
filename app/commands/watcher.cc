// The front end's watches of library roots (see app/watcher/watcher.h).
#include "app/watcher/watcher.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::watcher {

namespace {

struct WorkspaceWatchArgs {
  std::string root;
};

// A failed start passes the watcher's own error on to the page. On success the answer is the watch
// id, which the page has to keep: it is what workspace_unwatch takes.
Result<Json> workspace_watch(CommandContext& ctx, const WorkspaceWatchArgs& args) {
  auto id = paperloom_lib::watcher::start_watch(args.root, ctx.events);
  if (!id) return std::unexpected(std::move(id.error()));
  return Json(*id);
}

struct WorkspaceUnwatchArgs {
  std::uint64_t id = 0;
};

// Answers null whatever the id was, so the page learns nothing about whether a watch was stopped.
Result<Json> workspace_unwatch(CommandContext&, const WorkspaceUnwatchArgs& args) {
  paperloom_lib::watcher::stop_watch(args.id);
  return Json(nullptr);
}

}  // namespace

}  // namespace paperloom_lib::commands::watcher

// The page writes rootPath where the member is root.
PL_ARGS_RECORD(paperloom_lib::commands::watcher::WorkspaceWatchArgs, field("rootPath", &T::root));
PL_ARGS_RECORD(paperloom_lib::commands::watcher::WorkspaceUnwatchArgs, field("id", &T::id));

namespace paperloom_lib::commands::watcher {

std::span<const CommandSpec> table() {
  // Static because the returned span only points at the array, which must outlive the call.
  static const CommandSpec t[] = {
      {"workspace_watch", Mode::Async, command<&workspace_watch>},
      {"workspace_unwatch", Mode::Async, command<&workspace_unwatch>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::watcher
