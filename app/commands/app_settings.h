#pragma once
// The app_* commands over the per-user settings file (app/settings/settings.h).

#include <span>

#include "app/commands/command.h"

namespace paperloom_lib::commands::app_settings {

std::span<const CommandSpec> table();

}  // namespace paperloom_lib::commands::app_settings
