// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
#include "app/assistant/chat/agent_cli_path.h"

#include <cstdlib>
#include <vector>

#include "core/text/utf8.h"

namespace paperloom_lib::commands::ai_chat {

// Builds a colon-separated search path: four folders under the home folder, three system folders,
// then the given PATH, so a tool in an earlier folder wins over one of the same name in PATH.
// Entries are split again and rejoined without empty ones; duplicates stay. A null or empty home
// or PATH adds nothing.
std::string agent_cli_path_from(const std::optional<std::string>& home, const std::optional<std::string>& path) {
  std::vector<std::string> parts;
  if (home && !home->empty()) {
    const std::string h = paperloom_core::text::to_valid_utf8(*home);
    for (const char* sub : {"/.local/bin", "/.claude/local", "/.npm-global/bin", "/.bun/bin"}) parts.push_back(h + sub);
  }
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) parts.emplace_back(dir);
  // A PATH that isn't valid UTF-8 is left out whole, whereas the home folder above is converted to
  // valid text.
  if (path && !path->empty() && paperloom_core::text::is_valid_utf8(*path)) parts.push_back(*path);
  std::string out;
  for (const auto& p : parts) {
    // The program's PATH may itself hold empty entries ("a::b"); they are dropped too.
    std::size_t start = 0;
    while (start <= p.size()) {
      const auto colon = p.find(':', start);
      const std::string piece = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!piece.empty()) {
        if (!out.empty()) out += ':';
        out += piece;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return out;
}

// Reads the environment on each call, so a later change to HOME or PATH shows up in the next run.
std::string agent_cli_path() {
  const char* home = std::getenv("HOME");
  const char* path = std::getenv("PATH");
  return agent_cli_path_from(home ? std::optional<std::string>(home) : std::nullopt,
                             path ? std::optional<std::string>(path) : std::nullopt);
}

}  // namespace paperloom_lib::commands::ai_chat
