// The laser pointer's report: the Tools menu's check mark follows the focused
// window's laser.
#include <nlohmann/json.hpp>

#include "app/menu/app_menu.h"
#include "app/commands/args.h"

namespace paperloom_lib::commands::laser {

namespace {

struct LaserSetActiveArgs {
  bool active = false;
};

Result<bool> laser_set_active(CommandContext& ctx, const LaserSetActiveArgs& a) {
  app_menu::set_window_laser(AppHandle{ctx.host, ctx.state, ctx.config, ctx.paths}, ctx.window_label, a.active);
  return false;
}

}  // namespace

}  // namespace paperloom_lib::commands::laser

PL_ARGS_RECORD(paperloom_lib::commands::laser::LaserSetActiveArgs, field("active", &T::active));

namespace paperloom_lib::commands::laser {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"laser_set_active", Mode::Async, command<&laser_set_active>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::laser
