// The on-device model commands: this desktop has no such model.
#include "app/commands/args.h"

namespace paperloom_lib::commands::ai {

namespace {

struct ModelStatus {
  bool available = false;
  std::string reason = "unsupported";
};

Result<ModelStatus> ai_on_device_model_status(CommandContext&, const NoArgs&) { return ModelStatus{}; }

}  // namespace

}  // namespace paperloom_lib::commands::ai

PL_ANSWER_RECORD(paperloom_lib::commands::ai::ModelStatus, field("available", &T::available),
                 field("reason", &T::reason));

namespace paperloom_lib::commands::ai {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"ai_on_device_model_status", Mode::Sync, command<&ai_on_device_model_status>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::ai
