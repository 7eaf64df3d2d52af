// The routines' commands: the next wake-up, the hold that keeps the machine
// awake and the autostart entry (app/routines/routines.h).
#include "app/routines/routines.h"

#include <nlohmann/json.hpp>

#include "app/commands/args.h"
#include "app/shell/autostart.h"

namespace paperloom_lib::commands::routines {

namespace {

// A failed check becomes an error holding only the display text, so the caller can tell "off"
// (false) from "could not be read" (an error).
Result<bool> routines_autostart_enabled(CommandContext&, const NoArgs&) {
  auto on = autostart().is_enabled();
  if (!on) return std::unexpected(Error::msg(on.error().display()));
  return *on;
}

struct RoutinesAutostartSetArgs {
  // The default is never reached by leaving the field out: a call without `enabled` is refused.
  bool enabled = false;
};

Result<std::nullptr_t> routines_autostart_set(CommandContext&, const RoutinesAutostartSetArgs& args) {
  auto st = args.enabled ? autostart().enable() : autostart().disable();
  if (!st) return std::unexpected(Error::msg(st.error().display()));
  return nullptr;
}

// Calling this during a hold moves its start to now, so the half hour that tick allows begins
// again. The time is read from the steady clock, which changes of the wall clock do not shift.
Result<std::nullptr_t> routines_hold_awake(CommandContext&, const NoArgs&) {
  std::lock_guard lock(desktop::HOLD_SINCE.mu);
  desktop::HOLD_SINCE.since = std::chrono::steady_clock::now();
  return nullptr;
}

struct RoutinesSetNextWakeArgs {
  // Empty when `atMs` is null or left out; either one cancels the schedule, as wake_value turns it
  // into 0.
  std::optional<double> at;
};

Result<std::nullptr_t> routines_set_next_wake(CommandContext&, const RoutinesSetNextWakeArgs& args) {
  // Only one wake-up is kept, so a new request replaces the old one. The value is a single atomic
  // integer and needs no lock: 1234.9 is stored as 1234, -5 as 0.
  desktop::NEXT_WAKE_MS.exchange(desktop::wake_value(args.at));
  return nullptr;
}

// Releasing when there is no hold changes nothing and still succeeds.
Result<std::nullptr_t> routines_release_awake(CommandContext&, const NoArgs&) {
  std::lock_guard lock(desktop::HOLD_SINCE.mu);
  desktop::HOLD_SINCE.since.reset();
  return nullptr;
}

}  // namespace

}  // namespace paperloom_lib::commands::routines

PL_ARGS_RECORD(paperloom_lib::commands::routines::RoutinesAutostartSetArgs, field("enabled", &T::enabled));
PL_ARGS_RECORD(paperloom_lib::commands::routines::RoutinesSetNextWakeArgs, field("atMs", &T::at));

namespace paperloom_lib::commands::routines {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"routines_set_next_wake", Mode::Sync, command<&routines_set_next_wake>},
      {"routines_release_awake", Mode::Sync, command<&routines_release_awake>},
      {"routines_hold_awake", Mode::Sync, command<&routines_hold_awake>},
      {"routines_autostart_enabled", Mode::Sync, command<&routines_autostart_enabled>},
      {"routines_autostart_set", Mode::Sync, command<&routines_autostart_set>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::routines
