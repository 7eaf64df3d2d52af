// The researcher's own answer, in a dialog of the calling window, for a place
// a page named that the native side did not see them choose.
#pragma once

#include <string>

#include "app/commands/command.h"

namespace paperloom_lib::commands {

// Asks `question` in the calling window (`title`, the yes button `accept`) and
// waits for the answer: true only when the researcher said yes. A call with no
// desktop to ask in answers no.
Result<bool> confirm_in_window(const CommandContext& ctx, std::string title, std::string question, std::string accept);

}  // namespace paperloom_lib::commands
