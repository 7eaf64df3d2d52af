// The front end's view of the background task registry.
#include "app/commands/args.h"
#include "core/tasks.h"

namespace paperloom_lib::commands::tasks {

namespace {

Result<Json> task_list(CommandContext&, const Json&) { return paperloom_core::tasks::list(); }

Result<Json> task_cancel(CommandContext&, const Json& args) {
  auto id = arg<std::string>(args, "task_cancel", "id");
  if (!id) return std::unexpected(std::move(id.error()));
  return Json(paperloom_core::tasks::cancel(*id));
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"task_list", Mode::Async, command<&task_list>},
      {"task_cancel", Mode::Async, command<&task_cancel>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::tasks
