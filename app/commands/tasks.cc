// The front end's view of the background task registry.
#include "app/commands/args.h"
#include "core/tasks.h"

namespace paperloom_lib::commands::tasks {

namespace {

Result<std::vector<paperloom_core::tasks::TaskSnapshot>> task_list(CommandContext&, const NoArgs&) {
  // A picture of the moment: a task listed here may have finished by the time the page acts on it,
  // and task_cancel then answers false.
  return paperloom_core::tasks::snapshots();
}

struct TaskCancelArgs {
  std::string id;
};

// True means that the request was recorded for a task still running, not that the task has
// stopped; a finished or unknown id gives false.
Result<bool> task_cancel(CommandContext&, const TaskCancelArgs& args) { return paperloom_core::tasks::cancel(args.id); }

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
