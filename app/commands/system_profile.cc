// system_profile, app_memory_usage: the machine's profile and this program's
// memory for the feedback (app/diagnostics/system_profile.h).
#include "app/diagnostics/system_profile.h"

#include <unistd.h>

#include "app/commands/args.h"
#include "app/commands/blocking.h"

// Sets the keys of the answer, such as totalMemoryBytes for total_memory_bytes; the page depends
// on these spellings.
PL_ANSWER_RECORD(paperloom_lib::commands::system_profile::SystemProfile, field("os", &T::os),
                 field("osVersion", &T::os_version), field("arch", &T::arch),
                 field("totalMemoryBytes", &T::total_memory_bytes));

namespace paperloom_lib::commands::system_profile {

namespace {

Result<SystemProfile> system_profile_cmd(CommandContext&, const NoArgs&) { return read_profile(); }

// An empty optional is still a successful answer: it says that no figure could be had, which the
// page must tell apart from an error.
Result<std::optional<std::uint64_t>> app_memory_usage(CommandContext&, const NoArgs&) {
  // Starting from this process's own id brings in its child processes too, so the figure can be
  // larger than that of the main process alone.
  return memory_in_use("/proc", static_cast<long>(::getpid()));
}

}  // namespace

std::span<const CommandSpec> table() {
  // Both handlers do their reading within the call, so both are wrapped in blocking_command.
  static const CommandSpec t[] = {
      {"app_memory_usage", Mode::Async, blocking_command<&app_memory_usage>},
      {"system_profile", Mode::Async, blocking_command<&system_profile_cmd>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::system_profile
