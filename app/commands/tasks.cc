// The front end's view of the background task registry.
#include "app/commands/args.h"
#include "core/tasks.h"

namespace paperloom_lib::commands::tasks {

namespace {

Result<Json> task_list(CommandContext&, const NoArgs&) { return paperloom_core::tasks::list(); }

struct TaskCancelArgs {
  std::string id;
};

Result<Json> task_cancel(CommandContext&, const TaskCancelArgs& args) {
  return Json(paperloom_core::tasks::cancel(args.id));
}

}  // namespace

}  // namespace paperloom_lib::commands::tasks

PL_ARGS_RECORD(paperloom_lib::commands::tasks::TaskCancelArgs, field("id", &T::id));

namespace paperloom_lib::commands::tasks {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"task_list", Mode::Async, command<&task_list>},
      {"task_cancel", Mode::Async, command<&task_cancel>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::tasks
