// The front end's watches of library roots (see app/watcher/watcher.h).
#include "app/watcher/watcher.h"

#include "app/commands/args.h"

namespace paperloom_lib::commands::watcher {

namespace {

Result<Json> workspace_watch(CommandContext& ctx, const Json& args) {
  auto root = arg<std::string>(args, "workspace_watch", "rootPath");
  if (!root) return std::unexpected(std::move(root.error()));
  auto id = paperloom_lib::watcher::start_watch(*root, ctx.events);
  if (!id) return std::unexpected(std::move(id.error()));
  return Json(*id);
}

Result<Json> workspace_unwatch(CommandContext&, const Json& args) {
  auto id = arg<std::uint64_t>(args, "workspace_unwatch", "id");
  if (!id) return std::unexpected(std::move(id.error()));
  paperloom_lib::watcher::stop_watch(*id);
  return Json(nullptr);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"workspace_watch", Mode::Async, command<&workspace_watch>},
      {"workspace_unwatch", Mode::Async, command<&workspace_unwatch>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::watcher
