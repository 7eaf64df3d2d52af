// The Zotero commands that the desktop answers by itself.
#include <cstdlib>

#include "app/commands/args.h"

namespace paperloom_lib::commands::zotero {

namespace {
Result<std::string> zotero_default_data_dir(CommandContext&, const NoArgs&) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::string();
  return (std::filesystem::path(home) / "Zotero").string();
}
}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"zotero_default_data_dir", Mode::Sync, command<&zotero_default_data_dir>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::zotero
