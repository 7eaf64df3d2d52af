// Lasting folder grants (bookmarks) do not exist on this desktop: the picker
// answers null and the front end keeps using plain paths from the folder dialog.
#include "app/commands/args.h"

namespace paperloom_lib::commands::universe_picker {

namespace {

Result<std::optional<std::string>> universe_pick_folder(CommandContext&, const NoArgs&) { return std::nullopt; }

struct UniverseResolveBookmarkArgs {
  std::string bookmark;
};

Result<std::optional<std::string>> universe_resolve_bookmark(CommandContext&, const UniverseResolveBookmarkArgs&) {
  return std::nullopt;
}

}  // namespace

}  // namespace paperloom_lib::commands::universe_picker

PL_ARGS_RECORD(paperloom_lib::commands::universe_picker::UniverseResolveBookmarkArgs, field("bookmark", &T::bookmark));

namespace paperloom_lib::commands::universe_picker {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"universe_pick_folder", Mode::Async, command<&universe_pick_folder>},
      {"universe_resolve_bookmark", Mode::Async, command<&universe_resolve_bookmark>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::universe_picker
