// The clipboard and paste commands for the front end. The clipboard, the pending
// paste and the paste into web views are app/webviews; their names are reachable
// here too.
#pragma once

#include <span>

#include "app/commands/command.h"
#include "app/webviews/paste.h"

namespace paperloom_lib::commands::ai_paste {

using namespace ::paperloom_lib::webviews;

std::span<const CommandSpec> table();

}  // namespace paperloom_lib::commands::ai_paste
