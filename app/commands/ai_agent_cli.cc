// Where the page finds an agent command-line tool before offering it.
#include "app/assistant/chat/agent_cli.h"
#include "app/assistant/chat/agent_cli_path.h"
#include "app/commands/args.h"

namespace paperloom_lib::commands::ai_chat {
namespace {

struct FindAgentCliArgs {
  std::string command;
};

Result<std::optional<std::string>> ai_find_agent_cli(CommandContext&, const FindAgentCliArgs& a) {
  return find_agent_cli(a.command, agent_cli_path());
}

}  // namespace
}  // namespace paperloom_lib::commands::ai_chat

PL_ARGS_RECORD(paperloom_lib::commands::ai_chat::FindAgentCliArgs, field("command", &T::command));

namespace paperloom_lib::commands::ai_agent_cli {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"ai_find_agent_cli", Mode::Sync, command<&ai_chat::ai_find_agent_cli>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::ai_agent_cli
