// The on-device model commands: this desktop has no such model.
#include "app/commands/args.h"

namespace paperloom_lib::commands::ai {

namespace {

Result<Json> ai_on_device_model_status(CommandContext&, const NoArgs&) {
  return Json{{"available", false}, {"reason", "unsupported"}};
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"ai_on_device_model_status", Mode::Sync, command<&ai_on_device_model_status>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::ai
