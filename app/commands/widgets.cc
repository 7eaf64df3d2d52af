// Widget commands of the desktop that have nothing to do on this platform.
#include "app/commands/args.h"

namespace paperloom_lib::commands::widgets {

namespace {
Result<Json> nothing(CommandContext&, const Json&) { return Json(nullptr); }
}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"widget_clear_index", Mode::Sync, &nothing},
      {"widget_clear_snapshot", Mode::Sync, &nothing},
  };
  return t;
}

}  // namespace paperloom_lib::commands::widgets
