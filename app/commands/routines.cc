#include "app/commands/routines.h"

#include <cmath>

#include <unistd.h>

#include "app/commands/args.h"
#include "app/paths.h"
#include "app/shell/autostart.h"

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

shell::Autostart autostart() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string program = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("paperloom");
  // The desktop names autostart entries after the product, as it shows them.
  return shell::Autostart(user_config_dir().value_or(std::filesystem::temp_directory_path()) / "autostart", "Orvanta",
                          program);
}

Result<Json> routines_autostart_enabled(CommandContext&, const Json&) {
  auto on = autostart().is_enabled();
  if (!on) return std::unexpected(Error::msg(on.error().display()));
  return Json(*on);
}

Result<Json> routines_autostart_set(CommandContext&, const Json& args) {
  auto enabled = arg<bool>(args, "routines_autostart_set", "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto st = *enabled ? autostart().enable() : autostart().disable();
  if (!st) return std::unexpected(Error::msg(st.error().display()));
  return Json(nullptr);
}

Result<Json> routines_hold_awake(CommandContext&, const Json&) {
  std::lock_guard lock(desktop::HOLD_SINCE.mu);
  desktop::HOLD_SINCE.since = std::chrono::steady_clock::now();
  return Json(nullptr);
}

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
      {"routines_hold_awake", Mode::Sync, &routines_hold_awake},
      {"routines_autostart_enabled", Mode::Sync, &routines_autostart_enabled},
      {"routines_autostart_set", Mode::Sync, &routines_autostart_set},
  };
  return t;
}

}  // namespace paperloom_lib::commands::routines
