// The quick-entry panel's commands for its page; the panel itself (its window,
// placement, dismissal and the hand-over of actions) is app/quick_entry. Its
// names are reachable here too.
#pragma once

#include <span>

#include "app/commands/command.h"
#include "app/quick_entry/quick_entry.h"

namespace paperloom_lib::commands::quick_entry {

using namespace ::paperloom_lib::quick_entry;

std::span<const CommandSpec> table();

}  // namespace paperloom_lib::commands::quick_entry
