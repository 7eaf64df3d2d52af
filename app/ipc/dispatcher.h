// Every page call of an application command passes the guard, which admits only
// the application's own windows, and then the dispatcher, which finds the command
// by its exact name and runs it at once (Sync) or on the blocking pool.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/commands/command.h"
#include "app/shell/host.h"
#include "core/events.h"

namespace paperloom_lib {

struct Dispatch {
  AppHandle app;
  paperloom_core::events::SinkPtr events;
};

// The names of a command table grouped by their length, so a call compares its
// name only with names as long as it is. The groups come from the table itself:
// a name of any length in the table has its group; any other length is unknown
// at once. The table outlives the index.
class CommandIndex {
 public:
  explicit CommandIndex(std::span<const commands::CommandSpec> table);
  const commands::CommandSpec* find(std::string_view name) const;

 private:
  std::vector<std::vector<const commands::CommandSpec*>> by_length_;
};

// Finds a command of the application's table by its exact name.
const commands::CommandSpec* lookup_command(std::string_view name);

// Runs `command` for the call: at once when it is Sync, else on the blocking pool,
// which answers from there.
void dispatch_command(const commands::CommandSpec& command, shell::IncomingCall call, const Dispatch& dispatch);

// Hands the call to its command; false when the name is unknown (the shell then
// answers "Command <name> not found").
bool command_dispatcher(shell::IncomingCall call, const Dispatch& dispatch);

namespace ipc_guard {

inline constexpr std::string_view kRefusal = "app commands aren't available in embedded webviews";

// "main", "quick-entry", or "main-" followed by one or more ASCII digits.
bool label_allowed(std::string_view label);

// The shell's command handler. A call from another web view, or from a page that
// is not the application's own, is answered with the refusal and never reaches
// the dispatcher; the first refusal of the process is logged once.
bool only_app_webviews(shell::IncomingCall call, const Dispatch& dispatch);

}  // namespace ipc_guard

}  // namespace paperloom_lib
