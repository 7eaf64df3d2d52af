#include "app/commands/routines.h"

#include <cmath>

#include "app/commands/args.h"

namespace paperloom_lib::commands::routines {

namespace desktop {

std::atomic<std::uint64_t> NEXT_WAKE_MS{0};
HoldSince HOLD_SINCE;

std::uint64_t wake_value(std::optional<double> at_ms) {
  if (!at_ms || std::isnan(*at_ms) || *at_ms <= 0) return 0;
  if (*at_ms >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(*at_ms);
}

}  // namespace desktop

namespace {

Result<Json> routines_set_next_wake(CommandContext&, const Json& args) {
  auto at = opt_arg<double>(args, "routines_set_next_wake", "atMs");
  if (!at) return std::unexpected(std::move(at.error()));
  desktop::NEXT_WAKE_MS.exchange(desktop::wake_value(*at));
  return Json(nullptr);
}

Result<Json> routines_release_awake(CommandContext&, const Json&) {
  std::lock_guard lock(desktop::HOLD_SINCE.mu);
  desktop::HOLD_SINCE.since.reset();
  return Json(nullptr);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"routines_set_next_wake", Mode::Sync, &routines_set_next_wake},
      {"routines_release_awake", Mode::Sync, &routines_release_awake},
  };
  return t;
}

}  // namespace paperloom_lib::commands::routines
