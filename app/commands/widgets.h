// The widget commands' table; the widget links themselves are app/widgets/router.h.
#pragma once

#include <span>

#include "app/commands/command.h"

namespace paperloom_lib::commands::widgets {

std::span<const CommandSpec> table();

}  // namespace paperloom_lib::commands::widgets
