// The agent command-line tools' providers join the turn's provider table here.
#include "app/commands/ai_chat/turn.h"

namespace paperloom_lib::commands::ai_chat {

std::span<const ProviderEntry> agent_cli_providers() { return {}; }

}  // namespace paperloom_lib::commands::ai_chat
