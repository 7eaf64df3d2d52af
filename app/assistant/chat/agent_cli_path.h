// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// The search path given to agent command-line tools and to MCP servers run over
// standard I/O: the folders such tools are commonly installed in (which a
// desktop session's own PATH often lacks), then the program's own PATH.
#pragma once

#include <optional>
#include <string>

namespace paperloom_lib::commands::ai_chat {

std::string agent_cli_path();
// The same from given values (tests): the home folder and the program's PATH.
std::string agent_cli_path_from(const std::optional<std::string>& home, const std::optional<std::string>& path);

}  // namespace paperloom_lib::commands::ai_chat
