// Lasting folder grants (bookmarks) do not exist on this desktop: the picker
// answers null and the front end keeps using plain paths from the folder dialog.
#include "app/commands/args.h"

namespace paperloom_lib::commands::universe_picker {

namespace {

Result<Json> universe_pick_folder(CommandContext&, const Json&) { return Json(nullptr); }

Result<Json> universe_resolve_bookmark(CommandContext&, const Json& args) {
  auto bookmark = arg<std::string>(args, "universe_resolve_bookmark", "bookmark");
  if (!bookmark) return std::unexpected(std::move(bookmark.error()));
  return Json(nullptr);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"universe_pick_folder", Mode::Async, command<&universe_pick_folder>},
      {"universe_resolve_bookmark", Mode::Async, command<&universe_resolve_bookmark>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::universe_picker
